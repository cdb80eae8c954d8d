// SPDX-License-Identifier: BSD-2-Clause
#include "privsep.hpp"

#include "client_io.hpp"
#include "commands.hpp"
#include "debug_log.hpp"
#include "limits.hpp"
#include "login.hpp"
#include "seccomp_filter.hpp"
#include "session.hpp"
#include "signals.hpp"
#include "startup.hpp"
#include "tls.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

const char* prelogin_account = PRELOGIN_ACCOUNT;

namespace {

// More read-ahead than a command stream's buffer holds is no read-ahead.
constexpr std::size_t READ_AHEAD_MAX = 64 * 1024;
constexpr const char* FAULT_REPLY = "-ERR POP3 Server Abnormal Shutdown: Fatal program error!\r\n";

bool in_prelogin = false;
int control_fd = -1;  // SOCK_SEQPACKET: requests and verdicts
int stream_fd = -1;   // SOCK_STREAM: the read-ahead, then with TLS the session's plaintext
pid_t child = -1;
bool child_tls = false;  // the pre-login process has begun a TLS handshake
void (*after_session)() = nullptr;

// The root part that outlives the user's session, when one is wanted: a
// child that keeps root and waits for the session's end (the pipe's other
// end closing with it), then runs `after_session`.
void start_keeper() {
  if (!after_session) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) svr_abort(ABORT_CONFUSED);
  const pid_t keeper = ::fork();
  if (keeper < 0) svr_abort(ABORT_CONFUSED);
  if (keeper == 0) {
    ::close(pipe_fds[1]);
    // Not the client's connection, nor the relay's: the session's end must
    // be seen by the client as soon as the session has gone.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) (void)::dup2(null, fd);
    char byte;
    while (::read(pipe_fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    after_session();
    _exit(0);
  }
  ::close(pipe_fds[0]);
  // Held by the session until its exit.
  (void)pipe_fds[1];
}

// A login accepted but never handed over to the session: what it opened
// for the session is closed here, as root.
void drop_after_session() {
  if (void (*end)() = after_session) {
    after_session = nullptr;
    end();
  }
}

[[noreturn]] void refuse_start(const char* what) {
  syslog(LOG_MAIL | LOG_ERR, "Cannot start the pre-login process: %s", what);
  std::exit(1);
}

[[noreturn]] void confinement_failed(const char* step) {
  syslog(LOG_MAIL | LOG_ERR, "Pre-login confinement failed at %s: %s", step, std::strerror(errno));
  std::exit(1);
}

// The chroot: root's, writable by nobody else, and empty.
bool empty_root_ready() {
  if (::mkdir(PRELOGIN_ROOT, 0555) == 0) {
    // The umask of the session has taken the bits for everyone.
    if (::chmod(PRELOGIN_ROOT, 0555) != 0) return false;
  } else if (errno != EEXIST) {
    return false;
  }
  struct stat st {};
  if (::lstat(PRELOGIN_ROOT, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return false;
  DIR* dir = ::opendir(PRELOGIN_ROOT);
  if (!dir) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
  ::closedir(dir);
  return empty;
}

// The pre-login process, still root: the system log and the TLS key while
// they can be had, then everything root holds is given up for good.
void confine(const char* program, pid_t monitor, uid_t uid, gid_t gid) {
  // Its lines carry the monitor's pid, the one the super-server knows; the
  // log's socket is connected before the chroot hides it.
  static char ident[256];
  std::snprintf(ident, sizeof ident, "%s[%d]", program, static_cast<int>(monitor));
  closelog();
  openlog(ident, LOG_NDELAY, LOG_MAIL);
  tzset();
  tls_load();

  sanitizers_before_confinement();
  if (::chroot(PRELOGIN_ROOT) != 0) confinement_failed("chroot");
  if (::chdir("/") != 0) confinement_failed("chdir");
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) confinement_failed("PR_CAPBSET_DROP");
  if (::setgroups(0, nullptr) != 0) confinement_failed("setgroups");
  if (::setresgid(gid, gid, gid) != 0) confinement_failed("setresgid");
  if (::setresuid(uid, uid, uid) != 0) confinement_failed("setresuid");
  errno = EPERM;
  if (::setuid(0) == 0 || ::setgid(0) == 0 || ::getgroups(0, nullptr) != 0) confinement_failed("the check that root is gone");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) confinement_failed("PR_SET_NO_NEW_PRIVS");
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) confinement_failed("PR_SET_DUMPABLE");
  // Set after the identity change, which clears it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) confinement_failed("PR_SET_PDEATHSIG");
  if (::getppid() != monitor) std::exit(0);
  if (!install_prelogin_filter()) confinement_failed("seccomp");
}

// Until a login is accepted the pre-login process serves the client and
// ends the session for a caught signal; from then on the session does.
bool forwarding = true;

// Waits until fd has something, handing every caught signal on to the
// pre-login process while it serves the client; afterwards they wait for
// the session.
void wait_for(int fd) {
  sigset_t all, open;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &open);
  for (;;) {
    if (forwarding) {
      if (const int sig = take_signal()) {
        (void)::kill(child, sig);
        continue;
      }
    }
    // pselect, not ppoll: a session's wait on its client is ppoll, and what
    // watches the process (a test, an administrator's tools) must not take
    // the monitor's wait for it.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(fd, &ready);
    if (::pselect(fd + 1, &ready, nullptr, nullptr, nullptr, &open) >= 0 || errno != EINTR) break;
  }
  ::sigprocmask(SIG_SETMASK, &open, nullptr);
}

