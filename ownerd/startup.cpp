// SPDX-License-Identifier: BSD-2-Clause
#include "startup.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <optional>
#include <string>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "conf.hpp"
#include "homes.hpp"
#include "kernel.hpp"
#include "nat.hpp"
#include "pidfile.hpp"
#include "request.hpp"
#include "settings.hpp"
#include "timeout.hpp"
#include "token.hpp"
#include "users.hpp"
#include "version.hpp"
#include "wrappers.hpp"

namespace {

constexpr char config_file[] = "/etc/ownerd.conf";
// How long accepting rests when the process has run out of descriptors or
// memory, and how long it keeps quiet about it once it has said so.
constexpr auto accept_pause = std::chrono::milliseconds(100);
constexpr auto starved_quiet = std::chrono::minutes(1);
constexpr char option_letters[] = "lNVEdhTbwiIemnop:u:g:t:C:P:K:L:";

constexpr const char* usage_lines[] = {
    "\n",
    "Options:\n",
    "  -d           Enable debug mode\n",
    "  -h           Print this information\n",
    "  -V           Print version and OS information\n",
    "  -T           Check the configuration, print it and exit\n",
    "\n",
    "  -w           Start in Inetd 'wait' mode\n",
    "  -i           Start in Inetd 'nowait' mode\n",
    "  -I           Start in Init mode\n",
    "  -b           Start in Standalone mode\n",
    "\n",
    "  -e           Enable protocol extensions\n",
    "  -m           Enable multiquery mode\n",
    "  -n           Send uid numbers instead of usernames\n",
    "  -o           Return OTHER instead of UNIX\n",
    "  -N           Check for .noident files\n",
    "\n",
    "  -l           Log a message to syslog at startup\n",
    "  -t<time>     Request timeout limit in seconds\n",
    "  -p<port>     Port to listen for connections on\n",
    "  -g<group>    Group name/number to run as\n",
    "  -u<user>     User name/number to run as\n",
    "  -C<file>     Config file to include\n",
    "  -P<file>     Where to write the process id number\n",
    "  -K<threads>  Number of kernel lookup threads\n",
    "  -L<facility> Syslog facility to log to\n",
};

// What the command line asked for beyond the settings record.
struct run_options {
  int socktype = 0;
  bool init_mode = false;
  bool log_started = false;
  bool check_only = false;
};

// Descriptor 0 belongs to inetd, whose stderr nobody reads: there the
// errors go to syslog alone.
bool on_terminal(int socktype) { return socktype == 0 || socktype == -1; }

// argv[0] as given, for the messages that show the command as it was typed.
const char* invoked_as(int argc, char** argv) { return argc > 0 && argv[0] ? argv[0] : settings.program_name; }

int bad_argument(char letter, const char* text, int socktype) {
  syslog(LOG_ERR, "invalid argument to '-%c': %s", letter, text);
  if (on_terminal(socktype))
    std::fprintf(stderr, "%s: invalid argument to '-%c': %s", settings.program_name, letter, text);
  return 1;
}

// Scans the command line into the settings.  -1 to go on, else the exit
// status.
int scan_options(int argc, char** argv, run_options& run) {
  for (;;) {
    const int word = optind;
    const int letter = getopt(argc, argv, option_letters);
    if (letter == -1) return -1;
    switch (letter) {
      case 'd': settings.debug += 1; break;
      case 'h': usage(stdout); return 0;
      case 'V': print_version(stdout); return 0;
      case 'T': run.check_only = true; break;
      case 'w': settings.listen_fd = 0; run.socktype = 1; break;
      case 'i': settings.listen_fd = 0; run.socktype = 2; break;
      case 'I': settings.listen_fd = -1; run.socktype = 0; run.init_mode = true; break;
      case 'b': settings.listen_fd = -1; run.socktype = 0; break;
      case 'e': settings.extensions = 1; break;
      case 'm': settings.multiquery = 1; break;
      case 'n': settings.uid_only = 1; break;
      case 'o': settings.opsys = "OTHER"; break;
      case 'N': settings.noident = 1; break;
      case 'l': run.log_started = true; break;
      case 't':
        if (str2int(optarg, &settings.timeout) < 0) return bad_argument('t', optarg, run.socktype);
        break;
      case 'p':
        if (str2port(optarg, &settings.port) < 0) return bad_argument('p', optarg, run.socktype);
        break;
      case 'g':
        if (str2gid(optarg, &settings.gid) < 0) return bad_argument('g', optarg, run.socktype);
        break;
      case 'u':
        if (str2uid(optarg, &settings.uid, &settings.gid) < 0) return bad_argument('u', optarg, run.socktype);
        break;
      case 'K':
        if (str2int(optarg, &settings.kernel_threads) < 0) return bad_argument('K', optarg, run.socktype);
        break;
      case 'L': {
        const int facility = syslog_str2fac(optarg);
        if (facility < 0) return bad_argument('L', optarg, run.socktype);
        syslog_reopen(facility);
        break;
      }
      case 'C':
        if (conf_parse(optarg, 0) < 0) {
          if (on_terminal(run.socktype))
            std::fprintf(stderr, "%s: error parsing config file: %s\n", invoked_as(argc, argv), optarg);
          return 1;
        }
        break;
      case 'P': settings.pid_file = s_strdup(optarg); break;
      default:  // an unknown letter, a missing value, or -E
        if (on_terminal(run.socktype)) {
          usage(stderr);
        } else {
          // getopt has moved past the word once its last letter is taken.
          const char* text = optind == word && optind < argc ? argv[optind] : argv[optind - 1];
          syslog(LOG_ERR, "invalid command line option: %s", text);
        }
        return 1;
    }
  }
}

constexpr char default_user[] = "nobody";
constexpr char default_group[] = "nogroup";

// The group of uid's passwd entry, or -1 when it has none.
int group_of_user(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char texts[16384];
  s_getpwuid_r(uid, &entry, texts, sizeof texts, &found);
  return found ? static_cast<int>(found->pw_gid) : -1;
}

// Whether -d or -T is on the command line, before the file whose errors
// they show is read.  "+" stops at the first operand and leaves argv
// unpermuted for the real scan.
bool errors_wanted_on_stderr(int argc, char** argv) {
  const std::string letters = std::string("+") + option_letters;
  const int saved_opterr = opterr;
  opterr = 0;
  bool wanted = false;
  for (int letter; (letter = getopt(argc, argv, letters.c_str())) != -1;) wanted |= letter == 'd' || letter == 'T';
  opterr = saved_opterr;
  optind = 0;  // glibc: start the next scan afresh
  return wanted;
}

// -T: the settings as they would be served, or 1 when a file or the
// account is wrong.
int check_configuration() {
  const int account = choose_account();
  conf_print(stdout);
  return conf_errors() > 0 || account < 0 ? 1 : 0;
}

void ignore_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void usage(FILE* out) {
  std::fprintf(out, "Usage: %s [options]\n", settings.program_name);
  for (const char* line : usage_lines) std::fputs(line, out);
}

void print_version(FILE* out) {
  std::fprintf(out, "[Quorvid, version %s (compiled for %s) - %s %s]\n", server_version, server_target, __DATE__,
               __TIME__);
}

int get_socktype(int fd) {
  sock_address addr;
  socklen_t length = sizeof addr;
  if (s_getsockname(fd, &addr.sa, &length) < 0) return errno == ENOTSOCK || errno == EINVAL ? 0 : -1;
  length = sizeof addr;
  if (s_getpeername(fd, &addr.sa, &length) == 0) return 2;
  return errno == ENOTCONN ? 1 : -1;
}

namespace {

// The detached child's end of the pipe its starter waits on; -1 when
// nobody waits.
int ready_fd = -1;

// The starter's side: it ends only when the daemon says it serves, or has
// ended, so that a failed start is seen in the shell that started it.
[[noreturn]] void wait_for_daemon(int fd, pid_t child) {
  char byte = 0;
  ssize_t got;
  do got = read(fd, &byte, 1);
  while (got < 0 && errno == EINTR);
  if (got == 1) std::exit(0);
  int status = 0;
  pid_t r;
  do r = waitpid(child, &status, 0);
  while (r < 0 && errno == EINTR);
  // The daemon may have failed after giving up the right to remove it.
  pidfile_remove_if(settings.pid_file, static_cast<long>(child));
  std::exit(r == child && WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

}  // namespace

void daemon_ready() {
  if (ready_fd < 0) return;
  const char byte = 1;
  if (s_write(ready_fd, &byte, 1) < 0) syslog(LOG_WARNING, "telling the starter failed: %m");
  s_close(ready_fd);
  ready_fd = -1;
}

void become_daemon() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
    syslog(LOG_ERR, "pipe() failed: %m");
    std::exit(1);
  }
  const pid_t child = fork();
  if (child < 0) {
    syslog(LOG_ERR, "fork() failed: %m");
    std::exit(1);
  }
  if (child > 0) {
    s_close(pipe_fds[1]);
    wait_for_daemon(pipe_fds[0], child);
  }
  s_close(pipe_fds[0]);
  ready_fd = pipe_fds[1];

