// SPDX-License-Identifier: BSD-2-Clause
#include "uid_threads.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.hpp"
#include "helper_threads.hpp"
#include "md5.hpp"
#include "session.hpp"
#include "signals.hpp"

namespace {

constexpr std::size_t BUF_SIZE = 1024 * 1024;
// A thread costs tens of microseconds to start; below this much text per
// thread the digests are done sooner by fewer.
constexpr long MIN_BYTES_PER_THREAD = 1024 * 1024;

struct run {
  msg_entry* table;
  bool* done;
  int fd;
  int first;
  int end;  // one past the last entry
};

// Digests length bytes of fd from offset; false on a read error or an
// early end, which the caller's path deals with.
[[nodiscard]] bool digest(md5_ctx* ctx, int fd, long offset, long length, char* buf, char* out) {
  md5_init(ctx);
  while (length > 0) {
    std::size_t want = length < static_cast<long>(BUF_SIZE) ? static_cast<std::size_t>(length) : BUF_SIZE;
    ssize_t got = pread_full(fd, buf, want, offset);
    if (got <= 0) return false;
    md5_update(ctx, buf, static_cast<std::size_t>(got));
    offset += got;
    length -= got;
  }
  unsigned char bytes[16];
  md5_final(ctx, bytes);
  md5_hex(bytes, out);
  return true;
}

// The work file opened afresh, so that each thread has read-ahead of its
// own: on one shared descriptor the threads' interleaved reads look random
// to the kernel, and a work file that is a clone is read from the disk.
[[nodiscard]] int own_descriptor(int fd) {
  struct stat shared, own;
  int mine = ::open(sess.work_path, O_RDONLY | O_CLOEXEC);
  if (mine < 0) return fd;
  if (::fstat(fd, &shared) != 0 || ::fstat(mine, &own) != 0 || shared.st_dev != own.st_dev ||
      shared.st_ino != own.st_ino) {
    ::close(mine);
    return fd;
  }
  return mine;
}

void* digest_run(void* arg) {
  const run& r = *static_cast<const run*>(arg);
  char* buf = static_cast<char*>(std::malloc(BUF_SIZE));
  if (buf == nullptr) return nullptr;
  int fd = own_descriptor(r.fd);
  md5_ctx ctx;
  char text[33];
  // A caught signal ends the session: what is left of the pass is not worth
  // waiting for.
  for (int i = r.first; i < r.end && !signal_waiting(); ++i) {
    msg_entry& e = r.table[i];
    if (e.uid != nullptr) continue;
    if (!digest(&ctx, fd, e.offset, e.raw_len, buf, text)) continue;
    std::free(e.uid);
    e.uid = strdup(text);  // null when memory is short, as on the one-thread path
    r.done[i] = true;
  }
  if (fd != r.fd) ::close(fd);
  std::free(buf);
  return nullptr;
}

}  // namespace

int usable_cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 1 ? static_cast<int>(n) : 1;
}

std::unique_ptr<bool[]> msg_uids_parallel(msg_entry* table, int count, int fd, int cores) {
  // Entries that have their id already cost nothing.
  const auto cost = [&](int i) { return table[i].uid != nullptr ? 0L : table[i].raw_len; };
  long total = 0;
  for (int i = 0; i < count; ++i) total += cost(i);
  long by_size = total / MIN_BYTES_PER_THREAD + 1;
  int threads = static_cast<int>(std::min<long>({cores, count, by_size, HELPER_THREADS_MAX}));
  if (threads <= 1) return nullptr;

  std::unique_ptr<bool[]> done(new (std::nothrow) bool[count]());
  if (!done) return nullptr;
  // Consecutive entries of about equal bytes per run, so each thread reads
  // its part of the work file in order.
  std::array<run, HELPER_THREADS_MAX> runs;
  int n_runs = 0;
  long share = total / threads + 1;
  int first = 0;
  long bytes = 0;
  for (int i = 0; i < count; ++i) {
    bytes += cost(i);
    if (i == count - 1 || (bytes >= share && n_runs < threads - 1)) {
      runs[n_runs++] = run{table, done.get(), fd, first, i + 1};
      first = i + 1;
      bytes = 0;
    }
  }
  run_parts(runs.data(), n_runs, digest_run);
  return done;
}
