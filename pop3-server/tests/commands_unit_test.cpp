// SPDX-License-Identifier: BSD-2-Clause
// The TRANSACTION state's commands on a small fixture work file, without
// root or the sandbox: the table comes from mbox_scan, the replies from the
// real dispatch, the multi-line text from the real output queue, caught on
// a socket in place of the client.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "client_io.hpp"
#include "commands.hpp"
#include "mailbox.hpp"
#include "pop3_fixtures.hpp"
#include "session.hpp"
#include "support.hpp"

namespace {

using pop3_fixtures::md5_hex;

// Each text must end in a newline, which as_sent relies on. The second has a line starting with a
// dot, so that RETR has something to stuff.
const std::vector<std::string> MESSAGES = {
    "Subject: one\n\nfirst body\n",
    "Subject: two\n\n.starts with a dot\nand a line\n",
    "Subject: three\n\nthird\n",
};

std::string separator(int i) { return "From s" + std::to_string(i) + "@example.org Mon Dec 21 09:00:00 2026\n"; }

// The client's view of a message: every line with CR LF, dot-stuffed.
std::string as_sent(const std::string& text) {
  std::string out = "X-POP3-Rcpt: u@h\r\n";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    // Stuffing applies only at a line's start: ".starts with a dot" is expected as "..starts with
    // a dot".
    if (text[at] == '.') out += '.';
    out += text.substr(at, nl - at) + "\r\n";
    // Steps past the newline to the next line's start. A text without a final newline would give
    // npos here, wrap at to 0 and never end the loop.
    at = nl + 1;
  }
  return out;
}


class Commands : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = testing_support::scratch_dir("pop3-commands");
    ASSERT_FALSE(dir_.empty());
    std::string spool;
    for (std::size_t i = 0; i < MESSAGES.size(); ++i) spool += separator(static_cast<int>(i)) + MESSAGES[i];
    const std::string spool_path = dir_ + "/spool";
    const std::string work_path = dir_ + "/work";
    FILE* f = std::fopen(spool_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(spool.data(), 1, spool.size(), f), spool.size());
    std::fclose(f);

    std::snprintf(sess.cli_user.data(), sess.cli_user.size(), "u");
    sess.svr_host = strdup("h");
    sess.mbox_path = strdup(spool_path.c_str());
    const int spool_fd = ::open(spool_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int work_fd = ::open(work_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(spool_fd, 0);
    ASSERT_GE(work_fd, 0);
    ASSERT_EQ(mbox_scan(spool_fd, work_fd), static_cast<int>(MESSAGES.size()));
    ::close(spool_fd);
    ::close(work_fd);
    sess.work_file = std::fopen(work_path.c_str(), "re");
    ASSERT_NE(sess.work_file, nullptr);
    sess.last_accessed = -1;
    sess.uids_ready = 0;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_), 0);
  }

  void TearDown() override {
    for (int i = 0; i < sess.msg_count; ++i) {
      std::free(sess.msg_table[i].uid);
      std::free(sess.msg_table[i].rcpt_line);
    }
    std::free(sess.msg_table);
    sess.msg_table = nullptr;
    sess.msg_count = -1;
    if (sess.work_file) std::fclose(sess.work_file);
    sess.work_file = nullptr;
    std::free(sess.mbox_path);
    sess.mbox_path = nullptr;
    std::free(sess.svr_host);
    sess.svr_host = nullptr;
    for (int fd : client_)
      if (fd >= 0) ::close(fd);
    EXPECT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
  }

  // Runs one command line through the state's dispatch: everything the
  // client receives for it, the queued lines and then the reply in svr_buf.
  std::string run(const std::string& line) {
    // clean_line and the dispatch take a mutable buffer, so the command is copied out of the
    // string.
    std::array<char, 256> text{};
    std::snprintf(text.data(), text.size(), "%s", line.c_str());
    clean_line(text.data());
    // Text still buffered in stdout, such as the test runner's own, would otherwise be written
    // into the socket and be taken for part of the reply.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(client_[0], STDOUT_FILENO);
    // Refused and unknown commands must leave the session in the TRANSACTION state too.
    EXPECT_EQ(cmd_trans_state(ST_TRANS, text.data()), ST_TRANS) << line;
    // Pushes the queued lines into the socket while standard output still points there; after the
    // restore they would go to the test's own output.
    EXPECT_TRUE(svr_flush());
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(client_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
    // The dispatch leaves the last reply line in svr_buf unsent, so it is appended after what came
    // through the socket. For LIST without a number that is the end of the listing.
    return got + sess.svr_buf.data();
  }

  std::string dir_;
  int client_[2] = {-1, -1};
};