  ignore_signal(SIGTTOU);
  ignore_signal(SIGTTIN);
  if (setsid() < 0) syslog(LOG_WARNING, "setsid() failed: %m");
  if (chdir("/") < 0) syslog(LOG_WARNING, "chdir(\"/\") failed: %m");
  umask(0);
  for (int fd = 0; fd <= 2; ++fd) {
    s_close(fd);
    const int null_fd = s_open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      if (dup2(null_fd, fd) < 0) syslog(LOG_WARNING, "dup2(%d, %d) failed: %m", null_fd, fd);
      s_close(null_fd);
    }
  }
}

int raise_fd_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) < 0) {
    syslog(LOG_ERR, "getrlimit() failed: %m");
    return -1;
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) < 0) {
    syslog(LOG_ERR, "setrlimit() failed: %m");
    return -1;
  }
  // An unlimited limit must not read as the failure value.
  return limit.rlim_cur > static_cast<rlim_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit.rlim_cur);
}

namespace {

// Binds and listens; 0, or -1 (logged).
int bind_and_listen(int fd, const sockaddr* addr, socklen_t length) {
  if (bind(fd, addr, length) < 0) {
    syslog(LOG_ERR, "bind(port=%d) failed: %m", settings.port);
    return -1;
  }
  if (listen(fd, settings.backlog) < 0) {
    syslog(LOG_ERR, "listen(backlog=%d) failed: %m", settings.backlog);
    return -1;
  }
  return 0;
}

// One socket for both families: IPv4 clients arrive as IPv4-mapped
// addresses.  -2 when the host has no IPv6, so the IPv4 socket of old is
// made instead; else 0 or -1 (logged).
int open_dual_stack() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -2;
  const int off = 0;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) {
    s_close(fd);
    return -2;
  }
  settings.listen_fd = fd;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &settings.reuse_addr, sizeof settings.reuse_addr);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(settings.port & 0xffff));
  return bind_and_listen(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

}  // namespace

