// SPDX-License-Identifier: BSD-2-Clause
#include "recovery.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "file_io.hpp"
#include "mailbox_state.hpp"
#include "session.hpp"
#include "spool_io.hpp"
#include "spool_lock.hpp"
#include "spool_rewrite.hpp"
#include "unique_fd.hpp"
#include "work_dir.hpp"

namespace {

// Where mail delivered after the crash of a rewrite starts in the spool,
// -1 when the rewrite had ended, or 0 when the spool is no longer the file
// or the length the rewrite left (then all of it counts as new).
[[nodiscard]] long delivered_from(int spool_fd, char phase, const rewrite_plan& p, const struct stat& now) {
  if (now.st_dev != p.dev || now.st_ino != p.ino) return 0;
  char byte = 0;
  switch (phase) {
    case PHASE_EXTEND:
      if (now.st_size < p.pre_len) return 0;
      if (now.st_size < p.end_len || pread_full(spool_fd, &byte, 1, p.pre_len) != 1) return p.pre_len;
      return byte == '\0' || (byte == '\n' && p.end_len - p.pre_len == 1) ? p.end_len : p.pre_len;
    case PHASE_WRITE:
      return now.st_size < p.end_len ? 0 : p.end_len;
    default:
      if (now.st_size < p.final_len) return 0;
      if (now.st_size == p.final_len || pread_full(spool_fd, &byte, 1, p.final_len) != 1 || byte != '\0') return -1;
      return now.st_size < p.end_len ? 0 : p.end_len;
  }
}

void refused_read_only(const char* path) {
  syslog(LOG_MAIL | LOG_INFO, "Recovery of %s refused: the spool is read-only for this user; its mail stays in %s", path,
         sess.work_dir);
}

// Whether the spool holds the first `length` bytes of fd at byte `at`.
[[nodiscard]] bool spool_holds(int spool_fd, long at, int fd, long length) {
  return same_bytes(fd, 0, spool_fd, at, length);
}

[[nodiscard]] long size_of(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Leftovers with no state file: a session killed before its write-back
// touched the spool, or one that could not record the state of its mail.
// They go only where the spool provably holds their mail: the work file is
// its beginning (a copy, or the start of one, of the spool as it still
// stands), and the holding file (new mail, or the whole spool it found) is
// at its beginning or right after the work file.  Otherwise what the spool
// does not hold is put back ahead of the spool's own content, by a rewrite
// recorded like any other.
enum class leftovers {
  held,      // the spool holds their mail: they may go
  put_back,  // what it did not hold is in it now
  failed,    // errno set, every file kept
  refused,   // logged, every file kept
};
[[nodiscard]] leftovers put_back_leftovers(int spool_fd, bool writable, const char* path) {
  unique_fd work = open_in_dir(WORK_NAME, O_RDWR | O_NOFOLLOW);
  const bool work_missing = !work && errno == ENOENT;
  unique_fd hold = open_in_dir(HOLD_NAME, O_RDWR | O_NOFOLLOW);
  const bool hold_missing = !hold && errno == ENOENT;
  if ((!work && !work_missing) || (!hold && !hold_missing)) return leftovers::failed;
  const long work_len = work ? size_of(work.get()) : 0;
  const long hold_len = hold ? size_of(hold.get()) : 0;
  const long spool_len = size_of(spool_fd);
  if (work_len < 0 || hold_len < 0 || spool_len < 0) return leftovers::failed;
  const bool work_in = work_len == 0 || spool_holds(spool_fd, 0, work.get(), work_len);
  const bool hold_in = hold_len == 0 || spool_holds(spool_fd, 0, hold.get(), hold_len) ||
                       spool_holds(spool_fd, work_len, hold.get(), hold_len);
  if (work_in && hold_in) {
    syslog(LOG_MAIL | LOG_INFO, "Recovered %s: a killed session had left it whole; removed its work file", path);
    return leftovers::held;
  }
  if (!writable) {
    refused_read_only(path);
    return leftovers::refused;
  }
  if (!hold) hold = open_in_dir(HOLD_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!work) work = open_in_dir(WORK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!hold || !work) return leftovers::failed;
  // What the spool holds already is not put back twice; the spool's content
  // follows the holding file's, so that the rewrite keeps all of it.
  const long put_work = work_in ? 0 : work_len;
  const long put_hold = hold_in ? 0 : hold_len;
  struct stat now;
  if ((work_in && ::ftruncate(work.get(), 0) != 0) || ::ftruncate(hold.get(), put_hold) != 0 ||
      ::lseek(hold.get(), put_hold, SEEK_SET) != put_hold || !copy_range(spool_fd, 0, spool_len, hold.get()) ||
      ::fstat(spool_fd, &now) != 0)
    return leftovers::failed;
  rewrite_plan plan = plan_for(now, put_work, put_hold + spool_len);
  if (rewrite_spool(spool_fd, work.get(), true, hold.get(), plan, true) != rewrite_result::done)
    return leftovers::failed;
  syslog(LOG_MAIL | LOG_INFO,
         "Recovered %s: put back %ld bytes of a killed session's work file and %ld held, which the spool did not hold",
         path, put_work, put_hold);
  return leftovers::put_back;
}

// The rest of a rewrite killed after it recorded its state: the whole work
// file, the holding file and whatever was delivered since, in that order (so
// messages marked for deletion may come back, but none is lost).  False on
// failure.
[[nodiscard]] bool finish_rewrite(int spool_fd, char phase, const rewrite_plan& p, const char* path) {
  unique_fd work = open_in_dir(WORK_NAME, O_RDONLY | O_NOFOLLOW);
  const bool work_gone = !work && errno == ENOENT;
  unique_fd hold = open_in_dir(HOLD_NAME, O_RDWR | O_NOFOLLOW);
  const bool hold_gone = !hold && errno == ENOENT;
  // Both files are made before the first state and removed only once the
  // rewrite is done: one of them gone means that it had ended.
  struct stat now, work_st, hold_st;
  if (!work_gone && !hold_gone &&
      !(work && hold && ::fstat(spool_fd, &now) == 0 && ::fstat(work.get(), &work_st) == 0 &&
        ::fstat(hold.get(), &hold_st) == 0 && hold_st.st_size >= p.hold_len))
    return false;
  const long from = work_gone || hold_gone ? -1 : delivered_from(spool_fd, phase, p, now);
  if (from < 0) {
    syslog(LOG_MAIL | LOG_INFO, "Recovered %s: the killed session's write-back had ended; removed its files", path);
    return true;
  }
  // Mail delivered since joins the holding file; an earlier try that
  // died while appending it left bytes past hold_len, which go first.
  const long delivered = now.st_size - from;
  if (::ftruncate(hold.get(), p.hold_len) != 0 || ::lseek(hold.get(), p.hold_len, SEEK_SET) != p.hold_len ||
      !copy_range(spool_fd, from, delivered, hold.get()))
    return false;
  rewrite_plan again = plan_for(now, work_st.st_size, p.hold_len + delivered);
  if (rewrite_spool(spool_fd, work.get(), true, hold.get(), again, true) != rewrite_result::done) return false;
  syslog(LOG_MAIL | LOG_INFO,
         "Recovered %s after a killed write-back: put back %ld bytes of the work file, %ld held and %ld "
         "delivered since",
         path, static_cast<long>(work_st.st_size), p.hold_len, delivered);
  return true;
}

// Whether the state file names the spool as it stands.  One that names
// another (a spool replaced since, or none) cannot say that a rewrite ended
// when one of its files is gone: the leftovers are then taken as having no
// state, and what the spool does not hold goes back.
[[nodiscard]] bool state_is_this_spools(int spool_fd, const rewrite_plan& p) {
  struct stat now;
  return ::fstat(spool_fd, &now) == 0 && now.st_dev == p.dev && now.st_ino == p.ino;
}

}  // namespace

bool recover(const char* path) {
  // A state file that was never put in place: the one in place, or none,
  // tells what happened.
  if (::unlinkat(mbox.dir.get(), STATE_NEW_NAME, 0) != 0 && errno != ENOENT) return false;
  char phase = 0;
  rewrite_plan p;
  const state_read state = read_state(&phase, &p);
  if (state == state_read::unreadable) return false;
  bool found = state == state_read::found;
  if (!found && ::faccessat(mbox.dir.get(), WORK_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
      ::faccessat(mbox.dir.get(), HOLD_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0)
    return true;

  bool writable;
  unique_fd spool = open_spool(path, O_CREAT, &writable);
  struct stat gone;
  if (!spool && errno == EACCES && ::stat(path, &gone) != 0 && errno == ENOENT) {
    // Only delivery can make the spool again; the mail waits for it.
    syslog(LOG_MAIL | LOG_INFO, "Mail of %s waits in %s until a delivery makes the spool again", path, sess.work_dir);
    return true;
  }
  if (!spool) return false;
  if (found && !state_is_this_spools(spool.get(), p) &&
      (::faccessat(mbox.dir.get(), WORK_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0 ||
       ::faccessat(mbox.dir.get(), HOLD_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0))
    found = false;
  // Leftovers the spool holds may go even where the user may only read it.
  if (found && !writable) {
    refused_read_only(path);
    return false;
  }
  if (!lock_spool(spool.get(), path, writable)) {
    const int err = errno;
    spool.reset();
    syslog(LOG_MAIL | LOG_INFO, "Recovery of %s failed (%s); its mail stays in %s", path, std::strerror(err),
           sess.work_dir);
    return false;
  }
  leftovers result = found ? (finish_rewrite(spool.get(), phase, p, path) ? leftovers::put_back : leftovers::failed)
                           : put_back_leftovers(spool.get(), writable, path);
  const int err = errno;
  unlock_spool(spool.get(), path);
  if (!spool.close()) result = leftovers::failed;
  if (result == leftovers::failed)
    syslog(LOG_MAIL | LOG_INFO, "Recovery of %s failed (%s); its mail stays in %s", path, std::strerror(err),
           sess.work_dir);
  if (result == leftovers::failed || result == leftovers::refused) return false;
  mbox.keep_files = false;
  // The mail is in the spool; whatever stays is known for that by the next
  // login.
  (void)remove_leftovers();
  return true;
}
