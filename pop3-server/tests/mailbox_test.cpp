// SPDX-License-Identifier: BSD-2-Clause
// The work file and the message table, driven in-process: indexing, sizes,
// table growth, paths, and the replies of opening a mailbox.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "mailbox.hpp"
#include "messages.hpp"
#include "pop3_fixtures.hpp"
#include "session.hpp"
#include "support.hpp"

using namespace testing_support;

namespace {

const std::string SPOOL = "/var/spool/mail/u";
const std::string WORK = "/var/spool/pop/u/work";

class Mailbox : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    std::snprintf(sess.cli_user.data(), sess.cli_user.size(), "u");
    sess.svr_host = strdup("h");
  }
  void TearDown() override {
    mbox_close();
    std::free(sess.svr_host);
    sess.svr_host = nullptr;
  }
  std::string open_reply(const std::string& path, int* state = nullptr) {
    int s = mbox_open(path.c_str());
    if (state) *state = s;
    return sess.svr_buf.data();
  }
};

std::string ready(int n, const std::string& path = SPOOL) {
  return "+OK " + std::to_string(n) + " messages ready for u in " + path + "\r\n";
}

struct Expected {
  std::string text;  // the message's stored lines
  long octets;
};

struct IndexCase {
  const char* name;
  std::string spool;
  std::vector<Expected> messages;
};

// rcpt_line is "X-POP3-Rcpt: u@h\r\n", 18 bytes.
std::vector<IndexCase> index_cases() {
  std::string long_line(3000, 'L');
  return {
      {"sizes", "From x\na\n\n", {{"a\n\n", 23}}},
      {"text before the first separator", "junk\nmore\nFrom x\nb\n", {{"b\n", 21}}},
      {"only a line start separates", "From a\nx From y\n>From z\nFrom\nFromage\nFrom b\n",
       {{"x From y\n>From z\nFrom\nFromage\n", 18 + 30 + 4}, {"", 18}}},
      {"long line counted whole", "From a\n" + long_line + "\nFrom b\nz\n",
       {{long_line + "\n", 18 + 3002}, {"z\n", 21}}},
      {"no final newline gets its CR LF counted", "From a\nab\nFrom b\nxyz", {{"ab\n", 22}, {"xyz", 23}}},
      {"separator at the very end", "From a\nq\nFrom b", {{"q\n", 21}, {"", 18}}},
      {"empty lines and CRs", "From a\r\n\r\n\n", {{"\r\n\n", 18 + 5}}},
  };
}

TEST_F(Mailbox, IndexesEveryMessageWithItsSizes) {
  for (const IndexCase& c : index_cases()) {
    SCOPED_TRACE(c.name);
    write_file(SPOOL, c.spool, 0600);
    int state = 0;
    EXPECT_EQ(open_reply(SPOOL, &state), ready(static_cast<int>(c.messages.size())));
    EXPECT_EQ(state, ST_TRANS);
    ASSERT_EQ(sess.msg_count, static_cast<int>(c.messages.size()));
    ASSERT_NE(sess.work_file, nullptr);
    std::string work = read_file(WORK);
    EXPECT_EQ(work, c.spool);
    struct stat st;
    ASSERT_EQ(::stat(WORK.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (int i = 0; i < sess.msg_count; ++i) {
      const msg_entry& e = sess.msg_table[i];
      EXPECT_EQ(work.substr(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.raw_len)),
                c.messages[i].text);
      EXPECT_EQ(e.raw_len, static_cast<long>(c.messages[i].text.size()));
      EXPECT_EQ(e.octets, c.messages[i].octets);
      EXPECT_STREQ(e.rcpt_line, "X-POP3-Rcpt: u@h\r\n");
      EXPECT_EQ(e.flags, 0u);
      EXPECT_EQ(e.uid, nullptr);
    }
    mbox_close();
    EXPECT_FALSE(file_exists(WORK));
    EXPECT_EQ(read_file(SPOOL), c.spool);
  }
}

// The spool is read in large pieces; a line start cut by a piece's end must
// be judged as a whole.  The piece size is not fixed here: every power of
// two it could be has a separator, and a look-alike, cut at each place.
TEST_F(Mailbox, SeparatorsCutByReadBoundaries) {
  for (std::size_t piece = 64 * 1024; piece <= 1024 * 1024; piece *= 2) {
    for (std::size_t cut = 0; cut <= 6; ++cut) {
      for (bool real : {true, false}) {
        SCOPED_TRACE(std::to_string(piece) + " cut " + std::to_string(cut) + (real ? " From" : " Fromage"));
        std::string head = "From a\n";
        std::string body(piece - cut - head.size() - 1, 'x');
        body += '\n';
        std::string second = real ? "From b\nlast\n" : "Fromage\nlast\n";
        write_file(SPOOL, head + body + second, 0600);
        ASSERT_EQ(open_reply(SPOOL), ready(real ? 2 : 1));
        if (real) {
          EXPECT_EQ(sess.msg_table[0].raw_len, static_cast<long>(body.size()));
          EXPECT_EQ(sess.msg_table[1].offset, static_cast<long>(piece - cut + 7));
          EXPECT_EQ(sess.msg_table[1].raw_len, 5);
        } else {
          EXPECT_EQ(sess.msg_table[0].raw_len, static_cast<long>(body.size() + second.size()));
        }
        mbox_close();
      }
    }
  }
}

// The table grows at the 17th, 33rd, ... message; every entry must survive
// each move.
TEST_F(Mailbox, TableGrowsInSteps) {
  for (int n : {16, 17, 33, 49, 50, 200}) {
    SCOPED_TRACE(n);
    std::string spool;
    std::vector<long> offsets;
    for (int i = 0; i < n; ++i) {
      spool += "From s" + std::to_string(i) + "\n";
      offsets.push_back(static_cast<long>(spool.size()));
      spool += "body " + std::to_string(i) + "\n";
    }
    write_file(SPOOL, spool, 0600);
    EXPECT_EQ(open_reply(SPOOL), ready(n));
    ASSERT_EQ(sess.msg_count, n);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(sess.msg_table[i].offset, offsets[i]);
      EXPECT_EQ(sess.msg_table[i].raw_len, static_cast<long>(("body " + std::to_string(i) + "\n").size()));
    }
    mbox_close();
  }
}

