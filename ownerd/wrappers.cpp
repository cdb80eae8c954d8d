// SPDX-License-Identifier: BSD-2-Clause
#include "wrappers.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "settings.hpp"

// Thin wrappers over system and C library calls, which other code uses in place of the raw ones.
// Descriptor, socket and password-lookup calls go through retry or retry_code, so an interrupting
// signal does not surface as an error. The allocators and s_snprintf log and end in s_abort
// instead of reporting exhaustion or overflow, and the address formatters build on s_snprintf. The
// sock_address members at the end read and rewrite a union in place, choosing the member by
// family.
int s_open(const char* path, int flags, mode_t mode) {
  int fd = retry([&] { return ::open(path, flags, (flags & O_CREAT) ? mode : 0); });
  if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOSR)) {
    int saved = errno;
    syslog(LOG_WARNING, "s_open(\"%s\", 0%o): %m", path, static_cast<unsigned>(flags));
    // syslog may change errno, and the caller still has to see why open failed.
    errno = saved;
  }
  return fd;
}

// End of input returns 0, which retry passes through, and so is a read shorter than len.
ssize_t s_read(int fd, void* buf, size_t len) {
  return retry([&] { return ::read(fd, buf, len); });
}

// May write less than len, leaving the rest to the caller. EINTR is reported only when nothing was
// written, so the retry cannot send bytes twice.
ssize_t s_write(int fd, const void* buf, size_t len) {
  return retry([&] { return ::write(fd, buf, len); });
}

// Once only: Linux has released the descriptor even when close() is
// interrupted, and a second call could close one another thread has just
// been given.
int s_close(int fd) { return ::close(fd); }

int s_accept(int fd, sockaddr* addr, socklen_t* addrlen) {
  return retry([&] { return ::accept(fd, addr, addrlen); });
}

int s_getsockname(int fd, sockaddr* addr, socklen_t* addrlen) {
  return retry([&] { return ::getsockname(fd, addr, addrlen); });
}

int s_getpeername(int fd, sockaddr* addr, socklen_t* addrlen) {
  return retry([&] { return ::getpeername(fd, addr, addrlen); });
}

void* s_malloc(size_t size) {
  // calloc may answer 0 bytes with null, which is not a failure.
  void* p = std::calloc(1, size ? size : 1);
  if (!p) {
    if (settings.debug) std::fprintf(stderr, "s_malloc(%lu) failed - aborting\n", static_cast<unsigned long>(size));
    syslog(LOG_ERR, "malloc(%lu): %m", static_cast<unsigned long>(size));
    s_abort();
  }
  return p;
}

void s_free(void* p) { std::free(p); }

char* s_strdup(const char* s) {
  if (!s) return nullptr;
  size_t len = std::strlen(s) + 1;
  // Plain malloc is enough because the memcpy fills all len bytes, terminator included. Release
  // the copy with s_free.
  auto* copy = static_cast<char*>(std::malloc(len));
  if (!copy) {
    syslog(LOG_ERR, "strdup(): malloc(%lu): %m", static_cast<unsigned long>(len));
    s_abort();
  }
  std::memcpy(copy, s, len);
  return copy;
}

void s_abort() { std::abort(); }

int s_snprintf(char* buf, size_t size, const char* format, ...) {
  int isize = static_cast<int>(size);
  if (size == 0) {
    if (settings.debug) std::fprintf(stderr, "s_snprintf(..., %d, ...): illegal bufsize\n", 0);
    syslog(LOG_ERR, "s_snprintf(..., %d, ...): illegal bufsize", 0);
    s_abort();
  }
  buf[size - 1] = '\0';
  va_list ap;
  va_start(ap, format);
  int r = std::vsnprintf(buf, size, format, ap);
  va_end(ap);
  if (settings.debug > 3)
    std::fprintf(stderr, "s_snprintf(%08lx, %d, \"%s\", ...) = %d\n",
                 reinterpret_cast<unsigned long>(buf), isize, format, r);
  // An empty text (0) or a formatting error (negative) goes back to the caller; only an overflow
  // aborts.
  if (r <= 0) return r;
  // vsnprintf returns the length the full text needed. With size 8, seven characters return 7,
  // while eight give 8 > 7 and abort.
  if (buf[size - 1] != '\0' || static_cast<size_t>(r) > size - 1) {
    if (settings.debug) std::fprintf(stderr, "s_snprintf(..., %d, ...) = %d: buffer overrun\n", isize, r);
    syslog(LOG_ERR, "s_snprintf(..., %d, ...) = %d: buffer overrun\n", isize, r);
    s_abort();
  }
  return r;
}