// The pre-login process has ended the session: its status is the session's.
// One killed by a signal (the system-call filter's end among them) ended in
// a fault.
[[noreturn]] void child_ended() {
  drop_after_session();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
  if (!child_tls) (void)::send(STDOUT_FILENO, FAULT_REPLY, std::strlen(FAULT_REPLY), MSG_DONTWAIT | MSG_NOSIGNAL);
  std::exit(ABORT_FAULT);
}

[[noreturn]] void refuse_request() {
  syslog(LOG_MAIL | LOG_ERR, "Malformed request from the pre-login process for %s; session ended",
         sess.cli_addr.data());
  (void)::kill(child, SIGKILL);
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  drop_after_session();
  if (child_tls) std::exit(ABORT_CONFUSED);
  svr_abort(ABORT_CONFUSED);
}

// The next request; ends the session at the pre-login process's end or on
// anything malformed.
monitor_request next_request() {
  for (;;) {
    wait_for(control_fd);
    alignas(monitor_request) char buf[sizeof(monitor_request) + 1];
    const ssize_t n = ::recv(control_fd, buf, sizeof buf, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) child_ended();
    monitor_request request;
    if (n < 0 || !parse_request(buf, static_cast<std::size_t>(n), request)) refuse_request();
    explicit_bzero(buf, sizeof buf);
    if (request.kind == REQ_TLS) {
      child_tls = true;
      continue;
    }
    return request;
  }
}

