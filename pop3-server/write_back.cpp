// SPDX-License-Identifier: BSD-2-Clause
#include "write_back.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "file_io.hpp"
#include "kept_table.hpp"
#include "lazy_work.hpp"
#include "mailbox_state.hpp"
#include "message_table.hpp"
#include "separator_scan.hpp"
#include "session.hpp"
#include "signal_hold.hpp"
#include "signals.hpp"
#include "spool_io.hpp"
#include "spool_lock.hpp"
#include "spool_rewrite.hpp"
#include "startup.hpp"
#include "unique_fd.hpp"
#include "work_dir.hpp"

namespace {

[[noreturn]] void write_back_failed(unique_fd* spool) {
  int err = errno;
  syslog(LOG_MAIL | LOG_INFO,
         "Write-back of %s failed (%s); its mail is kept in %s and %s and put back at the next login",
         sess.mbox_path, std::strerror(err), sess.work_path, sess.hold_path);
  mbox.keep_files = true;
  if (spool != nullptr) spool->reset();
  svr_abort(ABORT_FILE_IO);
}

// The spool is gone (cause) and the state of the mail kept for the next
// login could not be recorded (errno): the work file still holds it, and the
// next login puts it back as mail its spool does not hold.
[[noreturn]] void kept_unrecorded(int cause) {
  syslog(LOG_MAIL | LOG_INFO,
         "Write-back of %s failed (%s) and could not be recorded (%s); its mail is kept in %s and put back at the "
         "next login",
         sess.mbox_path, std::strerror(cause), std::strerror(errno), sess.work_path);
  mbox.keep_files = true;
  svr_abort(ABORT_FILE_IO);
}

// A write-back that failed before the spool was touched: it still holds
// every message, so the work files can go; the deletions are lost.
[[noreturn]] void left_as_it_was() {
  syslog(LOG_MAIL | LOG_INFO, "Write-back of %s failed (%s); the spool was left as it was", sess.mbox_path,
         std::strerror(errno));
  svr_abort(ABORT_FILE_IO);
}

enum class spool_change { same, grew, changed };

// Growth is appended mail only when the first spool_size bytes are still the
// ones copied and the new part starts with a separator line.
[[nodiscard]] bool only_appended(int spool_fd, int work_fd) {
  const long size = mbox.spool_size;
  char last = '\n';
  char head[5];
  return same_bytes(work_fd, 0, spool_fd, 0, size) && (size == 0 || pread_full(work_fd, &last, 1, size - 1) == 1) &&
         last == '\n' && pread_full(spool_fd, head, sizeof head, size) == static_cast<ssize_t>(sizeof head) &&
         is_separator(head, head + sizeof head);
}

[[nodiscard]] spool_change classify(int fd, int work_fd) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return spool_change::same;
  // Another file in its place (renamed over, removed and delivered anew).
  if (now.st_dev != mbox.spool_dev || now.st_ino != mbox.spool_ino) return spool_change::changed;
  if (now.st_size == mbox.spool_size && now.st_mtim.tv_sec == mbox.spool_mtime.tv_sec &&
      now.st_mtim.tv_nsec == mbox.spool_mtime.tv_nsec)
    return spool_change::same;
  if (now.st_size > mbox.spool_size && only_appended(fd, work_fd)) return spool_change::grew;
  return spool_change::changed;
}

