// SPDX-License-Identifier: BSD-2-Clause
// A descriptor with one owner, closed when the owner goes, so that no way
// out of a function leaves one open.
#pragma once

#include <cerrno>
#include <unistd.h>

class unique_fd {
public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held, if any, keeping errno: it runs on error paths
  // whose callers report the error that led there.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int err = errno;
      ::close(fd_);
      errno = err;
    }
    fd_ = fd;
  }
  // Closes it now where a failed close must be seen (a written file's last
  // error can come only from close): false with errno set.
  [[nodiscard]] bool close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

private:
  int fd_ = -1;
};
