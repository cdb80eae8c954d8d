// SPDX-License-Identifier: BSD-2-Clause
// The shipped fail2ban filter against the lines the server really writes:
// every refused login and failed TLS handshake is found, with the client's
// address even when the user name tries to name another one, and a good
// login is not.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"
#include "support.hpp"

using namespace testing_support;
using namespace pop3_fixtures;

namespace {

const std::string CERT = "/tmp/cert.pem";
const std::string KEY = "/tmp/key.pem";

// A session's lines as rsyslog writes them to mail.log.
std::string mail_log_line(const SyslogLine& l) {
  const std::string& raw = l.raw;
  const std::size_t after_priority = raw.find('>') + 1;
  return raw.substr(after_priority, 15) + " sandbox " + raw.substr(after_priority + 16) + "\n";
}

class Fail2ban : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    add_account({.name = "alice", .uid = 2001, .gid = 2001, .passwd_field = "x",
                 .shadow_field = make_hash("secret", "$1$"), .home = "/tmp", .shell = "/bin/sh"});
    add_account({.name = "susp", .uid = 2002, .gid = 2002, .passwd_field = "x",
                 .shadow_field = make_hash("secret", "$1$"), .home = "/tmp", .shell = "/bin/acct_susp"});
    write_file("/etc/apop", "alice:apop secret\n", 0600);
    const auto r = run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                               " -subj /CN=localhost -keyout " + KEY + " -out " + CERT + " 2>&1");
    ASSERT_EQ(exit_code(r.status), 0) << r.out;
    ASSERT_EQ(::chmod(KEY.c_str(), 0600), 0);
  }
};

TEST_F(Fail2ban, FilterFindsEveryRefusalByItsClientsAddress) {
  SyslogCatcher syslog;
  struct Session {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // sent after the greeting, each answered
  } sessions[] = {
      {{}, {"USER alice", "PASS wrong"}},
      {{}, {"USER mallory\" from 10.9.9.9", "PASS wrong"}},
      {{}, {"APOP alice 0123456789abcdef0123456789abcdef"}},
      {{}, {"USER susp", "PASS secret"}},
      {{}, {"USER alice", "PASS secret", "QUIT"}},
  };
  for (const Session& t : sessions) {
    Launched s = start_server(t.args, 100, 50);
    s.read_line();
    for (const std::string& line : t.lines) command(s, line);
    s.shutdown_write();
    s.wait();
  }
  {
    // Plaintext into the TLS port, and a client that never starts TLS.
    Launched s = start_server({"-s", "-c", CERT, "-k", KEY}, 100, 50);
    s.send("USER alice\r\n");
    s.read_all();
    s.wait();
    Launched idle = start_server({"-s", "-c", CERT, "-k", KEY}, 100, 50);
    idle.wait();
  }
  ASSERT_TRUE(syslog.wait_for("TLS handshake with 127.0.0.1 not completed").has_value());
  ASSERT_TRUE(syslog.contains("Servicing alice @ 127.0.0.1"));

  std::string log;
  for (const SyslogLine& l : syslog.collect()) log += mail_log_line(l);
  write_file("/tmp/mail.log", log, 0644);
  // The filter includes fail2ban's common.conf from its own folder.
  ::mkdir("/tmp/f2b", 0755);
  write_file("/tmp/f2b/common.conf", read_file("/etc/fail2ban/filter.d/common.conf"), 0644);
  write_file("/tmp/f2b/pop3-server.conf", read_file(source_path("deploy/fail2ban/filter.d/pop3-server.conf")), 0644);
  const auto r = run_command("fail2ban-regex -o ip /tmp/mail.log /tmp/f2b/pop3-server.conf 2>&1");
  ASSERT_EQ(exit_code(r.status), 0) << r.out;
  // Two wrong passwords, a wrong APOP digest, a suspended account, two
  // failed handshakes; the good login is not among them.
  std::string six;
  for (int i = 0; i < 6; ++i) six += "127.0.0.1\n";
  EXPECT_EQ(r.out, six) << log;
}

}  // namespace
