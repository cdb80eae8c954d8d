// SPDX-License-Identifier: BSD-2-Clause
#include "spool_rewrite.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "file_io.hpp"
#include "mailbox_state.hpp"
#include "nfs_safe.hpp"
#include "session.hpp"
#include "spool_io.hpp"
#include "unique_fd.hpp"
#include "work_dir.hpp"

namespace {

// Calls emit(from, length) for each run of kept bytes of the work file, in
// order: each kept message with its separator, and the text before the first
// separator always.
template <class Emit>
[[nodiscard]] bool for_kept_runs(Emit emit) {
  long run = 0;  // start of the pending run of kept bytes
  long from = mbox.preamble_len;
  for (int i = 0; i < sess.msg_count; ++i) {
    long end = sess.msg_table[i].offset + sess.msg_table[i].raw_len;
    if ((sess.msg_table[i].flags & MSG_DELETED) != 0) {
      if (!emit(run, from - run)) return false;
      run = end;
    }
    from = end;
  }
  return emit(run, from - run);
}

}  // namespace

long kept_length() {
  long kept_len = 0;
  (void)for_kept_runs([&](long, long length) {  // counting cannot fail
    kept_len += length;
    return true;
  });
  return kept_len;
}

bool write_state(char phase, const rewrite_plan& p) {
  char text[160];
  int n = std::snprintf(text, sizeof text, "%c %ld %ld %ld %ld %lu %lu\n", phase, p.pre_len, p.hold_len,
                        p.final_len, p.end_len, p.dev, p.ino);
  unique_fd fd = open_in_dir(STATE_NEW_NAME, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return false;
  bool ok = write_all(fd.get(), text, static_cast<std::size_t>(n)) && sync_fd(fd.get());
  ok = fd.close() && ok;
  if (ok && rename_in(mbox.dir.get(), STATE_NEW_NAME, STATE_NAME)) return sync_dir();
  int err = errno;
  ::unlinkat(mbox.dir.get(), STATE_NEW_NAME, 0);
  errno = err;
  return false;
}

state_read read_state(char* phase, rewrite_plan* p) {
  unique_fd fd = open_in_dir(STATE_NAME, O_RDONLY);
  if (!fd) return errno == ENOENT ? state_read::none : state_read::unreadable;
  char text[160] = {};
  ssize_t n = pread_full(fd.get(), text, sizeof text - 1, 0);
  fd.reset();
  if (n <= 0) return state_read::unreadable;
  return std::sscanf(text, "%c %ld %ld %ld %ld %lu %lu", phase, &p->pre_len, &p->hold_len, &p->final_len,
                     &p->end_len, &p->dev, &p->ino) == 7
             ? state_read::found
             : state_read::unreadable;
}

rewrite_result rewrite_spool(int spool_fd, int work_fd, bool whole_work, int hold_fd, const rewrite_plan& p,
                             bool recovering) {
  // Both copies must be on disk before the spool stops being one.
  if (!sync_fd(work_fd) || !sync_fd(hold_fd)) return recovering ? rewrite_result::failed : rewrite_result::untouched;
  mbox.keep_files = true;
  auto untouched = [&] {
    if (recovering) return rewrite_result::failed;
    int err = errno;
    if (::unlinkat(mbox.dir.get(), STATE_NAME, 0) != 0 && errno != ENOENT) return rewrite_result::failed;
    errno = err;
    mbox.keep_files = false;
    return rewrite_result::untouched;
  };
  if (p.end_len > p.pre_len) {
    // Room for the whole new content first, so the writing cannot run out
    // of space; the last byte ends the spool's last line meanwhile.
    if (!write_state(PHASE_EXTEND, p)) return untouched();
    if (!allocate(spool_fd, p.pre_len, p.end_len - p.pre_len) || ::pwrite(spool_fd, "\n", 1, p.end_len - 1) != 1 ||
        !sync_fd(spool_fd)) {
      int err = errno;
      if (::ftruncate(spool_fd, p.pre_len) != 0 || !sync_fd(spool_fd)) return rewrite_result::failed;
      errno = err;
      return untouched();
    }
  }
  if (!write_state(PHASE_WRITE, p)) return p.end_len > p.pre_len ? rewrite_result::failed : untouched();

  const long kept_len = p.final_len - p.hold_len;
  if (::lseek(spool_fd, 0, SEEK_SET) != 0) return rewrite_result::failed;
  bool ok = whole_work ? copy_range(work_fd, 0, kept_len, spool_fd)
                       : for_kept_runs([&](long from, long length) { return copy_range(work_fd, from, length, spool_fd); });
  ok = ok && copy_range(hold_fd, 0, p.hold_len, spool_fd);
  // A NUL where the cut goes tells a recovery that the cut was not made yet
  // (delivered mail starts with a separator there).
  if (ok && p.final_len < p.end_len) ok = ::pwrite(spool_fd, "", 1, p.final_len) == 1;
  if (!ok || !sync_fd(spool_fd) || !write_state(PHASE_CUT, p)) return rewrite_result::failed;
  if (::ftruncate(spool_fd, p.final_len) != 0 || !sync_fd(spool_fd)) return rewrite_result::failed;
  // The state file goes last, after the rewrite's files (remove_leftovers).
  return rewrite_result::done;
}

rewrite_plan plan_for(const struct stat& spool, long kept_len, long hold_len) {
  rewrite_plan p;
  p.pre_len = spool.st_size;
  p.hold_len = hold_len;
  p.final_len = kept_len + hold_len;
  p.end_len = std::max(p.pre_len, p.final_len);
  p.dev = spool.st_dev;
  p.ino = spool.st_ino;
  return p;
}

