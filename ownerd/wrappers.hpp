// The layer through which the server reaches the operating system: calls
// retried on EINTR, allocation and formatting that never return a failure,
// and re-entrant forms of the C library's tokenizer, password lookups and
// address text.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>

// The mode reaches open() only with O_CREAT.  Running out of descriptors or
// memory is logged at LOG_WARNING; every other failure is left to the caller.
int s_open(const char* path, int flags, mode_t mode = 0);
ssize_t s_read(int fd, void* buf, size_t len);
ssize_t s_write(int fd, const void* buf, size_t len);
int s_close(int fd);
int s_accept(int fd, sockaddr* addr, socklen_t* addrlen);
int s_getsockname(int fd, sockaddr* addr, socklen_t* addrlen);
int s_getpeername(int fd, sockaddr* addr, socklen_t* addrlen);

// Zero-filled; never null: exhaustion is logged and ends the process.
void* s_malloc(size_t size);
void s_free(void* p);
// Null for null.
char* s_strdup(const char* s);
[[noreturn]] void s_abort();

// Returns the length written.  A size of 0 or a text that does not fit
// ends the process: nothing is ever sent cut short.
int s_snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// strtok_r's contract with the position in *cursor, so the delimiter set
// may change from one call to the next.
char* s_strtok(char* str, const char* delimiters, char** cursor);

// *result gets the entry, or null when there is none or it does not fit.
void s_getpwnam_r(const char* name, passwd* record, char* buffer, size_t buffer_len,
                  passwd** result);
int s_getpwuid_r(uid_t uid, passwd* record, char* buffer, size_t buffer_len, passwd** result);

// "a.b.c.d" of the address in addr; buf, or null when formatting fails.
char* s_inet_ntoa(const sockaddr_in* addr, char* buf, size_t size);