char* s_strtok(char* str, const char* delimiters, char** cursor) {
  if (!delimiters || !cursor) return nullptr;
  if (!str) str = *cursor;
  if (!str) return nullptr;
  // Skipping leading delimiters means empty fields are never returned: "a::b" split on ":" yields
  // "a", then "b".
  str += std::strspn(str, delimiters);
  if (*str == '\0') return nullptr;
  char* end = str + std::strcspn(str, delimiters);
  // At the end of the string the cursor stays on the terminator, so the next call returns null
  // instead of reading past it.
  if (*end != '\0') {
    *end = '\0';
    *cursor = end + 1;
  } else {
    *cursor = end;
  }
  return str;
}

// The record's strings point into buffer, so buffer must outlive any use of record.
void s_getpwnam_r(const char* name, passwd* record, char* buffer, size_t buffer_len, passwd** result) {
  std::memset(record, 0, sizeof *record);
  std::memset(buffer, 0, buffer_len);
  const int r = retry_code([&] { return ::getpwnam_r(name, record, buffer, buffer_len, result); });
  if (r != 0) *result = nullptr;
}

// The returned code separates a failed lookup (nonzero, such as ERANGE for a small buffer) from a
// missing user (0 with a null *result).
int s_getpwuid_r(uid_t uid, passwd* record, char* buffer, size_t buffer_len, passwd** result) {
  std::memset(record, 0, sizeof *record);
  std::memset(buffer, 0, buffer_len);
  const int r = retry_code([&] { return ::getpwuid_r(uid, record, buffer, buffer_len, result); });
  if (r != 0) *result = nullptr;
  return r;
}

char* s_inet_ntoa(const sockaddr_in* addr, char* buf, size_t size) {
  // The bytes as they lie in memory are network order on any host.
  const auto* b = reinterpret_cast<const unsigned char*>(&addr->sin_addr.s_addr);
  if (s_snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]) < 0) return nullptr;
  return buf;
}

char* s_inet_ntoa(const sock_address* addr, char* buf, size_t size) {
  if (addr->family() != AF_INET6) return s_inet_ntoa(&addr->in, buf, size);
  char text[address_text_size];
  if (!inet_ntop(AF_INET6, &addr->in6.sin6_addr, text, sizeof text)) return nullptr;
  // Through the bounded formatter, so a short buffer ends the process as
  // every other text that does not fit.
  if (s_snprintf(buf, size, "%s", text) < 0) return nullptr;
  return buf;
}

std::uint16_t sock_address::port() const { return ntohs(family() == AF_INET6 ? in6.sin6_port : in.sin_port); }

void sock_address::set_port(std::uint16_t host_order) {
  if (family() == AF_INET6)
    in6.sin6_port = htons(host_order);
  else
    in.sin_port = htons(host_order);
}

void sock_address::unmap() {
  if (family() != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = in6.sin6_port;
  std::memcpy(&v4.sin_addr, in6.sin6_addr.s6_addr + 12, sizeof v4.sin_addr);
  // in and in6 share storage, so v4 must be complete before this clears it; clearing leaves no
  // IPv6 bytes behind the shorter IPv4 form.
  in6 = sockaddr_in6{};
  in = v4;
}
