// SPDX-License-Identifier: BSD-2-Clause
#include "work_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "mailbox_state.hpp"
#include "session.hpp"
#include "spool_io.hpp"
#include "spool_lock.hpp"

namespace {

constexpr const char* LOCK_NAME = "lock";
constexpr std::size_t LONGEST_NAME = 9;  // "state.new"

// The user's work directory for a spool path or a user name: WORK_DIR and
// the last path component, cut so that every file in it fits MBOX_PATH_MAX.
void user_dir_of(const char* path, char* out) {
  const char* slash = std::strrchr(path, '/');
  std::string_view name = slash != nullptr ? slash + 1 : path;
  std::string_view dir = WORK_DIR;
  std::size_t n = std::min(name.size(), MBOX_PATH_MAX - dir.size() - 1 - LONGEST_NAME);
  std::memcpy(out, dir.data(), dir.size());
  std::memcpy(out + dir.size(), name.data(), n);
  out[dir.size() + n] = '\0';
}

// dir/name; user_dir_of left room for every name.
void path_in(const char* dir, const char* name, char* out) {
  std::size_t n = std::strlen(dir);
  out[n] = '/';
  std::memcpy(out, dir, n);
  std::memcpy(out + n + 1, name, std::strlen(name) + 1);
}

// A work or holding file of the older layout, which kept them beside each
// other as WORK_DIR/USER and USER.tmp: provably the user's when it is a
// plain file of the user's own with no other name and the mode that layout
// gave it.  Another user can plant a file there, or link one of the
// user's, but cannot make one that is all of these.
[[nodiscard]] bool old_layout_file(const struct stat& st, uid_t uid) {
  return S_ISREG(st.st_mode) && st.st_uid == uid && st.st_nlink == 1 && (st.st_mode & 07777) == 0600;
}

// Moves such a file (now at `from`, first found at `was`) into the user's
// work directory as `name`, where this login's recovery puts its mail back.
[[nodiscard]] bool adopt_old_file(const char* from, const char* was, const char* dir, const char* name) {
  const unique_fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  const bool moved = ::renameat2(AT_FDCWD, from, fd.get(), name, RENAME_NOREPLACE) == 0;
  if (moved)
    syslog(LOG_MAIL | LOG_INFO, "Moved %s, left by an older version, to %s/%s; its mail goes back at this login", was,
           dir, name);
  return moved;
}

// The older layout's holding file beside the user's work directory.
void adopt_old_hold(const char* dir, uid_t uid) {
  char old_hold[MBOX_PATH_MAX + 8];
  std::snprintf(old_hold, sizeof old_hold, "%s.tmp", dir);
  struct stat st;
  if (::lstat(old_hold, &st) == 0 && old_layout_file(st, uid))
    (void)adopt_old_file(old_hold, old_hold, dir, HOLD_NAME);  // else it stays for the administrator
}

// What stood in place of a user's work directory, now at `aside`: a work
// file of the older layout goes into the directory; any other file of the
// user's own stays there for the administrator; anything else another user
// put there goes.
void put_aside(const char* aside, const char* dir, uid_t uid) {
  struct stat st;
  if (::lstat(aside, &st) != 0) return;
  if (old_layout_file(st, uid) && adopt_old_file(aside, dir, dir, WORK_NAME)) return;
  bool gone = false;
  if (S_ISDIR(st.st_mode))
    gone = ::rmdir(aside) == 0;
  else if (!(S_ISREG(st.st_mode) && st.st_uid == uid))
    gone = ::unlink(aside) == 0;
  if (gone)
    syslog(LOG_MAIL | LOG_INFO, "Removed what uid %u had put in place of the work directory %s",
           static_cast<unsigned>(st.st_uid), dir);
  else
    syslog(LOG_MAIL | LOG_INFO, "Moved what uid %u had put in place of the work directory %s to %s",
           static_cast<unsigned>(st.st_uid), dir, aside);
}

}  // namespace

