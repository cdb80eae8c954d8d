// Start-up, the two logs, the signal handlers and the abnormal shutdown.
#include "client_io.hpp"
#include "mailbox.hpp"
#include "session.hpp"
#include "tls.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

int debug_mode = 0;
int nice_incr = 0;
int listen_port = 110;
int inetd_mode = 1;
FILE* debug_log = nullptr;
int svr_pid = 0;

namespace {

constexpr const char* DEBUG_LOG_PATH = "/var/log/pop3.log";

// Placeholders when the host name or the peer cannot be had.
constexpr const char* UNKNOWN_HOST = "localhost";
constexpr const char* UNKNOWN_ADDR = "0.0.0.0";

constexpr const char* abort_texts[] = {
    "Complete confusion!",
    "File I/O error",
    "Lost connection to client",
    "Timeout waiting for command from client",
    "Out of memory!",
    "Fatal program error!",
    "Received pipe failure signal!",
    "Folder already being read",
};

[[noreturn]] void usage(const char* name) {
  std::fprintf(stderr,
               "Usage: %s [options]\n"
               "  -h       Help - this message\n"
               "  -d       Debug logging mode\n"
               "  -i       Inetd mode (default)\n"
               "  -b       Background daemon mode\n"
               "  -p port  Listening port number\n"
               "  -n nval  Children to run 'niced'\n"
               "  -c file  TLS certificate chain (PEM); offers STLS\n"
               "  -k file  TLS private key (PEM); default: the -c file\n"
               "  -s       Implicit TLS: handshake before the greeting (pop3s)\n"
               "  -r       Refuse USER, PASS and AUTH PLAIN until TLS is active\n",
               name);
  std::exit(1);
}

void close_debug_log() {
  if (debug_log) {
    std::fclose(debug_log);
    debug_log = nullptr;
  }
}

// The first signal caught, 0 for none.  Handlers only set it; the session
// acts on it where it waits for the client and around the write-back, so
// that no handler re-enters malloc, stdio or syslog.
volatile std::sig_atomic_t caught_signal = 0;
// Set while a caught signal is acted on: the shutdown must not start again
// from one of the waits or write-backs it goes through itself.
volatile std::sig_atomic_t acting = 0;

constexpr const char* FAULT_REPLY = "-ERR POP3 Server Abnormal Shutdown: Fatal program error!\r\n";

bool is_fault(int sig) { return sig == SIGBUS || sig == SIGSEGV || sig == SIGILL || sig == SIGABRT; }

// A fault of the process's own making (the kernel's report of a bad access,
// or abort()) cannot wait for a flag: the faulting code would run again, and
// the heap may be broken.  It ends here with only async-signal-safe calls;
// the work files it leaves are put back by the next login.
[[noreturn]] void own_fault(int sig) {
  if (is_fault(sig)) {
    if (!tls_engaged()) {
      const std::size_t length = std::strlen(FAULT_REPLY);
      if (::send(STDOUT_FILENO, FAULT_REPLY, length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == ENOTSOCK)
        (void)!::write(STDOUT_FILENO, FAULT_REPLY, length);
    }
    ::_exit(ABORT_FAULT);
  }
  ::_exit(0);
}

void on_signal(int sig, siginfo_t* info, void*) {
  const bool synchronous = sig == SIGBUS || sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
                           sig == SIGSYS;
  if ((synchronous && info->si_code > 0) || (sig == SIGABRT && info->si_code == SI_TKILL && info->si_pid == getpid()))
    own_fault(sig);
  if (caught_signal == 0) caught_signal = sig;
}

void catch_signal(int sig) {
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  // No SA_RESTART: a wait for the client must return to act on the flag.
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  // Refusals for numbers that cannot be caught are expected.
  (void)sigaction(sig, &action, nullptr);
}

// What the handlers of old did at once: the write-back and the shutdown.
[[noreturn]] void end_for_signal(int sig) {
  switch (sig) {
    case SIGALRM:
      mbox_close();
      svr_abort(ABORT_TIMEOUT);
    case SIGHUP:
    case SIGURG:
    case SIGTERM:
      mbox_close();
      svr_abort(ABORT_LOST_CLIENT);
    case SIGPIPE:
      mbox_close();
      svr_abort(ABORT_PIPE);
    default:
      if (is_fault(sig)) {
        mbox_close();
        svr_abort(ABORT_FAULT);
      }
      debug_printf(true, "Caught misc signal %d\n", sig);
      close_debug_log();
      syslog(LOG_MAIL | LOG_INFO, "ERROR - Caught unhandled signal: %d", sig);
      mbox_close();
      std::exit(0);
  }
}

// Writes the whole text to the client without ever blocking: the shutdown
// reply is attempted, but a client that stopped reading cannot hold the
// process.
void send_nowait(const char* text, std::size_t length) {
  if (tls_engaged()) {
    tls_send_nowait(text, length);
    return;
  }
  while (length > 0) {
    ssize_t n = ::send(STDOUT_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(STDOUT_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void debug_printf(bool flush, const char* format, ...) {
  if (!debug_log) return;
  std::fprintf(debug_log, "[%d] ", svr_pid);
  va_list args;
  va_start(args, format);
  std::vfprintf(debug_log, format, args);
  va_end(args);
  if (flush) std::fflush(debug_log);
}

void scan_args(int argc, char** argv) {
  bool background = false;
  bool inetd = false;
  int option;
  while ((option = getopt(argc, argv, "p:n:dibhc:k:sr")) != -1) {
    switch (option) {
      case 'd': debug_mode = 1; break;
      case 'i': inetd_mode = 1; inetd = true; break;
      case 'b': inetd_mode = 0; background = true; break;
      case 'p': listen_port = std::atoi(optarg); break;
      case 'n': nice_incr = std::atoi(optarg); break;
      case 'c': tls_cert_file = optarg; break;
      case 'k': tls_key_file = optarg; break;
      case 's': tls_implicit = 1; break;
      case 'r': tls_required = 1; break;
      default: usage(argv[0]);
    }
  }
  if (background && inetd) {
    std::fputs("Options b and i are mutually exclusive.\n", stderr);
    std::fputs("  Use '-h' for help.\n", stderr);
    std::exit(1);
  }
  if (!tls_cert_file && (tls_key_file || tls_implicit || tls_required)) {
    std::fputs("Options k, s and r need a certificate (-c).\n", stderr);
    std::fputs("  Use '-h' for help.\n", stderr);
    std::exit(1);
  }
}

void svr_init() {
  umask(077);

  if (debug_mode) {
    svr_pid = static_cast<int>(getpid());
    debug_log = std::fopen(DEBUG_LOG_PATH, "a+");
    debug_printf(true, "POP3 server startup; version %s (%s)\n", SVR_VERSION, SVR_RELEASE);
  }

  char host[64];
  if (gethostname(host, sizeof host) != 0) std::strcpy(host, UNKNOWN_HOST);
  host[sizeof host - 1] = '\0';
  const std::size_t length = std::strlen(host);
  sess.svr_host = static_cast<char*>(std::malloc(length + 1));
  if (!sess.svr_host) svr_abort(ABORT_NO_MEMORY);
  std::memcpy(sess.svr_host, host, length + 1);

  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  const char* addr = UNKNOWN_ADDR;
  if (getpeername(STDIN_FILENO, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
      peer.sin_family == AF_INET) {
    addr = inet_ntoa(peer.sin_addr);
    // Replies are collected and written in whole pieces already; a small
    // final piece must not wait for the client's acknowledgement.
    const int on = 1;
    (void)setsockopt(STDOUT_FILENO, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  std::snprintf(sess.cli_addr.data(), sess.cli_addr.size(), "%s", addr);

  set_signals();
  conn_open_input();
}

void set_signals() {
  for (int sig = 1; sig < 64; ++sig) catch_signal(sig);
}

bool signal_waiting() { return caught_signal != 0 && acting == 0; }

void act_on_signal() {
  if (!signal_waiting()) return;
  acting = 1;
  end_for_signal(caught_signal);
}

char* svr_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local) ||
      std::strftime(sess.svr_stamp.data(), sess.svr_stamp.size(), "<%a %b %d %H:%M:%S %Y>", &local) == 0)
    sess.svr_stamp[0] = '\0';
  return sess.svr_stamp.data();
}

const char* abort_text(int code) {
  if (code < ABORT_CONFUSED || code > ABORT_FOLDER_BUSY) return abort_texts[0];
  return abort_texts[code - ABORT_CONFUSED];
}

void svr_abort(int code) {
  // The shutdown is final: no handler may start another pass over the mailbox.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  const char* text = abort_text(code);
  char reply[128];
  const int length =
      std::snprintf(reply, sizeof reply, "-ERR POP3 Server Abnormal Shutdown: %s\r\n", text);
  svr_drain_output(send_nowait);
  send_nowait(reply, static_cast<std::size_t>(length));
  debug_printf(false, "-ERR POP3 Server Abnormal Shutdown: %s\r\n", text);
  close_debug_log();
  std::exit(code);
}
