// SPDX-License-Identifier: BSD-2-Clause
#include "spool_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "file_io.hpp"

namespace {

// Moves and compares file bytes through one static buffer: copy_range fills it whole, same_bytes
// splits it in two, and copy_buffer lends it out. Each use overwrites the last, so borrowed
// contents do not outlive a copy or comparison.
std::array<char, COPY_CHUNK> copy_buf;

}  // namespace

std::array<char, COPY_CHUNK>& copy_buffer() { return copy_buf; }

unique_fd open_spool(const char* path, int extra_flags, bool* writable) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC | extra_flags, 0600);
  *writable = fd >= 0;
  // *writable is already settled, so a descriptor from this retry reports false.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path, O_RDONLY | O_CLOEXEC | extra_flags, 0600);
  return unique_fd(fd);
}

ssize_t read_some(int fd, char* data, std::size_t length) {
  ssize_t n;
  do n = ::read(fd, data, length);
  while (n < 0 && errno == EINTR);
  return n;
}

bool copy_range(int in, off_t offset, long length, int out) {
  while (length != 0) {
    std::size_t want = copy_buf.size();
    if (length > 0 && static_cast<unsigned long>(length) < want) want = static_cast<std::size_t>(length);
    ssize_t n = pread_full(in, copy_buf.data(), want, offset);
    if (n < 0) return false;
    // End of file is success only for a negative length; a counted copy that runs short fails,
    // with the bytes so far already in out.
    if (n == 0) return length < 0;
    if (!write_all(out, copy_buf.data(), static_cast<std::size_t>(n))) return false;
    offset += n;
    if (length > 0) length -= n;
  }
  return true;
}

bool same_bytes(int a, off_t a_at, int b, off_t b_at, long length) {
  const std::size_t half = copy_buf.size() / 2;
  char* mine = copy_buf.data();
  char* theirs = copy_buf.data() + half;
  for (long done = 0; done < length;) {
    // 600 KiB goes as 256, 256 and 88 KiB.
    const auto want = static_cast<std::size_t>(std::min<long>(static_cast<long>(half), length - done));
    const ssize_t got_a = pread_full(a, mine, want, a_at + done);
    const ssize_t got_b = pread_full(b, theirs, want, b_at + done);
    // The counts are tested first, so memcmp never sees bytes left from an earlier round.
    if (got_a != static_cast<ssize_t>(want) || got_b != got_a || std::memcmp(mine, theirs, want) != 0) return false;
    done += got_a;
  }
  return true;
}

bool sync_fd(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

bool allocate(int fd, off_t offset, off_t length) {
  const int err = ::posix_fallocate(fd, offset, length);
  // posix_fallocate returns its error and does not set errno.
  if (err != 0) errno = err;
  return err == 0;
}