TEST_F(Mailbox, NoMessagesMeansNoWorkFile) {
  struct Case {
    const char* name;
    const char* content;  // null: no spool at all
  } cases[] = {{"missing", nullptr}, {"empty", ""}, {"no separator", "just text\nFromage\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(SPOOL.c_str());
    if (c.content) write_file(SPOOL, c.content, 0600);
    int state = 0;
    EXPECT_EQ(open_reply(SPOOL, &state), ready(0));
    EXPECT_EQ(state, ST_TRANS);
    EXPECT_EQ(sess.work_file, nullptr);
    EXPECT_EQ(sess.msg_count, 0);
    EXPECT_FALSE(file_exists(WORK));
    mbox_close();
    EXPECT_EQ(sess.mbox_path, nullptr);
    if (c.content)
      EXPECT_EQ(read_file(SPOOL), c.content);
    else
      EXPECT_FALSE(file_exists(SPOOL));
  }
}

// The work directory's lock, not the work file, tells a running session.
TEST_F(Mailbox, RunningSessionTurnsTheNextAway) {
  write_file(SPOOL, "From a\nx\n", 0600);
  ASSERT_EQ(::mkdir("/var/spool/pop/u", 0700), 0);
  write_file(WORK, "left by another session", 0600);
  int held = ::open("/var/spool/pop/u/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  int state = 0;
  EXPECT_EQ(open_reply(SPOOL, &state), "-ERR being read already " + SPOOL + "\r\n");
  EXPECT_EQ(state, ST_HALTED);
  EXPECT_EQ(sess.mbox_path, nullptr);
  EXPECT_EQ(sess.work_file, nullptr);
  EXPECT_EQ(read_file(WORK), "left by another session");
}

TEST_F(Mailbox, FullWorkDirectoryLeavesNoWorkFile) {
  ASSERT_EQ(::mount("small", "/var/spool/pop", "tmpfs", 0, "size=64k,mode=1777"), 0);
  std::string spool = "From a\n" + std::string(200 * 1024, 'y') + "\n";
  write_file(SPOOL, spool, 0600);
  int state = 0;
  EXPECT_EQ(open_reply(SPOOL, &state),
            "-ERR cannot open mailbox " + SPOOL + " or work file (disk space for /var/spool/pop/?)\r\n");
  EXPECT_EQ(state, ST_HALTED);
  EXPECT_EQ(sess.mbox_path, nullptr);
  EXPECT_FALSE(file_exists(WORK));
  EXPECT_EQ(read_file(SPOOL), spool);
}

// The user's work directory is named after the user, cut so that every file
// in it has a path of at most 127 characters; the holding file is "hold" in
// it, a name that no user's directory can have.
TEST_F(Mailbox, WorkAndHoldingPaths) {
  struct Case {
    std::size_t name_length;
    std::size_t dir_name;  // characters of the name in the directory's
  } cases[] = {{1, 1}, {102, 102}, {103, 102}, {130, 102}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_length);
    std::string name(c.name_length, 'n');
    std::string spool = "/var/spool/mail/" + name;
    write_file(spool, "From a\nx\n", 0600);
    ASSERT_EQ(open_reply(spool), "+OK 1 messages ready for u in " + spool + "\r\n");
    std::string dir = "/var/spool/pop/" + name.substr(0, c.dir_name);
    EXPECT_EQ(sess.work_path, dir + "/work");
    EXPECT_EQ(sess.hold_path, dir + "/hold");
    EXPECT_LE((dir + "/state.new").size(), 127u);
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(file_exists(dir + "/work"));
    mbox_close();
    EXPECT_FALSE(file_exists(dir + "/work"));
  }
}

// An id that could not be kept (no memory for its copy) is shown all the
// same, computed afresh.
TEST_F(Mailbox, MissingIdIsComputedOnTheSpot) {
  write_file(SPOOL, "From a\nx\nFrom b\ny\n", 0600);
  ASSERT_EQ(open_reply(SPOOL), ready(2));
  const std::string expected = "+OK 2 " + pop3_fixtures::md5_hex("y\n") + "\r\n";
  cmd_uidl(2);
  EXPECT_EQ(sess.svr_buf.data(), expected);
  ASSERT_EQ(sess.uids_ready, 1);
  std::free(sess.msg_table[1].uid);
  sess.msg_table[1].uid = nullptr;
  cmd_uidl(2);
  EXPECT_EQ(sess.svr_buf.data(), expected);
}

}  // namespace
