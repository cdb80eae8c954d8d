// SPDX-License-Identifier: BSD-2-Clause
// Real clients logging in through a real super-server: openbsd-inetd serves
// the server on 127.0.0.1:110 as it would be deployed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace std::chrono_literals;

namespace {

// Two messages of 25 and 28 bytes after their separators; the second ends in a lone dot, which has
// to be stuffed on the wire.
const std::string SPOOL =
    "From a@example.org Mon Dec 21 09:00:00 2026\nSubject: one\n\nfirst body\n"
    "From b@example.org Mon Dec 21 09:01:00 2026\nSubject: two\n\nsecond body\n.\n";

// Each test gets its own account, spool and inetd; the clients' printed output is then compared
// with what the server should have said.
class Clients : public ::testing::Test {
protected:
  void SetUp() override {
    // Must come first: the lines below write to /etc and /var/spool/mail.
    SANDBOX_REQUIRED();
    add_group("alice", 2001);
    add_account({.name = "alice", .uid = 2001, .gid = 2001, .passwd_field = "x",
                 .shadow_field = make_hash("secret"), .home = "", .shell = "/bin/sh"});
    // The APOP secret differs from the login password, so a test shows which of the two let alice
    // in.
    write_file("/etc/apop", "alice:tanstaafl\n", 0600);
    write_file("/var/spool/mail/alice", SPOOL, 0600);
    ASSERT_EQ(::chown("/var/spool/mail/alice", 2001, 2001), 0);
    // With nowait, inetd starts one server per connection, the socket as its stdin and stdout.
    write_file("/tmp/inetd.conf",
               "127.0.0.1:110 stream tcp nowait root " + server_path() + " pop3-server\n");
    ASSERT_EQ(run_command("/usr/sbin/inetd /tmp/inetd.conf").status, 0);
    // The probe is a session of its own, over by the time it returns.
    ASSERT_TRUE(wait_for_pop3_port()) << "inetd is not serving port 110";
  }

  // The script finds p already connected and greeted; stderr is merged so that a traceback shows
  // up in the failure message.
  CommandResult python(const std::string& script) {
    write_file("/tmp/client.py", "import poplib\np = poplib.POP3('127.0.0.1', 110, timeout=20)\n" + script);
    return run_command("python3 /tmp/client.py 2>&1");
  }
};

}  // namespace

TEST_F(Clients, PoplibLogsInByPassword) {
  // Listening before the client runs, or the login's line could be missed.
  SyslogCatcher syslog;
  const auto r = python(
      "print(p.user('alice'))\nprint(p.pass_('secret'))\nprint(p.stat())\nprint(p.quit())\n");
  EXPECT_EQ(exit_code(r.status), 0) << r.out;
  // 116 is 28 + 25 + 3 line ends = 56 for the first message and 28 + 28 + 4 = 60 for the second;
  // the stuffed dot is not counted.
  EXPECT_EQ(r.out,
            "b'+OK please send PASS command'\n"
            "b'+OK 2 messages ready for alice in /var/spool/mail/alice'\n"
            // Each message: its 28-byte X-POP3-Rcpt line and its lines with CR LF.
            "(2, 116)\n"
            "b'+OK sandbox POP3 Server (Version 1.006d) shutdown.'\n");
  const auto line = syslog.wait_for("Servicing alice @ 127.0.0.1");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->ident, "pop3-server");
}

TEST_F(Clients, PoplibLogsInByApopAndIsRefusedAWrongSecret) {
  // The first session quits before the second connects, so the refusal cannot come from a mailbox
  // still in use. error_proto carries the reply as bytes, hence the b'...' in the expected text.
  const auto r = python(
      "print(p.apop('alice', 'tanstaafl'))\nprint(p.quit())\n"
      "p = poplib.POP3('127.0.0.1', 110, timeout=20)\n"
      "try:\n  p.apop('alice', 'wrong')\nexcept poplib.error_proto as e:\n  print(e)\n");
  EXPECT_EQ(exit_code(r.status), 0) << r.out;
  EXPECT_EQ(r.out,
            "b'+OK 2 messages ready for alice in /var/spool/mail/alice'\n"
            "b'+OK sandbox POP3 Server (Version 1.006d) shutdown.'\n"
            "b'-ERR invalid usercode or hashcode, please try again'\n");
}

TEST_F(Clients, CurlLogsInAndLists) {
  const auto r = run_command("curl -sS --max-time 20 -u alice:secret pop3://127.0.0.1/ 2>&1");
  EXPECT_EQ(exit_code(r.status), 0) << r.out;
  EXPECT_NE(r.out.find("1 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 "), std::string::npos) << r.out;
  // A message number in the path makes curl retrieve that message; the bare URL above lists them.
  const auto one = run_command("curl -sS --max-time 20 -u alice:secret pop3://127.0.0.1/1 2>&1");
  EXPECT_EQ(exit_code(one.status), 0) << one.out;
  EXPECT_NE(one.out.find("first body\r\n"), std::string::npos) << one.out;
}