// The size LIST gives: the lines with CR LF, before dot-stuffing.
long octets(int i) {
  const std::string& text = MESSAGES[static_cast<std::size_t>(i)];
  long lines = 0;
  for (char ch : text) lines += ch == '\n';
  // Each newline adds one byte for its CR. Message 1 (the second) has 18 bytes of X-POP3-Rcpt
  // line, 44 of text and 4 newlines, so 66; the dot that stuffing adds is not counted.
  return static_cast<long>(std::strlen("X-POP3-Rcpt: u@h\r\n") + text.size()) + lines;
}

TEST_F(Commands, StatListUidlRetrTopDeleAndRsetAnswerFromTheWorkFile) {
  // 46 + 66 + 43 = 155 octets for the three messages.
  const long total = octets(0) + octets(1) + octets(2);
  struct Case {
    std::string line;
    std::string reply;
  };
  // The order matters, as all cases share one session: DELE 1 makes RETR 1 fail and drops message
  // 1 from UIDL's list, where the others keep their numbers 2 and 3, and RSET brings it back for
  // LIST 1. TOP 1 0 expects the header and its blank line but no body line.
  const std::vector<Case> cases = {
      {"STAT", "+OK 3 " + std::to_string(total) + "\r\n"},
      {"LIST", "+OK 3 messages; msg# and size (in octets) for undeleted messages:\r\n1 " + std::to_string(octets(0)) +
                   "\r\n2 " + std::to_string(octets(1)) + "\r\n3 " + std::to_string(octets(2)) + "\r\n.\r\n"},
      {"LIST 2", "+OK 2 " + std::to_string(octets(1)) + "\r\n"},
      {"LIST 4", "-ERR invalid message; number out of range\r\n"},
      {"UIDL 3", "+OK 3 " + md5_hex(MESSAGES[2]) + "\r\n"},
      {"RETR 2", "+OK message 2 (" + std::to_string(octets(1)) + " octets):\r\n" + as_sent(MESSAGES[1]) + ".\r\n"},
      {"TOP 1 0", "+OK message 1 (" + std::to_string(octets(0)) + " octets):\r\nX-POP3-Rcpt: u@h\r\nSubject: one\r\n\r\n.\r\n"},
      {"LAST", "+OK 1\r\n"},
      {"RETR", "-ERR message number required (e.g.  RETR 1)\r\n"},
      {"DELE 1", "+OK message 1 marked for deletion\r\n"},
      {"RETR 1", "-ERR message 1 has been marked for deletion\r\n"},
      {"UIDL", "+OK 3 messages; msg# and id for undeleted messages:\r\n2 " + md5_hex(MESSAGES[1]) + "\r\n3 " +
                   md5_hex(MESSAGES[2]) + "\r\n.\r\n"},
      {"RSET", "+OK 3 messages ready for u in " + dir_ + "/spool\r\n"},
      {"LIST 1", "+OK 1 " + std::to_string(octets(0)) + "\r\n"},
      {"LAST", "+OK 0\r\n"},
      {"XTND", "-ERR Invalid command; valid commands:  DELE, LAST, LIST, NOOP, RETR, RSET, STAT, TOP, UIDL  or  QUIT\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
}

// A message the table places where the work file cannot have it ends the
// session as a file error; it is not sent as an empty message.
TEST_F(Commands, ImpossibleOffsetEndsTheSessionAsAFileError) {
  // The write-back then finds no spool, and ends without touching anything.
  std::free(sess.mbox_path);
  sess.mbox_path = strdup((dir_ + "/gone/spool").c_str());
  sess.msg_table[1].offset = -1;
  EXPECT_EXIT(run("RETR 2"), ::testing::ExitedWithCode(52), "");
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(client_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "+OK message 2 (" + std::to_string(octets(1)) +
                     " octets):\r\n-ERR POP3 Server Abnormal Shutdown: File I/O error\r\n");
}

}  // namespace
