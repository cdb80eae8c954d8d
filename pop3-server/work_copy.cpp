// SPDX-License-Identifier: BSD-2-Clause
#include "work_copy.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first kernel copy is small, so that an unsupported one costs nothing
// and the scan starts at once; the helper thread asks for the rest in
// pieces the kernel splits as it likes.
constexpr std::size_t PROBE = 64 * 1024;
constexpr std::size_t PIECE = std::size_t{1} << 30;

[[nodiscard]] ssize_t copy_some(int in, off_t* at_in, int out, off_t* at_out, std::size_t length) {
  ssize_t n;
  do n = ::copy_file_range(in, at_in, out, at_out, length, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

work_copy::start_result work_copy::start(int in, int out) {
  in_ = in;
  out_ = out;
  // A clone takes the whole file at once and writes nothing when refused.
  if (::ioctl(out, FICLONE, in) == 0) {
    ok_ = true;
    return STARTED;
  }
  off_t at_in = 0, at_out = 0;
  ssize_t n = copy_some(in, &at_in, out, &at_out, PROBE);
  // Refused with nothing written (another file system, a pipe or socket,
  // an old kernel): the caller's loop copies, and meets any real error
  // itself.
  struct stat st;
  if (n < 0) return ::fstat(out, &st) == 0 && st.st_size == 0 ? UNSUPPORTED : FAILED;
  if (n == 0) {  // an empty spool: nothing more to copy
    ok_ = true;
    return STARTED;
  }
  from_ = at_in;
  if (thread_.start(run, this)) return STARTED;
  ok_ = copy_from(from_);
  return STARTED;
}

void* work_copy::run(void* self) {
  auto* copy = static_cast<work_copy*>(self);
  copy->ok_ = copy->copy_from(copy->from_);
  return nullptr;
}

bool work_copy::copy_from(off_t at) {
  off_t at_in = at, at_out = at;
  for (;;) {
    ssize_t n = copy_some(in_, &at_in, out_, &at_out, PIECE);
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

bool work_copy::finish(off_t length) {
  thread_.join();
  struct stat st;
  return ok_ && ::fstat(out_, &st) == 0 && st.st_size == length;
}
