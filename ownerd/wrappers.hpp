// SPDX-License-Identifier: BSD-2-Clause
// The layer through which the server reaches the operating system: calls
// retried on EINTR, allocation and formatting that never return a failure,
// and re-entrant forms of the C library's tokenizer, password lookups and
// address text.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <type_traits>

// Runs a call again for as long as it is interrupted: a negative result or
// a null pointer with errno EINTR.
template <typename Call>
auto retry(Call call) {
  for (;;) {
    auto r = call();
    if constexpr (std::is_pointer_v<decltype(r)>) {
      if (r || errno != EINTR) return r;
    } else {
      if (r >= 0 || errno != EINTR) return r;
    }
  }
}
// The same for calls that return the error number itself (the _r lookups).
template <typename Call>
int retry_code(Call call) {
  for (;;) {
    const int r = call();
    if (r != EINTR) return r;
  }
}

// A socket address of either family, as getsockname and getpeername fill
// it.  The family decides which member holds it.
struct sock_address {
  union {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
  };
  sock_address() : in6{} {}
  sock_address(const sockaddr_in& a) : in6{} { in = a; }  // NOLINT: an IPv4 address is one
  sock_address(const sockaddr_in6& a) : in6{a} {}         // NOLINT: so is an IPv6 one

  int family() const { return sa.sa_family; }
  // Host order.
  std::uint16_t port() const;
  void set_port(std::uint16_t host_order);
  // An IPv4 client of a dual-stack socket (::ffff:a.b.c.d) becomes the IPv4
  // address it is; every other address stays as it is.
  void unmap();
};

// Longest address text of either family, with its terminator.
constexpr std::size_t address_text_size = INET6_ADDRSTRLEN;

// The mode reaches open() only with O_CREAT.  Running out of descriptors or
// memory is logged at LOG_WARNING; every other failure is left to the caller.
[[nodiscard]] int s_open(const char* path, int flags, mode_t mode = 0);
[[nodiscard]] ssize_t s_read(int fd, void* buf, size_t len);
[[nodiscard]] ssize_t s_write(int fd, const void* buf, size_t len);
int s_close(int fd);
[[nodiscard]] int s_accept(int fd, sockaddr* addr, socklen_t* addrlen);
[[nodiscard]] int s_getsockname(int fd, sockaddr* addr, socklen_t* addrlen);
[[nodiscard]] int s_getpeername(int fd, sockaddr* addr, socklen_t* addrlen);

// Zero-filled; never null: exhaustion is logged and ends the process.
[[nodiscard]] void* s_malloc(size_t size);
void s_free(void* p);

// A base for the server's records: new and delete of them go through
// s_malloc and s_free, so they are zero-filled and running out of memory
// ends the process with its log line, as for every other allocation.
struct s_allocated {
  static void* operator new(size_t size) { return s_malloc(size); }
  static void* operator new[](size_t size) { return s_malloc(size); }
  static void operator delete(void* p) { s_free(p); }
  static void operator delete[](void* p) { s_free(p); }
};
// Null for null.
[[nodiscard]] char* s_strdup(const char* s);
[[noreturn]] void s_abort();

// Returns the length written.  A size of 0 or a text that does not fit
// ends the process: nothing is ever sent cut short.
int s_snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// strtok_r's contract with the position in *cursor, so the delimiter set
// may change from one call to the next.
[[nodiscard]] char* s_strtok(char* str, const char* delimiters, char** cursor);

// *result gets the entry, or null when there is none or it does not fit.
void s_getpwnam_r(const char* name, passwd* record, char* buffer, size_t buffer_len,
                  passwd** result);
int s_getpwuid_r(uid_t uid, passwd* record, char* buffer, size_t buffer_len, passwd** result);

// "a.b.c.d" of the address in addr; buf, or null when formatting fails.
[[nodiscard]] char* s_inet_ntoa(const sockaddr_in* addr, char* buf, size_t size);
// The same for an IPv4 address; an IPv6 one in its standard text form
// (RFC 5952), which needs up to address_text_size bytes.
[[nodiscard]] char* s_inet_ntoa(const sock_address* addr, char* buf, size_t size);