// Records the whole work file as mail to put back into whatever spool the
// next login finds (an empty holding file, no spool file to compare with).
// False (errno set) when that could not be recorded: the work file then
// stays all the same, and the next login, finding no state, puts back what
// the spool does not provably hold.
[[nodiscard]] bool keep_for_next_login() {
  unique_fd hold = open_in_dir(HOLD_NAME, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (hold) mbox.hold_created = true;
  struct stat work;
  rewrite_plan p;
  bool kept = hold && ::fstat(fileno(sess.work_file), &work) == 0 && sync_fd(fileno(sess.work_file)) &&
              sync_fd(hold.get());
  if (kept) {
    p.final_len = p.end_len = work.st_size;
    kept = write_state(PHASE_WRITE, p);
  }
  const int err = errno;
  if (hold && !hold.close() && kept) return false;
  errno = err;
  return kept;
}

// Puts the kept messages and what the spool gained since the copy (all of
// it when it changed otherwise) back in place of the spool's content.
void write_kept_back(unique_fd& spool, bool writable, spool_change change) {
  // A spool this user cannot write cannot take the kept messages.
  if (!writable) svr_abort(ABORT_FILE_IO);
  struct stat now;
  if (::fstat(spool.get(), &now) != 0) svr_abort(ABORT_FILE_IO);
  unique_fd hold = open_in_dir(HOLD_NAME, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (hold) mbox.hold_created = true;
  long from = change == spool_change::grew ? mbox.spool_size : change == spool_change::changed ? 0 : now.st_size;
  if (!hold || !copy_range(spool.get(), from, now.st_size - from, hold.get())) left_as_it_was();
  rewrite_plan plan = plan_for(now, kept_length(), now.st_size - from);
  switch (rewrite_spool(spool.get(), fileno(sess.work_file), false, hold.get(), plan, false)) {
    case rewrite_result::done: break;
    case rewrite_result::untouched: left_as_it_was();
    case rewrite_result::failed: write_back_failed(&spool);
  }
  note_rewrite(spool.get(), plan.final_len - plan.hold_len);
}

}  // namespace

void mbox_close() {
  // Only abort() can still reach a handler during the write-back.
  if (mbox.closing) return;
  // A recorded table: a session that deleted nothing has nothing to write.
  if (sess.work_file == nullptr && lazy_work_pending()) {
    if (close_unread()) {
      act_on_signal();
      return;
    }
    mbox_work();
  }
  if (sess.work_file == nullptr) {
    std::free(sess.mbox_path);
    sess.mbox_path = nullptr;
    return;
  }
  signal_hold hold;
  mbox.closing = true;

  bool writable;
  unique_fd spool = open_spool(sess.mbox_path, O_CREAT, &writable);
  // A spool removed during the session, in a spool directory where only the
  // delivery agent creates spools: the work file is the only copy left, put
  // back by the first login after a delivery has made the spool again.
  struct stat gone;
  if (!spool && errno == EACCES && ::stat(sess.mbox_path, &gone) != 0 && errno == ENOENT) {
    if (!keep_for_next_login()) kept_unrecorded(ENOENT);
    errno = ENOENT;
    write_back_failed(nullptr);
  }
  if (!spool) svr_abort(ABORT_FILE_IO);
  if (!lock_spool(spool.get(), sess.mbox_path, writable)) left_as_it_was();

  bool any_deleted = false;
  for (int i = 0; i < sess.msg_count; ++i) any_deleted |= (sess.msg_table[i].flags & MSG_DELETED) != 0;
  const spool_change change = classify(spool.get(), fileno(sess.work_file));

  // Without deletions an unchanged or merely grown spool already holds every
  // message and the new mail.
  const bool rewritten = any_deleted || change == spool_change::changed;
  if (rewritten) write_kept_back(spool, writable, change);
  unlock_spool(spool.get(), sess.mbox_path);
  if (!spool.close()) {
    if (mbox.keep_files) write_back_failed(nullptr);
    svr_abort(ABORT_FILE_IO);
  }
  mbox.keep_files = false;
  if (mbox.hold_created && ::unlink(sess.hold_path) == 0) mbox.hold_created = false;
  close_record(rewritten);
  lazy_work_end();

  // Only the name goes now; the content goes with the last descriptor, in
  // mbox_release_spent, or at the exit.
  remove_work_file();
  // A rewrite's state goes after its files.  Should a file stay, so does the
  // state, which the next login then finds ended.
  if (!mbox.hold_created && !mbox.work_created) (void)remove_in_dir(STATE_NAME);
  mbox.spent_work = sess.work_file;
  sess.work_file = nullptr;
  release_user_dir();
  free_table();
  std::free(sess.mbox_path);
  sess.mbox_path = nullptr;
  mbox.closing = false;
  hold.release();
  // A signal that came during the write-back ends the session now, before
  // any reply to the command that closed the mailbox.
  act_on_signal();
}

void mbox_release_spent() {
  if (mbox.spent_work == nullptr) return;
  // Emptied here, by this process: the last close of an unlinked file may
  // leave the freeing to the file system's own threads (btrfs does), where
  // it holds up the next session's copy.
  // Should it fail, the close below frees the same blocks, only later.
  if (::ftruncate(fileno(mbox.spent_work), 0) != 0) errno = 0;
  std::fclose(mbox.spent_work);
  mbox.spent_work = nullptr;
}