int server_open() {
  if (raise_fd_limit() < 0) return -1;
  if (settings.listen_fd >= 0) return 0;

  // A dual-stack socket listens on the any-address alone.
  if (settings.listen_ipv6 && settings.listen_addr == 0)
    if (const int r = open_dual_stack(); r != -2) return r;

  settings.listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  if (settings.listen_fd < 0) {
    syslog(LOG_ERR, "socket(AF_INET, SOCK_STREAM) failed: %m");
    return -1;
  }
  (void)setsockopt(settings.listen_fd, SOL_SOCKET, SO_REUSEADDR, &settings.reuse_addr, sizeof settings.reuse_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(settings.listen_addr);
  addr.sin_port = htons(static_cast<uint16_t>(settings.port & 0xffff));
  return bind_and_listen(settings.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int server_run() {
  // When running out of descriptors or memory was last said: a server kept
  // at its limit would otherwise log at every connection it manages to take.
  std::optional<std::chrono::steady_clock::time_point> starved_said;
  for (;;) {
    const int fd = s_accept(settings.listen_fd, nullptr, nullptr);
    if (fd >= 0) {
      (void)request_start(fd, 0);
      continue;
    }
    // A connection that failed before it was taken says nothing about the
    // listening socket; Linux reports such errors here.  EOPNOTSUPP is not
    // one of them: it says the socket is not a stream and never will be.
    switch (errno) {
      case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
      case ENONET: case EHOSTUNREACH: case ENETUNREACH:
        continue;
      // Out of descriptors or memory: clients holding connections open
      // must not stop the server.  The connection waits in the backlog
      // while finished requests give their resources back.
      case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: {
        const auto now = std::chrono::steady_clock::now();
        if (!starved_said || now - *starved_said >= starved_quiet) {
          syslog(LOG_WARNING, "accept() failed: %m: pausing");
          starved_said = now;
        }
        std::this_thread::sleep_for(accept_pause);
        continue;
      }
      default:
        syslog(LOG_ERR, "accept() failed: %m");
        return -1;
    }
  }
}

int choose_account() {
  if (settings.uid == -1) {
    if (const char* missing = conf_missing_user()) {
      syslog(LOG_ERR, "user \"%s\" does not exist: not starting", missing);
      return -1;
    }
    if (str2uid(default_user, &settings.uid, &settings.gid) < 0) {
      syslog(LOG_ERR, "user \"%s\" does not exist: not starting as root", default_user);
      return -1;
    }
  }
  // No group yet (a uid with no passwd entry, or one too long to have been
  // read): the entry's if there is one, else nogroup, never root's.
  if (settings.uid != 0 && settings.gid == 0) {
    const int own = group_of_user(static_cast<uid_t>(settings.uid));
    if (own >= 0) {
      settings.gid = own;
    } else if (str2gid(default_group, &settings.gid) < 0) {
      syslog(LOG_ERR, "group \"%s\" does not exist: not starting with group 0", default_group);
      return -1;
    }
  }
  return 0;
}

int drop_privileges() {
  if (choose_account() < 0) return -1;
  const gid_t gid = static_cast<gid_t>(settings.gid);
  const uid_t uid = static_cast<uid_t>(settings.uid);
  const bool was_root = geteuid() == 0;

  // Root's supplementary groups go too: the user's own groups when the
  // user is known, else the target group alone.  A server started as an
  // ordinary user has no root groups, nor the right to change its own.
  if (geteuid() == 0 && (settings.gid != 0 || settings.uid != 0)) {
    passwd entry;
    passwd* found = nullptr;
    char texts[1024];
    s_getpwuid_r(uid, &entry, texts, sizeof texts, &found);
    if (found && settings.uid != 0) {
      if (initgroups(found->pw_name, gid) < 0) {
        syslog(LOG_ERR, "initgroups(\"%s\", %d) failed: %m", found->pw_name, settings.gid);
        return -1;
      }
    } else if (setgroups(1, &gid) < 0) {
      syslog(LOG_ERR, "setgroups(%d) failed: %m", settings.gid);
      return -1;
    }
  }
  if (settings.gid != 0 && setgid(gid) < 0) {
    syslog(LOG_ERR, "setgid(%d) failed: %m", settings.gid);
    return -1;
  }
  if (settings.uid != 0 && setuid(uid) < 0) {
    syslog(LOG_ERR, "setuid(%d) failed: %m", settings.uid);
    return -1;
  }
  // A drop that could be undone is none.
  if (was_root && settings.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    syslog(LOG_ERR, "setuid(%d) left a way back to root: not starting", settings.uid);
    return -1;
  }
  if (was_root && settings.uid != 0 && settings.gid != 0 && (setgid(0) == 0 || setegid(0) == 0)) {
    syslog(LOG_ERR, "setgid(%d) left a way back to group 0: not starting", settings.gid);
    return -1;
  }
  return 0;
}

namespace {

int start_and_serve(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    settings.program_name = s_strdup(slash ? slash + 1 : argv[0]);
  }
  ignore_signal(SIGTTOU);
  // A client that leaves before its reply must not end the server.
  ignore_signal(SIGPIPE);
  openlog(settings.program_name, LOG_PID | LOG_ODELAY, LOG_DAEMON);

  run_options run;
  run.socktype = get_socktype(0);
  if (run.socktype == 1 || run.socktype == 2) settings.listen_fd = 0;

  conf_echo_errors(on_terminal(run.socktype) && (isatty(STDERR_FILENO) || errors_wanted_on_stderr(argc, argv)));
  (void)conf_parse(config_file, 1);
  if (const int status = scan_options(argc, argv, run); status >= 0) return status;
  if (run.check_only) return check_configuration();

  if (settings.debug) print_version(stderr);
  if (run.socktype == -1) {
    syslog(LOG_ERR, "unable to autodetect socket type");
    std::fprintf(stderr, "%s: unable to autodetect socket type\n", settings.program_name);
    return 1;
  }
  if (!settings.debug && getppid() != 1 && !run.init_mode && run.socktype != 2 && settings.listen_fd < 0)
    become_daemon();
  syslog(run.log_started ? LOG_INFO : LOG_DEBUG, "started");
  // The account is settled while few descriptors are open, so that a lookup
  // failing for want of one is found here and not taken for a missing user.
  if (choose_account() < 0) return 1;

  if (request_attr_init() < 0) {
    syslog(LOG_ERR, "pthread_attr_init() failed");
    return 1;
  }

  if (run.socktype != 2) {
    if (!settings.debug && pidfile_wanted(settings.pid_file)) write_pidfile(settings.pid_file);
    if (server_open() < 0) {
      if (settings.debug) std::fprintf(stderr, "%s: failed binding to the TCP/IP socket\n", invoked_as(argc, argv));
      syslog(LOG_DEBUG, "terminating");
      return 1;
    }
  }
  // Forked while the process is still one thread and privileged.
  // One connection per process under inetd's "nowait" needs one helper.
  if (homes_start(run.socktype == 2 ? 1 : 4) < 0 || users_start() < 0 || token_start() < 0 || nat_start() < 0) return 1;
  if (kernel_init() < 0) {
    if (settings.debug) std::fprintf(stderr, "%s: failed opening kernel devices\n", invoked_as(argc, argv));
    syslog(LOG_DEBUG, "terminating");
    return 1;
  }
  if (drop_privileges() < 0) return 1;
  // Without the timer thread no request would ever time out.
  if (timeout_init() < 0) {
    if (settings.debug) std::fprintf(stderr, "%s: failed starting the timeout thread\n", invoked_as(argc, argv));
    syslog(LOG_DEBUG, "terminating");
    return 1;
  }
  request_init();

  if (run.socktype == 2) return request_start(settings.listen_fd, 1);
  pidfile_keep();
  daemon_ready();
  if (settings.debug) std::fprintf(stderr, "entering server main loop\n");
  (void)server_run();
  syslog(LOG_DEBUG, "terminating");
  return 1;
}

}  // namespace

int server_main(int argc, char** argv) {
  const int status = start_and_serve(argc, argv);
  if (status != 0) pidfile_withdraw();
  return status;
}
