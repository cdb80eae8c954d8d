// SPDX-License-Identifier: BSD-2-Clause
// Spool locks in the order the platform's mail programs use: fcntl first and
// the dot lock after it, both only tried, so that an agent taking them in
// the other order never deadlocks with us.  flock, where taken, is the one
// lock waited on, while nothing else is held.
#include "spool_lock.hpp"

#include "child_signal.hpp"
#include "dot_lock_keeper.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <lockfile.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <syslog.h>
#include <unistd.h>
#include <linux/magic.h>

namespace {

constexpr long RETRY_PAUSE_NS = 20L * 1000 * 1000;

// The dot lock this process holds, removed at exit should an abnormal
// shutdown leave it: agents that judge locks by age alone (not by the pid in
// them) would otherwise wait for it to grow stale.
char held_lock[PATH_MAX];
pid_t held_by = 0;

int dot_unlock(const char* dot);

void drop_held_lock() {
  if (held_by == ::getpid()) (void)dot_unlock(held_lock);
  held_by = 0;
}

void hold(const char* dot) {
  static bool registered = false;
  if (!registered) registered = std::atexit(drop_held_lock) == 0;
  std::memcpy(held_lock, dot, std::strlen(dot) + 1);
  held_by = ::getpid();
}

// path + ".lock", or false when it does not fit.
bool dot_lock_name(const char* path, char (&out)[PATH_MAX]) {
  const int n = std::snprintf(out, sizeof out, "%s.lock", path);
  return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

bool fcntl_lock(int fd, short type) {
  struct flock whole{};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &whole) == 0;
}

bool flock_wait(int fd) {
  int r;
  do r = ::flock(fd, LOCK_EX);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

[[nodiscard]] int dot_lock(const char* dot) {
  const int kept = dot_lock_keeper_lock(dot);
  if (kept != -2) return kept;
  child_signal_guard guard;
  return lockfile_create(dot, 0, L_PID);
}

[[nodiscard]] int dot_unlock(const char* dot) {
  const int kept = dot_lock_keeper_unlock(dot);
  if (kept != -2) return kept;
  child_signal_guard guard;
  return lockfile_remove(dot);
}

const char* lockfile_reason(int code) {
  switch (code) {
    case L_NAMELEN: return "name too long";
    case L_TMPLOCK: return "cannot create its temporary file";
    case L_TMPWRITE: return "cannot write its temporary file";
    case L_RMSTALE: return "cannot remove a stale lock";
    case L_ORPHANED: return "orphaned";
    default: return std::strerror(errno);
  }
}

}  // namespace

bool on_nfs(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return true;
  return fs.f_type == NFS_SUPER_MAGIC;
}

bool lock_spool(int fd, const char* path, bool writable) {
  char dot[PATH_MAX];
  if (!dot_lock_name(path, dot)) {
    syslog(LOG_MAIL | LOG_INFO, "Cannot dot-lock %s: name too long", path);
    return false;
  }
  const bool with_flock = !on_nfs(fd);
  for (;;) {
    if (with_flock && !flock_wait(fd)) return false;
    if (fcntl_lock(fd, writable ? F_WRLCK : F_RDLCK)) {
      // L_PID: the lock names this process, so it is never taken for stale
      // while we live, and liblockfile breaks it once we are gone.  Where the
      // directory is the mail group's, the library runs its setgid helper.
      const int r = dot_lock(dot);
      if (r == L_SUCCESS) {
        hold(dot);
        return true;
      }
      // A spool this user may only read is one the helper will not lock for
      // it: the read lock is enough against appending agents, and a dot lock
      // another holds is still waited for.
      const bool busy = r == L_MAXTRYS || (!writable && lockfile_check(dot, L_PID) == 0);
      if (!writable && !busy) return true;
      const int err = errno;
      (void)fcntl_lock(fd, F_UNLCK);
      if (with_flock) ::flock(fd, LOCK_UN);
      if (!busy) {
        syslog(LOG_MAIL | LOG_INFO, "Cannot dot-lock %s: %s", path, lockfile_reason(r));
        errno = err;
        return false;
      }
    } else {
      const int err = errno;
      if (with_flock) ::flock(fd, LOCK_UN);
      if (err != EAGAIN && err != EACCES && err != EINTR) {
        errno = err;
        return false;
      }
    }
    timespec pause{0, RETRY_PAUSE_NS};
    ::nanosleep(&pause, nullptr);
  }
}

void unlock_spool(int fd, const char* path) {
  char dot[PATH_MAX];
  const bool held = held_by == ::getpid();
  held_by = 0;
  if (held && dot_lock_name(path, dot) && dot_unlock(dot) != 0)
    syslog(LOG_MAIL | LOG_INFO, "Cannot remove the dot lock of %s: %s", path, std::strerror(errno));
  (void)fcntl_lock(fd, F_UNLCK);
  if (!on_nfs(fd)) ::flock(fd, LOCK_UN);
}

int try_lock_file(int fd) {
  int r;
  if (on_nfs(fd)) {
    do r = fcntl_lock(fd, F_WRLCK) ? 0 : -1;
    while (r < 0 && errno == EINTR);
    if (r < 0 && errno == EACCES) errno = EWOULDBLOCK;
    return r;
  }
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r < 0 && errno == EINTR);
  return r;
}
