// SPDX-License-Identifier: BSD-2-Clause
#include "dot_lock_keeper.hpp"

#include "child_signal.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <lockfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int keeper_fd = -1;
char kept[PATH_MAX];  // the one dot lock the keeper makes

struct answer {
  int result;
  int error;
};

bool in_group(gid_t gid) {
  gid_t groups[NGROUPS_MAX + 1];
  const int n = ::getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

// What uid may do in the directory: an owner's, group's or other's write.
bool may_write(const struct stat& dir, uid_t uid) {
  if (dir.st_uid == uid) return (dir.st_mode & S_IWUSR) != 0;
  if ((dir.st_mode & S_IWGRP) != 0 && in_group(dir.st_gid)) return true;
  return (dir.st_mode & S_IWOTH) != 0;
}

// The keeper: 'L' locks, 'U' unlocks, and the end of the session (its end
// of the socket closed, however it ended) removes a lock still held, so a
// killed session leaves none.  It takes no path from the session.
[[noreturn]] void keep(int fd) {
  bool held = false;
  for (;;) {
    char request = 0;
    ssize_t n;
    do n = ::recv(fd, &request, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    if (request == 'U') {
      // Not waited for: the session has let go of its other locks already.
      if (lockfile_remove(kept) != 0)
        syslog(LOG_MAIL | LOG_INFO, "Cannot remove the dot lock %s: %s", kept, std::strerror(errno));
      else
        held = false;
      continue;
    }
    answer a{-1, 0};
    if (request == 'L') {
      a.result = lockfile_create(kept, 0, L_PID);
      held = held || a.result == L_SUCCESS;
    }
    a.error = errno;
    if (::send(fd, &a, sizeof a, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof a)) break;
  }
  if (held) (void)lockfile_remove(kept);
  ::_exit(0);
}

bool tell(char request) {
  ssize_t n;
  do n = ::send(keeper_fd, &request, 1, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == 1;
}

// A keeper that is gone leaves the locks to liblockfile in the session.
void lost_keeper() {
  ::close(keeper_fd);
  keeper_fd = -1;
}

int ask(char request, const char* dot) {
  if (keeper_fd < 0 || std::strcmp(dot, kept) != 0) return -2;
  answer a{};
  ssize_t n = tell(request) ? 1 : -1;
  if (n == 1) {
    do n = ::recv(keeper_fd, &a, sizeof a, 0);
    while (n < 0 && errno == EINTR);
  }
  if (n != static_cast<ssize_t>(sizeof a)) {
    lost_keeper();
    return -2;
  }
  errno = a.error;
  return a.result;
}

}  // namespace

bool dot_lock_keeper_start(const char* spool, uid_t uid) {
  char dir[PATH_MAX];
  const int length = std::snprintf(dir, sizeof dir, "%s", spool);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof dir) return false;
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  struct stat st;
  if (::stat(dir, &st) != 0 || may_write(st, uid)) return true;
  const int n = std::snprintf(kept, sizeof kept, "%s.lock", spool);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof kept) return false;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // Not the session's child: its end, however early, must not reach the
  // session as a signal.  The go-between's end is taken off the queue here.
  child_signal_guard guard;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  if (pid == 0) {
    const pid_t keeper = ::fork();
    if (keeper != 0) ::_exit(keeper > 0 ? 0 : 1);
    ::close(pair[0]);
    // Nothing of the connection: the client sees the end of the session
    // when the session ends.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) (void)::dup2(null, fd);
    // Only the end of the session ends it.
    for (int sig = 1; sig < NSIG; ++sig) (void)std::signal(sig, sig == SIGCHLD ? SIG_DFL : SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    // The user's uid and the directory's group, as liblockfile's helper has.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(st.st_gid, st.st_gid, st.st_gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(1);
    keep(pair[1]);
  }
  ::close(pair[1]);
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(pair[0]);
    return false;
  }
  keeper_fd = pair[0];
  return true;
}

int dot_lock_keeper_lock(const char* dot) { return ask('L', dot); }

int dot_lock_keeper_unlock(const char* dot) {
  if (keeper_fd < 0 || std::strcmp(dot, kept) != 0) return -2;
  if (tell('U')) return 0;
  lost_keeper();
  return -2;
}
