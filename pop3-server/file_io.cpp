// SPDX-License-Identifier: BSD-2-Clause
#include "file_io.hpp"

#include <cerrno>
#include <unistd.h>

bool write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      // Nothing was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // After 4 of 10 bytes, the next write starts at the fifth with 6 left.
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t pread_full(int fd, char* data, std::size_t length, off_t offset) {
  std::size_t got = 0;
  while (got < length) {
    // The offset advances with got; pread leaves the descriptor's own position alone.
    const ssize_t n = ::pread(fd, data + got, length - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}
