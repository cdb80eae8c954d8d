// SPDX-License-Identifier: BSD-2-Clause
#include "helper_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "wrappers.hpp"

namespace {

// An answer the server waits longer for is a helper gone wrong.
constexpr timeval helper_patience{5, 0};

// The helper's socket becomes descriptor 3: not the client's connection on
// descriptor 0, not the listening socket.  3, or -1.
int keep_only(int fd) {
  const int moved = fcntl(fd, F_DUPFD, 3);
  const int null_fd = open("/dev/null", O_RDWR);
  if (moved < 0 || null_fd < 0) return -1;
  for (int standard = 0; standard <= 2; ++standard)
    if (dup2(null_fd, standard) < 0) return -1;
  if (moved != 3 && dup2(moved, 3) < 0) return -1;
  return syscall(SYS_close_range, 4u, ~0u, 0u) == 0 ? 3 : -1;
}

}  // namespace

int helper_process_start(void (*serve)(int fd), bool (*narrow)()) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) {
    syslog(LOG_ERR, "socketpair() failed: %m");
    return -1;
  }
  const pid_t server = getpid();
  const pid_t child = fork();
  if (child < 0) {
    syslog(LOG_ERR, "fork() failed: %m");
    s_close(ends[0]);
    s_close(ends[1]);
    return -1;
  }
  if (child == 0) {
    // Gone with the server, even when it is killed.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != server) _exit(1);
    const int fd = keep_only(ends[1]);
    if (fd < 0 || (narrow != nullptr && !narrow())) _exit(1);
    serve(fd);
    _exit(0);
  }
  s_close(ends[1]);
  if (setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &helper_patience, sizeof helper_patience) < 0) {
    syslog(LOG_ERR, "setsockopt(SO_RCVTIMEO) failed: %m");
    s_close(ends[0]);
    return -1;
  }
  return ends[0];
}