void mbox_claim(const char* name, uid_t uid, gid_t gid) {
  char dir[MBOX_PATH_MAX + 1];
  user_dir_of(name, dir);
  unique_fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) {
    struct stat st;
    bool ours = ::fstat(fd.get(), &st) == 0 && st.st_uid == uid;
    if (ours && (st.st_mode & 07777) != 0700) ::fchmod(fd.get(), 0700);
    fd.reset();
    if (ours) {
      adopt_old_hold(dir, uid);
      return;
    }
  } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    return;  // no work-file directory at all: the login reports it
  }
  // A fresh directory is swapped in for whatever holds the name, in one step,
  // so that nobody can slip another one in between.
  char fresh[MBOX_PATH_MAX + 1];
  std::snprintf(fresh, sizeof fresh, "%s.claim-XXXXXX", WORK_DIR);
  if (::mkdtemp(fresh) == nullptr) return;
  if (::chown(fresh, uid, gid) != 0) {
    ::rmdir(fresh);
    return;
  }
  if (::renameat2(AT_FDCWD, fresh, AT_FDCWD, dir, RENAME_NOREPLACE) == 0) {
    adopt_old_hold(dir, uid);
    return;
  }
  if (errno == EEXIST && ::renameat2(AT_FDCWD, fresh, AT_FDCWD, dir, RENAME_EXCHANGE) == 0) {
    put_aside(fresh, dir, uid);
    adopt_old_hold(dir, uid);
    return;
  }
  ::rmdir(fresh);
}

void mbox_atexit() {
  if (mbox.keep_files) return;
  if (mbox.work_created) ::unlink(sess.work_path);
  if (mbox.hold_created) ::unlink(sess.hold_path);
}

void build_paths(const char* path) {
  user_dir_of(path, sess.work_dir);
  path_in(sess.work_dir, WORK_NAME, sess.work_path);
  path_in(sess.work_dir, HOLD_NAME, sess.hold_path);
}

dir_hold open_user_dir() {
  unique_fd dir(::open(sess.work_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir && errno == ENOENT && ::mkdir(sess.work_dir, 0700) == 0)
    dir.reset(::open(sess.work_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    syslog(LOG_MAIL | LOG_INFO, "Cannot open or make the work directory %s: %s", sess.work_dir, std::strerror(errno));
    return dir_hold::unusable;
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    syslog(LOG_MAIL | LOG_INFO, "Work directory %s is not private to this user", sess.work_dir);
    return dir_hold::unusable;
  }
  unique_fd lock(::openat(dir.get(), LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  const int r = lock ? try_lock_file(lock.get()) : -1;
  if (r == 0) {
    mbox.dir = std::move(dir);
    mbox.lock = std::move(lock);
    return dir_hold::held;
  }
  const bool busy = lock && errno == EWOULDBLOCK;
  if (!busy) syslog(LOG_MAIL | LOG_INFO, "Cannot lock the work directory %s: %s", sess.work_dir, std::strerror(errno));
  return busy ? dir_hold::busy : dir_hold::unusable;
}

void release_user_dir() {
  mbox.lock.reset();
  mbox.dir.reset();
}

unique_fd open_in_dir(const char* name, int flags) {
  return unique_fd(::openat(mbox.dir.get(), name, flags | O_CLOEXEC, 0600));
}

bool sync_dir() { return sync_fd(mbox.dir.get()); }

bool remove_in_dir(const char* name) { return mbox.dir && ::unlinkat(mbox.dir.get(), name, 0) == 0; }

bool remove_leftovers() {
  for (const char* name : {HOLD_NAME, WORK_NAME, STATE_NAME})
    if (!remove_in_dir(name) && errno != ENOENT) return false;
  return true;
}

void note_work_created() {
  mbox.work_created = true;
  static bool registered = false;
  if (!registered) registered = std::atexit(mbox_atexit) == 0;
}

void remove_work_file() {
  if (mbox.work_created && ::unlink(sess.work_path) == 0) mbox.work_created = false;
}
