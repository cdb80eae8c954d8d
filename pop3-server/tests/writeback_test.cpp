// SPDX-License-Identifier: BSD-2-Clause
// The end of a session: what the spool holds afterwards when mail arrives,
// when messages are marked, when the spool shrinks, and every byte of an
// awkward spool through a session.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace pop3_fixtures::mailbox;

namespace {

// Runs whole POP3 sessions against a spool file on disk and compares what is left of it byte for
// byte. The spool is written before login, because the messages offered are those found then, and
// it is read back only after the server process has exited, when any rewriting is over. Cases that
// need no rewrite also compare the file's state from just before the session ends with its state
// afterwards.
class WriteBack : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    add_user();
  }
};

// Delivery as a tool that locks with flock does it.
void deliver(const std::string& text) {
  write_file("/tmp/new-mail", text, 0644);
  // The redirection sits inside the quoted command, so the spool is opened and appended to only
  // while flock holds the lock.
  CommandResult r = run_command("flock " + SPOOL + " -c 'cat /tmp/new-mail >> " + SPOOL + "'");
  ASSERT_EQ(r.status, 0);
}

struct stat spool_stat() {
  struct stat st {};
  ::stat(SPOOL.c_str(), &st);
  return st;
}

// Equal bytes alone would not show a rewrite. A replacement file has another inode, and writing in
// place moves the modification time, compared here to the nanosecond.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

