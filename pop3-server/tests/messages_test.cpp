// SPDX-License-Identifier: BSD-2-Clause
// The message commands through the real server, logged in as a real user:
// exact replies, the order of the common answers, the text as sent, ids.
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace pop3_fixtures::mailbox;

namespace {

class Messages : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    add_user();
  }
};

const std::string RCPT = std::string("X-POP3-Rcpt: ") + USER + "@sandbox\r\n";

// Three messages: the first has lines that need stuffing and an empty body
// line, the third no empty line at all.
const std::string M1 = "Subject: one\n\nbody 1\n.\n..two\n\nafter blank\n";
const std::string M2 = "Subject: two\n\nshort\n";
const std::string M3 = "Subject: three\nX: no blank line\n";
const std::string SPOOL_TEXT = "From a\n" + M1 + "From b\n" + M2 + "From c\n" + M3;

long octets(const std::string& stored) {
  long lines = 0;
  for (char ch : stored) lines += ch == '\n';
  return static_cast<long>(RCPT.size() + stored.size()) + lines;
}

TEST_F(Messages, EveryCommandWithItsExactReply) {
  write_spool(SPOOL_TEXT);
  std::string opened;
  Launched s = login(&opened);
  ASSERT_EQ(opened, ready_reply(3));
  long o1 = octets(M1), o2 = octets(M2), o3 = octets(M3);
  auto n = [](long v) { return std::to_string(v); };

  EXPECT_EQ(command(s, "STAT"), "+OK 3 " + n(o1 + o2 + o3) + "\r\n");
  EXPECT_EQ(multi(s, "LIST"), "+OK 3 messages; msg# and size (in octets) for undeleted messages:\r\n1 " + n(o1) +
                                  "\r\n2 " + n(o2) + "\r\n3 " + n(o3) + "\r\n.\r\n");
  EXPECT_EQ(multi(s, "LIST -1"), multi(s, "LIST"));
  EXPECT_EQ(command(s, "LIST 2"), "+OK 2 " + n(o2) + "\r\n");
  EXPECT_EQ(multi(s, "UIDL"), "+OK 3 messages; msg# and id for undeleted messages:\r\n1 " + md5_hex(M1) + "\r\n2 " +
                                  md5_hex(M2) + "\r\n3 " + md5_hex(M3) + "\r\n.\r\n");
  EXPECT_EQ(command(s, "UIDL 3"), "+OK 3 " + md5_hex(M3) + "\r\n");

  for (const char* bad : {"LIST 0", "LIST 4", "UIDL 0", "RETR 0", "RETR 4", "TOP 0 1", "DELE 4", "DELE -1"})
    EXPECT_EQ(command(s, bad), "-ERR invalid message; number out of range\r\n") << bad;

  EXPECT_EQ(multi(s, "RETR 1"), "+OK message 1 (" + n(o1) + " octets):\r\n" + RCPT +
                                    "Subject: one\r\n\r\nbody 1\r\n..\r\n...two\r\n\r\nafter blank\r\n.\r\n");
  EXPECT_EQ(command(s, "LAST"), "+OK 0\r\n");
  EXPECT_EQ(multi(s, "TOP 1 0"), "+OK message 1 (" + n(o1) + " octets):\r\n" + RCPT + "Subject: one\r\n\r\n.\r\n");
  EXPECT_EQ(multi(s, "TOP 1 2"),
            "+OK message 1 (" + n(o1) + " octets):\r\n" + RCPT + "Subject: one\r\n\r\nbody 1\r\n..\r\n.\r\n");
  EXPECT_EQ(multi(s, "TOP 1 4"), "+OK message 1 (" + n(o1) + " octets):\r\n" + RCPT +
                                     "Subject: one\r\n\r\nbody 1\r\n..\r\n...two\r\n\r\n.\r\n");
  EXPECT_EQ(command(s, "LAST"), "+OK 1\r\n");
  EXPECT_EQ(multi(s, "TOP 3 0"), "+OK message 3 (" + n(o3) + " octets):\r\n" + RCPT +
                                     "Subject: three\r\nX: no blank line\r\n.\r\n");
  EXPECT_EQ(command(s, "LAST"), "+OK 3\r\n");

  EXPECT_EQ(command(s, "DELE 2"), "+OK message 2 marked for deletion\r\n");
  EXPECT_EQ(command(s, "DELE 2"), "+OK message 2 marked for deletion\r\n");
  EXPECT_EQ(command(s, "STAT"), "+OK 3 " + n(o1 + o2 + o3) + "\r\n");
  EXPECT_EQ(multi(s, "LIST"), "+OK 3 messages; msg# and size (in octets) for undeleted messages:\r\n1 " + n(o1) +
                                  "\r\n3 " + n(o3) + "\r\n.\r\n");
  EXPECT_EQ(multi(s, "UIDL"), "+OK 3 messages; msg# and id for undeleted messages:\r\n1 " + md5_hex(M1) + "\r\n3 " +
                                  md5_hex(M3) + "\r\n.\r\n");
  for (const char* marked : {"LIST 2", "UIDL 2", "RETR 2", "TOP 2 1"})
    EXPECT_EQ(command(s, marked), "-ERR message 2 has been marked for deletion\r\n") << marked;
  // The range check comes before the mark check.
  EXPECT_EQ(command(s, "RETR 9"), "-ERR invalid message; number out of range\r\n");

  EXPECT_EQ(command(s, "RSET"), ready_reply(3));
  EXPECT_EQ(command(s, "LAST"), "+OK 0\r\n");
  EXPECT_EQ(multi(s, "RETR 2"), "+OK message 2 (" + n(o2) + " octets):\r\n" + RCPT + "Subject: two\r\n\r\nshort\r\n.\r\n");
  EXPECT_EQ(command(s, "DELE 3"), "+OK message 3 marked for deletion\r\n");
  EXPECT_EQ(command(s, "LAST"), "+OK 3\r\n");
  EXPECT_EQ(command(s, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
  EXPECT_EQ(exit_code(s.wait()), 0);
  EXPECT_EQ(read_file(SPOOL), "From a\n" + M1 + "From b\n" + M2);
}

TEST_F(Messages, EmptyMailboxAnswers) {
  std::string opened;
  Launched s = login(&opened);
  ASSERT_EQ(opened, ready_reply(0));
  EXPECT_EQ(command(s, "STAT"), "+OK 0 0\r\n");
  for (const char* c : {"LIST", "LIST 1", "UIDL", "UIDL 0", "RETR 1", "TOP 1 1", "DELE 1", "RSET"})
    EXPECT_EQ(command(s, c), "-ERR no messages in mailbox\r\n") << c;
  EXPECT_EQ(command(s, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
  EXPECT_FALSE(file_exists(SPOOL));
}

// A spool the user may not even look at reads as empty, with a log line.
TEST_F(Messages, SpoolOutOfReachIsEmptyAndLogged) {
  SyslogCatcher syslog;
  write_spool(SPOOL_TEXT);
  ASSERT_EQ(::chmod("/var/spool/mail", 0700), 0);
  std::string opened;
  Launched s = login(&opened);
  EXPECT_EQ(opened, ready_reply(0));
  EXPECT_TRUE(syslog.wait_for("Permission denied on mailbox for " + SPOOL).has_value());
  EXPECT_EQ(command(s, "STAT"), "+OK 0 0\r\n");
  EXPECT_EQ(command(s, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
  EXPECT_EQ(exit_code(s.wait()), 0);
  EXPECT_FALSE(file_exists(WORK));
  EXPECT_EQ(read_file(SPOOL), SPOOL_TEXT);
}

// Long lines go out whole, so LIST's size is what the client receives when
// no line needs a stuffing dot; the last line lacks its newline.
TEST_F(Messages, TextIsSentWholeWithCrLf) {
  std::string huge(5000, 'h');
  std::string m1 = "Subject: long\n\n" + huge + "\n" + std::string(1022, 'a') + "\n" + std::string(1023, 'b') + "\n";
  std::string m2 = "Subject: end\n\nno newline at the end";
  write_spool("From a\n" + m1 + "From b\n" + m2);
  Launched s = login();
  std::string expected1 = RCPT + "Subject: long\r\n\r\n" + huge + "\r\n" + std::string(1022, 'a') + "\r\n" +
                          std::string(1023, 'b') + "\r\n";
  std::string expected2 = RCPT + "Subject: end\r\n\r\nno newline at the end\r\n";
  EXPECT_EQ(multi(s, "RETR 1"), "+OK message 1 (" + std::to_string(expected1.size()) + " octets):\r\n" + expected1 + ".\r\n");
  EXPECT_EQ(multi(s, "RETR 2"), "+OK message 2 (" + std::to_string(expected2.size()) + " octets):\r\n" + expected2 + ".\r\n");
  EXPECT_EQ(multi(s, "TOP 1 1"), "+OK message 1 (" + std::to_string(expected1.size()) + " octets):\r\n" + RCPT +
                                     "Subject: long\r\n\r\n" + huge + "\r\n.\r\n");
  command(s, "QUIT");
}

// An id is the digest of the message's own stored text: equal texts share
// it, and it survives other messages coming and going between sessions.
TEST_F(Messages, IdsAreStable) {
  write_spool("From a\nsame\n" "From b\nother\n" "From c\nsame\n");
  std::string same = md5_hex("same\n");
  {
    Launched s = login();
    EXPECT_EQ(command(s, "UIDL 3"), "+OK 3 " + same + "\r\n");
    EXPECT_EQ(command(s, "UIDL 1"), "+OK 1 " + same + "\r\n");
    command(s, "DELE 1");
    command(s, "QUIT");
  }
  std::string delivered = read_file(SPOOL) + "From d\nnew\n";
  write_spool(delivered);
  Launched s = login();
  EXPECT_EQ(multi(s, "UIDL"), "+OK 3 messages; msg# and id for undeleted messages:\r\n1 " + md5_hex("other\n") +
                                  "\r\n2 " + same + "\r\n3 " + md5_hex("new\n") + "\r\n.\r\n");
  command(s, "QUIT");
}

// A work file that turns out shorter than its table (cut behind the
// session's back) is a read error: the command does not end in "+OK ... ."
// with part of a message or the id of part of one, but ends the session as a
// file I/O error, and the spool keeps every message.
TEST_F(Messages, WorkFileReadErrorEndsTheSession) {
  const std::string big = "Subject: big\n\n" + std::string(300 * 1024, 'b') + "\n";
  const std::string spool = SPOOL_TEXT + "From d\n" + big;
  const std::string abort_io = "-ERR POP3 Server Abnormal Shutdown: File I/O error\r\n";
  for (const char* cmd : {"RETR 4", "TOP 4 3", "UIDL"}) {
    SCOPED_TRACE(cmd);
    write_spool(spool);
    std::string opened;
    Launched s = login(&opened);
    ASSERT_EQ(opened, ready_reply(4));
    ASSERT_EQ(::truncate(WORK.c_str(), static_cast<off_t>(spool.size() - big.size() + 5)), 0);
    s.send(std::string(cmd) + "\r\n");
    std::string out = s.read_all();
    EXPECT_TRUE(out.ends_with(abort_io)) << out.substr(0, 200);
    EXPECT_EQ(out.find("\r\n.\r\n"), std::string::npos);
    EXPECT_EQ(exit_code(s.wait()), 52);
    EXPECT_EQ(read_file(SPOOL), spool);
    EXPECT_FALSE(file_exists(WORK));
  }
}

}  // namespace
