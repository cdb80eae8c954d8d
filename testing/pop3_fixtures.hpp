// SPDX-License-Identifier: BSD-2-Clause
// Helpers for the pop3-server suites: starting the server as the super-server
// would (with the time shim preloaded, or as it is), reading its replies,
// MD5 from OpenSSL as the oracle for ids and digests, and (in
// pop3_fixtures::mailbox) a real account with a spool, sessions logged in
// as it, generated mailboxes and exim4 as the delivery agent.
#pragma once

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace pop3_fixtures {

using testing_support::Launched;

inline std::string server_path() { return testing_support::build_path("pop3-server/pop3-server"); }

// Where the preloaded time shim records the server's alarm() and sleep()
// requests.
inline constexpr const char* SHIM_LOG = "/tmp/time-shim.log";

// Replies several suites check, byte for byte.
inline const std::string SHUTDOWN = "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n";
inline const std::string INVALID_USER = "-ERR Invalid command; valid commands:  USER, APOP, QUIT\r\n";
inline const std::string INVALID_PASS = "-ERR Invalid command; valid commands:  PASS,  QUIT\r\n";
inline const std::string INVALID_TRANS =
    "-ERR Invalid command; valid commands:  DELE, LAST, LIST, NOOP, RETR, RSET, STAT, TOP, UIDL  or  QUIT\r\n";

inline std::vector<std::string> shim_env(int alarm_div, int sleep_div,
                                         const std::vector<std::string>& extra = {}) {
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + old;
  std::vector<std::string> env{"LD_PRELOAD=" + testing_support::build_path("pop3-server/libpop3_time_shim.so"),
                               "TIME_SHIM_LOG=" + std::string(SHIM_LOG),
                               "TIME_SHIM_ALARM_DIV=" + std::to_string(alarm_div),
                               "TIME_SHIM_SLEEP_DIV=" + std::to_string(sleep_div), asan};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the server with the options `args` on a fresh loopback connection;
// its alarms last N / alarm_div seconds and its delays N / sleep_div; `env`
// adds variables (TIME_SHIM_NOW=..., TZ=...).
inline testing_support::Launched start_server(const std::vector<std::string>& args = {},
                                              int alarm_div = 1, int sleep_div = 1,
                                              const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{server_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The server runs as the user after a login and must still reach the log.
  testing_support::write_file(SHIM_LOG, "", 0666);
  return testing_support::launch_inetd_style(argv, shim_env(alarm_div, sleep_div, env));
}

// Sends one command line and returns the reply line.
inline std::string command(testing_support::Launched& server, const std::string& line) {
  server.send(line + "\r\n");
  return server.read_line();
}

// Waits, up to `limit`, until a super-server serves POP3 (in the clear or
// implicit TLS) on loopback `port`: true once a probe connection has been
// served to its end.  The probe sends nothing and ends its side at once,
// so its server is over when this returns.
inline bool wait_for_pop3_port(int port = 110, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::shutdown(fd, SHUT_WR) == 0) {
      char buf[512];
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      }
    }
    ::close(fd);
    if (n == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// MD5 of data as 32 lower-case hex digits, from OpenSSL: the id UIDL must
// give a stored text, and the APOP digest of a challenge and secret.
inline std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr), 1);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

// The mailbox suites' account and its spool.
namespace mailbox {

inline constexpr const char* USER = "carol";
inline constexpr const char* PASSWORD = "s3cret word";
inline constexpr uid_t UID = 2001;
inline const std::string SPOOL = std::string("/var/spool/mail/") + USER;
inline const std::string WORK_DIR = std::string("/var/spool/pop/") + USER;
inline const std::string WORK = WORK_DIR + "/work";
inline const std::string HOLD = WORK_DIR + "/hold";

// A faster hash than the default suits suites that log in hundreds of times.
inline void add_user(std::string_view hash_prefix = "$y$") {
  testing_support::Account a;
  a.name = USER;
  a.uid = UID;
  a.gid = UID;
  a.shadow_field = testing_support::make_hash(PASSWORD, hash_prefix);
  testing_support::add_account(a);
}

// The spool as delivery leaves it: owned by the user, mode 0600.
inline void write_spool(const std::string& content) {
  testing_support::write_file(SPOOL, content, 0600);
  if (::chown(SPOOL.c_str(), UID, UID) != 0) throw std::runtime_error("chown spool");
}

inline Launched start(const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{server_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  return testing_support::launch_inetd_style(argv);
}

// Reads the rest of a multi-line reply, the terminating ".\r\n" included.
inline std::string rest_of_reply(Launched& s) {
  std::string text;
  for (;;) {
    std::string line = s.read_line();
    text += line;
    if (line.empty() || line == ".\r\n") return text;
  }
}

// Status line and body of a multi-line reply.
inline std::string multi(Launched& s, const std::string& line) {
  std::string first = command(s, line);
  if (first.rfind("+OK", 0) != 0) return first;
  return first + rest_of_reply(s);
}

// A session logged in as USER; the reply to PASS goes to *opened.
inline Launched login(std::string* opened = nullptr, const std::vector<std::string>& options = {}) {
  Launched s = start(options);
  s.read_line();
  command(s, std::string("USER ") + USER);
  std::string reply = command(s, std::string("PASS ") + PASSWORD);
  if (opened) *opened = reply;
  return s;
}

inline std::string ready_reply(int n) {
  return "+OK " + std::to_string(n) + " messages ready for " + USER + " in " + SPOOL + "\r\n";
}

// The stored form of a RETR reply's text: without the status line, the
// CR LF line ends and the stuffing dots.
inline std::string stored_form(const std::string& sent) {
  std::string out;
  std::size_t at = sent.find("\r\n") + 2;
  while (at < sent.size()) {
    std::size_t end = sent.find("\r\n", at);
    std::string line = sent.substr(at, end - at);
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
    out += line + "\n";
    at = end + 2;
  }
  return out;
}

// A message with a separator, one header and a body of the given lines.
// (Built by appending: gcc 12 misreads long + chains at -O3.)
inline std::string message(const std::string& tag, const std::string& body = "text\n") {
  std::string m = "From ";
  m.append(tag).append("@example.org Mon Dec 21 09:00:00 2026\nSubject: ").append(tag).append("\n\n").append(body);
  return m;
}

// n messages whose bodies make the whole about `bytes` long.
inline std::string generated_spool(int n, std::size_t bytes) {
  std::string spool;
  std::size_t body = bytes / static_cast<std::size_t>(n);
  std::string line(71, 'x');
  line += '\n';
  std::string text;
  while (text.size() < body) text.append(line);
  for (int i = 0; i < n; ++i) {
    std::string tag = "m";
    spool.append(message(tag.append(std::to_string(i)), text));
  }
  return spool;
}

// exim4 from Debian as the delivery agent: local delivery into the mbox
// spool, run in the foreground without a daemon.  Its separator line is
// fixed and it adds no header to a message that has From and Date, so the
// spool gets exactly "From agent@example.org ..." and the text given.
inline constexpr const char* EXIM_SEPARATOR = "From agent@example.org Mon Dec 21 09:00:00 2026\n";
inline constexpr const char* EXIM_CONF = "/tmp/exim/exim.conf";

inline void exim_setup() {
  // scripts/setup leaves another mail transport agent in place rather than
  // replace it with exim4: say so instead of failing at every delivery.
  if (::access("/usr/sbin/exim4", X_OK) != 0)
    ADD_FAILURE() << "this suite delivers through exim4 and /usr/sbin/exim4 is missing: install "
                     "exim4-daemon-light (it replaces the host's mail transport agent)";
  ::mkdir("/tmp/exim", 0755);
  ::mkdir("/tmp/exim/spool", 0755);
  ::mkdir("/tmp/exim/log", 0755);
  testing_support::write_file(EXIM_CONF,
                              "primary_hostname = sandbox\n"
                              "spool_directory = /tmp/exim/spool\n"
                              "log_file_path = /tmp/exim/log/%slog\n"
                              "keep_environment =\n"
                              "exim_user = root\n"
                              "exim_group = root\n"
                              "never_users =\n"
                              "received_header_text =\n"
                              "begin routers\n"
                              "local_user:\n  driver = accept\n  check_local_user\n  transport = mbox\n"
                              "begin transports\n"
                              "mbox:\n  driver = appendfile\n  file = /var/spool/mail/$local_part_data\n"
                              "  message_prefix = \"From agent@example.org Mon Dec 21 09:00:00 2026\\n\"\n"
                              "  message_suffix =\n  mode = 0600\n  group = mail\n"
                              // Wait for a busy spool rather than queue the message for later.
                              "  lock_fcntl_timeout = 60s\n  lock_retries = 60\n  lock_interval = 1s\n"
                              "  current_directory = /\n",
                              0644);
}

// Delivers `text` (headers and body, no separator) to `user` through exim4:
// its lock file and an fcntl lock, as it always takes them.
inline bool exim_deliver(const std::string& user, const std::string& text, const std::string& scratch) {
  testing_support::write_file(scratch, text, 0644);
  return testing_support::run_command(std::string("/usr/sbin/exim4 -C ") + EXIM_CONF +
                                      " -odi -oi -f agent@example.org " + user + " < " + scratch)
             .status == 0;
}

// Messages exim4 has queued instead of delivering.
inline std::string exim_queued() {
  return testing_support::run_command(std::string("/usr/sbin/exim4 -C ") + EXIM_CONF + " -bpc").out;
}

}  // namespace mailbox

}  // namespace pop3_fixtures
