// SPDX-License-Identifier: BSD-2-Clause
// Real clients against the server as the super-server runs it: openbsd-inetd
// on port 110 with its own configuration, then fetchmail and Python's poplib.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace pop3_fixtures::mailbox;

namespace {

// Probes with a real TCP connect to loopback, so true means that something accepts on port 110.
// SetUp polls it, and the descriptor is closed on both outcomes so that repeated probes do not
// pile up.
bool port_open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(110);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class MailClients : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    add_user();
    // With "nowait" inetd starts one server process for each connection. The service name stands
    // for port 110, and the last field is the server's argv[0].
    write_file("/tmp/inetd.conf", "pop3 stream tcp nowait root " + server_path() + " pop3-server\n", 0644);
    inetd_ = ::fork();
    ASSERT_GE(inetd_, 0);
    // -i keeps inetd from daemonizing, so the forked pid stays the one that TearDown signals. If
    // exec fails, _exit leaves without running the test program's exit handlers in the child.
    if (inetd_ == 0) {
      ::execl("/usr/sbin/inetd", "inetd", "-i", "/tmp/inetd.conf", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 500 probes 10 ms apart give inetd about five seconds; a failed exec shows up as this
    // running out.
    for (int i = 0; i < 500 && !port_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(port_open()) << "inetd is not listening on port 110";
  }
  // Also runs when an assertion in SetUp fails, hence the guard: kill with the initial -1 would
  // signal every process it may reach. Waiting for the exit frees port 110 for the next test's
  // inetd.
  void TearDown() override {
    if (inetd_ > 0) {
      ::kill(inetd_, SIGTERM);
      ::waitpid(inetd_, nullptr, 0);
    }
  }
  pid_t inetd_ = -1;
};

const std::string M1 = "Subject: first\nFrom: a@example.org\n\nhello\n.dot line\n";
const std::string M2 = "Subject: second\n\nworld\n";
const std::string SPOOL_TEXT = "From a@example.org Mon Dec 21 09:00:00 2026\n" + M1 +
                               "From b@example.org Mon Dec 21 09:01:00 2026\n" + M2;

TEST_F(MailClients, FetchmailDownloadsAndDeletes) {
  write_spool(SPOOL_TEXT);
  // Mode 0600 because fetchmail refuses a control file that others can read. "no keep" has it
  // delete what it fetched, and the mda appends each message to one file.
  write_file("/tmp/fetchmailrc",
             "set invisible\n"
             "poll 127.0.0.1 protocol pop3 port 110\n"
             "  user \"" + std::string(USER) + "\" password \"" + PASSWORD + "\"\n"
             "  no keep sslproto '' mda \"cat >> /tmp/fetched\"\n",
             0600);
  CommandResult r = run_command(
      "HOME=/tmp fetchmail --nosyslog --nodetach -f /tmp/fetchmailrc --idfile /tmp/fetchids 2>&1");
  EXPECT_EQ(exit_code(r.status), 0) << r.out;
  // Searched piecewise because fetchmail adds header lines of its own. The line ".dot line" must
  // arrive with its single dot.
  std::string fetched = read_file("/tmp/fetched");
  for (const std::string& part : {std::string("Subject: first"), std::string("hello\n.dot line\n"),
                                  std::string("Subject: second"), std::string("world\n")})
    EXPECT_NE(fetched.find(part), std::string::npos) << part << " missing from:\n" << fetched;
  EXPECT_EQ(read_file(SPOOL), "");
  EXPECT_FALSE(file_exists(WORK));
}

// The script prints only at the end, so an exception leaves a traceback and a nonzero exit status
// instead of a partial transcript.
TEST_F(MailClients, PoplibWalksEveryCommand) {
  write_spool(SPOOL_TEXT);
  write_file("/tmp/walk.py", R"(import poplib, sys
p = poplib.POP3("127.0.0.1", 110, timeout=20)
out = []
def say(*items):
    out.append(" | ".join(x.decode("latin-1") if isinstance(x, bytes) else repr(x) for x in items))
p.user(sys.argv[1]); p.pass_(sys.argv[2])
say(p.stat())
r = p.list(); say(r[0], *r[1])
say(p.list(1))
r = p.uidl(); say(r[0], *r[1])
say(p.uidl(2))
r = p.retr(1); say(r[0], *r[1], r[2])
r = p.top(2, 0); say(r[0], *r[1])
say(p.noop())
say(p.dele(2))
r = p.list(); say(r[0], *r[1])
say(p.rset())
say(p.dele(1))
say(p.quit())
print("\n".join(out))
)", 0644);
  CommandResult r = run_command(std::string("python3 /tmp/walk.py ") + USER + " '" + PASSWORD + "' 2>&1");
  ASSERT_EQ(exit_code(r.status), 0) << r.out;
  // The X-POP3-Rcpt line has 26 characters plus CR LF, and each stored newline counts one more for
  // its CR: 28 + 52 + 5 = 85 and 28 + 23 + 3 = 54, so STAT gives 139.
  long o1 = 26 + 2 + static_cast<long>(M1.size()) + 5, o2 = 26 + 2 + static_cast<long>(M2.size()) + 3;
  std::string size1 = std::to_string(o1), size2 = std::to_string(o2);
  std::string rcpt = std::string("X-POP3-Rcpt: ") + USER + "@sandbox";
  // poplib's own octet count for RETR also comes to 85, since it leaves out the stuffing dot it
  // removes.
  EXPECT_EQ(r.out,
            "(2, " + std::to_string(o1 + o2) + ")\n"
            "+OK 2 messages; msg# and size (in octets) for undeleted messages: | 1 " + size1 + " | 2 " + size2 + "\n"
            "+OK 1 " + size1 + "\n"
            "+OK 2 messages; msg# and id for undeleted messages: | 1 " + md5_hex(M1) + " | 2 " + md5_hex(M2) + "\n"
            "+OK 2 " + md5_hex(M2) + "\n"
            "+OK message 1 (" + size1 + " octets): | " + rcpt +
            " | Subject: first | From: a@example.org |  | hello | .dot line | " + size1 + "\n"
            "+OK message 2 (" + size2 + " octets): | " + rcpt + " | Subject: second | \n"
            "+OK\n"
            "+OK message 2 marked for deletion\n"
            "+OK 2 messages; msg# and size (in octets) for undeleted messages: | 1 " + size1 + "\n"
            "+OK 2 messages ready for " + USER + " in " + SPOOL + "\n"
            "+OK message 1 marked for deletion\n"
            "+OK sandbox POP3 Server (Version 1.006d) shutdown.\n");
  // RSET took back the mark on message 2, so QUIT removes only message 1.
  EXPECT_EQ(read_file(SPOOL), "From b@example.org Mon Dec 21 09:01:00 2026\n" + M2);
}

}  // namespace
