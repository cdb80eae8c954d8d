// SPDX-License-Identifier: BSD-2-Clause
// Start-up (host, peer, signals, the time stamp) and the abnormal shutdown.
#include "startup.hpp"

#include "client_io.hpp"
#include "debug_log.hpp"
#include "session.hpp"
#include "signals.hpp"
#include "tls.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

int nice_incr = 0;
bool debug_mode = false;

namespace {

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

void svr_init() {
  umask(077);

  if (debug_mode) {
    debug_open();
    debug_printf(true, "POP3 server startup; version %s (%s)\n", SVR_VERSION, SVR_RELEASE);
  }

  char host[64];
  if (gethostname(host, sizeof host) != 0) std::strcpy(host, UNKNOWN_HOST);
  host[sizeof host - 1] = '\0';
  const std::size_t length = std::strlen(host);
  sess.svr_host = static_cast<char*>(std::malloc(length + 1));
  if (!sess.svr_host) svr_abort(ABORT_NO_MEMORY);
  std::memcpy(sess.svr_host, host, length + 1);

  // A dual-stack or IPv6 socket gives an IPv6 peer: an IPv4 client on it
  // (::ffff:a.b.c.d) is named by its dotted quad, as on an IPv4 socket.
  sockaddr_in6 peer{};
  socklen_t peer_length = sizeof peer;
  const char* addr = UNKNOWN_ADDR;
  char text[INET6_ADDRSTRLEN];
  if (getpeername(STDIN_FILENO, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
      (peer.sin6_family == AF_INET || peer.sin6_family == AF_INET6)) {
    if (peer.sin6_family == AF_INET)
      addr = inet_ntoa(reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
    else if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr))
      addr = inet_ntop(AF_INET, peer.sin6_addr.s6_addr + 12, text, sizeof text);
    else
      addr = inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
    if (!addr) addr = UNKNOWN_ADDR;
    // Replies are collected and written in whole pieces already; a small
    // final piece must not wait for the client's acknowledgement.
    const int on = 1;
    (void)setsockopt(STDOUT_FILENO, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  std::snprintf(sess.cli_addr.data(), sess.cli_addr.size(), "%s", addr);

  set_signals();
  conn_open_input();
}

char* svr_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char date[64];
  if (!localtime_r(&now, &local) || std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &local) == 0)
    date[0] = '\0';
  // The date alone repeats within a second, and a captured APOP answer
  // would log in on the other connection: the pid and a random part make
  // each greeting's challenge its own, the host name each host's.  No "@":
  // clients (curl) take a stamp with one for an APOP offer and then try
  // nothing else.
  std::uint32_t nonce = 0;
  if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce)) {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    nonce = static_cast<std::uint32_t>(ts.tv_nsec) ^ static_cast<std::uint32_t>(ts.tv_sec);
  }
  std::snprintf(sess.svr_stamp.data(), sess.svr_stamp.size(), "<%s %d.%08x.%.64s>", date, static_cast<int>(getpid()),
                nonce, sess.svr_host ? sess.svr_host : UNKNOWN_HOST);
  return sess.svr_stamp.data();
}

const char* abort_text(abort_code code) {
  if (code < ABORT_CONFUSED || code > ABORT_FOLDER_BUSY) return abort_texts[0];
  return abort_texts[code - ABORT_CONFUSED];
}

void svr_abort(abort_code code) {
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
  debug_close();
  std::exit(code);
}