TEST_F(WriteBack, SpoolAfterTheSession) {
  const std::string pre = "text before any separator\n";
  const std::string a = message("a"), b = message("b"), c = message("c");
  const std::string fresh = message("new", "delivered during the session\n");
  const std::string other = message("other", "written by another program\n");
  enum Change { NONE, DELIVERY, SHRINK };
  struct Case {
    const char* name;
    std::vector<int> dele;
    Change change;
    // In the shrink case the messages read at login are kept, less the marked one, and the whole
    // replacement file follows as new mail: pre + b + c + other.
    std::string expected;
    bool untouched;  // the spool must not be rewritten at all
    bool quit = true;
  } cases[] = {
      {"nothing marked, nothing new", {}, NONE, pre + a + b + c, true},
      {"nothing marked, new mail", {}, DELIVERY, pre + a + b + c + fresh, true},
      {"marked, nothing new", {2}, NONE, pre + a + c, false},
      {"marked, new mail", {1, 3}, DELIVERY, pre + b + fresh, false},
      {"everything marked", {1, 2, 3}, NONE, pre, false},
      {"spool shrank", {1}, SHRINK, pre + b + c + other, false},
      {"client left without QUIT", {3}, DELIVERY, pre + a + b + fresh, false, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    write_spool(pre + a + b + c);
    std::string opened;
    Launched s = login(&opened);
    // Three, not four: the text ahead of the first separator is no message, yet every expected
    // spool still starts with it.
    ASSERT_EQ(opened, ready_reply(3));
    // Numbers stay as they were at login: {1, 3} marks a and c, since marking 1 does not turn 3
    // into 2.
    for (int n : t.dele) ASSERT_EQ(command(s, "DELE " + std::to_string(n)), "+OK message " + std::to_string(n) + " marked for deletion\r\n");
    if (t.change == DELIVERY) deliver(fresh);
    if (t.change == SHRINK) write_spool(other);
    // Taken after the delivery, so that the appended mail itself does not count as a change made
    // by the server.
    struct stat before = spool_stat();
    if (t.quit) {
      EXPECT_EQ(command(s, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
    } else {
      // Input ends without QUIT: no reply may come, but the mark on message 3 still takes effect.
      s.shutdown_write();
      EXPECT_EQ(s.read_all(), "");
    }
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(read_file(SPOOL), t.expected);
    if (t.untouched) {
      EXPECT_TRUE(same_file_state(before, spool_stat()));
    }
    EXPECT_FALSE(file_exists(WORK));
    EXPECT_FALSE(file_exists(HOLD));
  }
}

TEST_F(WriteBack, EveryByteSurvives) {
  const std::string pre = "preamble line\n\n";
  // Over a megabyte of short lines, every third stuffed: line starts fall
  // on every place of the server's read pieces.
  std::string big = "Subject: big\n\n";
  // Line lengths run from 0 to 96. For i = 0 the line is a lone dot, which unstuffed would end the
  // reply early; i = 3 gives ".ddd".
  for (int i = 0; big.size() < 1200 * 1024; ++i) big += (i % 3 == 0 ? "." : "") + std::string(i % 97, 'a' + i % 26) + "\n";
  std::vector<std::string> texts = {
      big,
      "Subject: long\n\n" + std::string(3500, 'x') + "\n" + std::string(1023, 'y') + "\n" + std::string(8000, 'z') + "\n",
      "Subject: dots\n\n.\n..\n.leading\n",
      "Subject: from\n\n>From the past\nFromage\n From indented\n",
      "Subject: binary\n\n\x01\x7f\xff\r\n\ttab\n",
      "Subject: doomed\n\nmarked\n",
      "Subject: last\n\nno final newline",
  };
  std::string spool = pre;
  for (std::size_t i = 0; i < texts.size(); ++i) spool += "From m" + std::to_string(i) + " Mon Dec 21\n" + texts[i];
  write_spool(spool);

  Launched s = login();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string sent = multi(s, "RETR " + std::to_string(i + 1));
    // The shortest reply the two cuts below can handle is an empty status line and the terminator,
    // "\r\n.\r\n", five bytes.
    ASSERT_GE(sent.size(), 5u);
    sent.erase(0, sent.find("\r\n") + 2);  // the status line
    sent.resize(sent.size() - 3);          // the terminating line
    // The last text has no final newline. Its reply still ends the line, so one is added here,
    // while the spool comparison at the end expects none.
    std::string expected = texts[i].back() == '\n' ? texts[i] : texts[i] + "\n";
    EXPECT_EQ(stored_form(sent), expected) << "message " << i + 1;
  }
  // A mark forces the rewrite; with none the spool would stay untouched and prove nothing. Message
  // 6 is texts[5], so messages on both sides of the gap must be copied.
  EXPECT_EQ(command(s, "DELE 6"), "+OK message 6 marked for deletion\r\n");
  command(s, "QUIT");
  EXPECT_EQ(exit_code(s.wait()), 0);

  std::string kept = pre;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (i != 5) kept += "From m" + std::to_string(i) + " Mon Dec 21\n" + texts[i];
  EXPECT_EQ(read_file(SPOOL), kept);
}

// The spent work file is emptied by the session itself, not left to its
// last close: a descriptor held elsewhere sees it empty once the session
// has ended.
TEST_F(WriteBack, SpentWorkFileIsEmptiedByTheSession) {
  write_spool(generated_spool(20, 200 * 1024));
  std::string opened;
  Launched s = login(&opened);
  ASSERT_EQ(opened, ready_reply(20));
  const int held = ::open(WORK.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  EXPECT_EQ(command(s, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
  EXPECT_EQ(exit_code(s.wait()), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::close(held);
}

// A spool the user may read but not write (root's, mode 0644) is served;
// only a session that must rewrite it fails, and then it leaves it whole.
TEST_F(WriteBack, SpoolTheUserMayOnlyRead) {
  const std::string spool = message("a") + message("b");
  for (bool dele : {false, true}) {
    SCOPED_TRACE(dele ? "a message marked" : "nothing marked");
    write_file(SPOOL, spool, 0644);
    ASSERT_EQ(::chown(SPOOL.c_str(), 0, 0), 0);
    std::string opened;
    Launched s = login(&opened);
    ASSERT_EQ(opened, ready_reply(2));
    EXPECT_EQ(multi(s, "RETR 2").rfind("+OK message 2 ", 0), 0u);
    if (dele) {
      EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
    }
    // The DELE is accepted either way; the failure to write shows only at QUIT, when the mark has
    // to be carried out.
    EXPECT_EQ(command(s, "QUIT"), dele ? "-ERR POP3 Server Abnormal Shutdown: File I/O error\r\n"
                                       : "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
    EXPECT_EQ(exit_code(s.wait()), dele ? 52 : 0);
    // Both passes expect the full spool: after the failed rewrite the marked message is still
    // there.
    EXPECT_EQ(read_file(SPOOL), spool);
    EXPECT_FALSE(file_exists(WORK));
  }
}

}  // namespace
