// SPDX-License-Identifier: BSD-2-Clause
// What the mailbox suites share: a real account with a spool, sessions of
// the real server logged in as it, and generated mailboxes.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support.hpp"

namespace mailbox_fixture {

using testing_support::Launched;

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

inline std::string server_path() { return testing_support::build_path("pop3-server/pop3-server"); }

inline Launched start(const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{server_path()};
  argv.insert(argv.end(), options.begin(), options.end());
  return testing_support::launch_inetd_style(argv);
}

// Sends one command line and returns the first reply line.
inline std::string command(Launched& s, const std::string& line) {
  s.send(line + "\r\n");
  return s.read_line();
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

// The id the server must give a stored text, from OpenSSL.
inline std::string md5_hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), d, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : std::string_view(reinterpret_cast<char*>(d), length)) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace mailbox_fixture
