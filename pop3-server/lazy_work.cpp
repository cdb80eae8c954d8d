// SPDX-License-Identifier: BSD-2-Clause
#include "lazy_work.hpp"

#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.hpp"
#include "uid_threads.hpp"
#include "work_copy.hpp"

namespace {

bool active = false;   // a session began on a record
bool pending = false;  // and has no work file yet
bool record_dirty = false;
spool_record table;
hash_key table_key;
timespec login_at{};

// Copies the first length bytes of in to the empty out, in the kernel where
// it can.
bool copy_prefix(int in, int out, std::int64_t length) {
  off_t at_in = 0, at_out = 0;
  while (at_in < length) {
    ssize_t n = ::copy_file_range(in, &at_in, out, &at_out, static_cast<std::size_t>(length - at_in), 0);
    if (n > 0) continue;
    if (n == 0) return false;  // the spool ends early
    if (errno == EINTR) continue;
    if (at_out != 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)) return false;
    break;
  }
  static std::array<char, 512 * 1024> buf;
  while (at_in < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), length - at_in));
    ssize_t got = pread_full(in, buf.data(), want, at_in);
    if (got != static_cast<ssize_t>(want) || !write_all(out, buf.data(), want)) return false;
    at_in += got;
  }
  return true;
}

}  // namespace

void lazy_work_begin(spool_record&& r, const hash_key& key, const timespec& seen_at, bool dirty) {
  table = std::move(r);
  table_key = key;
  login_at = seen_at;
  record_dirty = dirty;
  active = pending = true;
}

bool lazy_work_pending() { return pending; }

fill_result lazy_work_fill(int spool_fd, int work_fd) {
  struct stat now;
  if (::fstat(spool_fd, &now) != 0) return FILL_FAILED;
  const std::int64_t size = table.seen.size;
  // Unchanged since login, by times the kernel has moved on from: the spool
  // is the table's, and may be cloned or copied whole.
  if (identity_of(now) == table.seen && identity_settled(table.seen, login_at)) {
    work_copy copy;
    work_copy::start_result how = copy.start(spool_fd, work_fd);
    bool copied = how == work_copy::STARTED ? copy.finish(size)
                  : how == work_copy::UNSUPPORTED && copy_prefix(spool_fd, work_fd, size);
    return copied ? FILL_DONE : FILL_FAILED;
  }
  // Changed meanwhile: the copy is trusted only once the bytes it holds hash
  // as the record says.
  if (now.st_size < size) return FILL_CHANGED;
  if (!copy_prefix(spool_fd, work_fd, size)) return FILL_FAILED;
  return record_matches(work_fd, table_key, table, usable_cores()) ? FILL_DONE : FILL_CHANGED;
}

void lazy_work_done() { pending = false; }

const spool_record* lazy_work_record(bool* dirty) {
  *dirty = record_dirty;
  return active ? &table : nullptr;
}

void lazy_work_end() {
  active = pending = record_dirty = false;
  table = spool_record{};
}