void send_verdict(monitor_verdict verdict) {
  const std::uint8_t byte = verdict;
  while (::send(control_fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The pre-login process's read-ahead, once it has gone: the session's
// first input.
void take_read_ahead() {
  std::string ahead;
  char buf[4096];
  for (;;) {
    wait_for(stream_fd);
    const ssize_t n = ::read(stream_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ahead.append(buf, static_cast<std::size_t>(n));
    if (ahead.size() > READ_AHEAD_MAX) refuse_request();
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    drop_after_session();
    if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
    std::exit(ABORT_FAULT);
  }
  conn_preload_input(ahead.data(), ahead.size());
}

// The session's input and output become the relay's socket; the connection
// itself stays with the pre-login process.
void use_relay() {
  struct stat conn {}, err {};
  const bool err_is_conn = ::fstat(STDIN_FILENO, &conn) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                           conn.st_dev == err.st_dev && conn.st_ino == err.st_ino;
  if (::dup2(stream_fd, STDIN_FILENO) < 0 || ::dup2(stream_fd, STDOUT_FILENO) < 0 ||
      (err_is_conn && ::dup2(stream_fd, STDERR_FILENO) < 0))
    svr_abort(ABORT_CONFUSED);
  fault_reply_off();
}

// The monitor: checks each login the pre-login process asks for, with the
// log line and the delay of a refusal; returns after an accepted one.
int monitor() {
  for (;;) {
    monitor_request request = next_request();
    if (request.kind == REQ_HANDOVER) refuse_request();
    std::memcpy(sess.cli_user.data(), request.name, request.name_length + 1);
    uid_t uid = 0;
    gid_t gid = 0;
    login_result result;
    if (request.kind == REQ_APOP)
      result = verify_apop(sess.cli_user.data(), request.secret, uid, gid);
    else
      result = (request.flags & REQ_REFUSE) ? login_result::refused
                                            : verify_password(sess.cli_user.data(), request.secret, uid, gid);
    explicit_bzero(request.secret, sizeof request.secret);
    if (result == login_result::accepted && !prepare_identity(sess.cli_user.data(), uid, gid))
      result = login_result::refused;
    if (result != login_result::accepted) {
      log_refusal(result, sess.cli_user.data());
      // The brake is the monitor's: the pre-login process cannot skip it.
      sleep(REFUSAL_DELAY);
      // A signal meanwhile ends the session before the refusal is sent.
      if (const int sig = take_signal()) (void)::kill(child, sig);
      send_verdict(result == login_result::suspended ? VERDICT_SUSPENDED : VERDICT_REFUSED);
      continue;
    }
    send_verdict(VERDICT_ACCEPTED);
    forwarding = false;
    monitor_request handover = next_request();
    if (handover.kind != REQ_HANDOVER) refuse_request();
    const bool tls = handover.secret_length > 0;
    if (tls) {
      use_relay();
    } else {
      take_read_ahead();
    }
    ::close(stream_fd);
    ::close(control_fd);
    start_keeper();
    if (!take_identity(sess.cli_user.data(), uid, gid)) {
      syslog(LOG_MAIL | LOG_ERR, "Cannot take the identity of %s", sess.cli_user.data());
      svr_abort(ABORT_CONFUSED);
    }
    if (request.flags & REQ_RENICE) {
      errno = 0;
      if (nice(nice_incr) < 0) syslog(LOG_MAIL | LOG_INFO, "Nice command failed - %d", errno);
    }
    return logged_in_with(handover.secret);
  }
}

bool send_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool prelogin_active() { return in_prelogin; }

void privsep_after_session(void (*end)()) { after_session = end; }

int privsep_start(const char* program) {
  if (::geteuid() != 0) refuse_start("not started as root");
  const passwd* pw = getpwnam(prelogin_account);
  if (!pw) {
    syslog(LOG_MAIL | LOG_ERR, "Pre-login account %s does not exist; create it (see pop3-server(8))",
           prelogin_account);
    std::exit(1);
  }
  if (pw->pw_uid == 0 || pw->pw_gid == 0) refuse_start("the pre-login account is root's");
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  if (!empty_root_ready()) {
    syslog(LOG_MAIL | LOG_ERR, "Cannot start the pre-login process: %s must be an empty directory of root's",
           PRELOGIN_ROOT);
    std::exit(1);
  }
  int control[2], stream[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) != 0)
    refuse_start(std::strerror(errno));
  if (control[0] >= FD_SETSIZE || stream[0] >= FD_SETSIZE) refuse_start("too many open descriptors");
  const pid_t monitor_pid = ::getpid();
  std::fflush(nullptr);
  child = ::fork();
  if (child < 0) refuse_start(std::strerror(errno));
  if (child == 0) {
    ::close(control[0]);
    ::close(stream[0]);
    control_fd = control[1];
    stream_fd = stream[1];
    in_prelogin = true;
    confine(program, monitor_pid, uid, gid);
    tls_begin();
    svr_session();
  }
  ::close(control[1]);
  ::close(stream[1]);
  control_fd = control[0];
  stream_fd = stream[0];
  return monitor();
}

std::uint8_t prelogin_ask(request_kind kind, std::uint8_t flags, const char* name, const char* secret) {
  monitor_request request;
  if (!make_request(request, kind, flags, name, secret) && !make_request(request, kind, REQ_REFUSE, name, nullptr))
    return VERDICT_REFUSED;
  const bool sent = send_all(control_fd, reinterpret_cast<const char*>(&request), sizeof request);
  explicit_bzero(&request, sizeof request);
  if (!sent) std::exit(ABORT_CONFUSED);
  for (;;) {
    if (!wait_ready(control_fd, POLLIN)) std::exit(ABORT_CONFUSED);
    std::uint8_t verdict = 0;
    const ssize_t n = ::recv(control_fd, &verdict, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) std::exit(ABORT_CONFUSED);
    if (verdict == VERDICT_ACCEPTED || verdict == VERDICT_SUSPENDED) return verdict;
    return VERDICT_REFUSED;
  }
}

void prelogin_note_tls() {
  if (!in_prelogin) return;
  monitor_request request;
  if (make_request(request, REQ_TLS, 0, nullptr, nullptr))
    (void)send_all(control_fd, reinterpret_cast<const char*>(&request), sizeof request);
}

void prelogin_handover() {
  const char* summary = tls_summary();
  monitor_request request;
  if (!make_request(request, REQ_HANDOVER, 0, nullptr, summary ? summary : "") ||
      !send_all(control_fd, reinterpret_cast<const char*>(&request), sizeof request))
    std::exit(ABORT_CONFUSED);
  // What the command stream has read ahead of the login (pipelined
  // commands) is the session's.
  const std::size_t ahead = static_cast<std::size_t>(stdin->_IO_read_end - stdin->_IO_read_ptr);
  if (ahead > 0 && !send_all(stream_fd, stdin->_IO_read_ptr, ahead)) std::exit(ABORT_CONFUSED);
  debug_close();
  // The session's own limits and signals are the monitor's now.
  set_signal_ending([](int) { _exit(0); });
  if (!summary) {
    ::close(stream_fd);
    _exit(0);
  }
  ::close(control_fd);
  // The relay outlives the monitor's wait: the session's last bytes still
  // have to go out after it has ended.
  (void)::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
  tls_relay(stream_fd);
}
