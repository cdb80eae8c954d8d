// SPDX-License-Identifier: BSD-2-Clause
// What reaches the disk, and in what order, during a write-back: the calls
// of a real session recorded by strace, and a kill at a chosen one of them.
// A power cut or a kill between any two of these calls must leave the next
// login everything it needs to put the mail back.
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace pop3_fixtures::mailbox;

namespace {

const std::string TRACE = "/tmp/trace";
const std::string STATE = WORK_DIR + "/state";
const std::string STATE_NEW = WORK_DIR + "/state.new";

// One recorded call: its name, the path of its first (descriptor or path)
// argument, and the text it wrote, if any.
struct Call {
  std::string name;
  std::string path;
  std::string line;
};

// strace -y shows a descriptor as fd</path>; a path argument is quoted.
std::vector<Call> read_trace() {
  std::vector<Call> calls;
  std::ifstream in(TRACE);
  for (std::string line; std::getline(in, line);) {
    std::size_t at = line.find_first_not_of(' ', line.find(' '));  // after the pid
    if (at == std::string::npos) continue;
    std::size_t open = line.find('(', at);
    if (open == std::string::npos || line.find("resumed>") != std::string::npos) continue;
    Call c;
    c.name = line.substr(at, open - at);
    c.line = line;
    std::size_t lt = line.find('<', open), q = line.find('"', open);
    if (lt != std::string::npos && (q == std::string::npos || lt < q))
      c.path = line.substr(lt + 1, line.find('>', lt) - lt - 1);
    else if (q != std::string::npos)
      c.path = line.substr(q + 1, line.find('"', q + 1) - q - 1);
    calls.push_back(c);
  }
  return calls;
}

std::string dump(const std::vector<Call>& calls) {
  std::string out;
  for (const Call& c : calls) out += c.line + "\n";
  return out;
}

bool changes_spool(const Call& c) {
  return c.path == SPOOL &&
         (c.name == "write" || c.name == "pwrite64" || c.name == "ftruncate" || c.name == "fallocate");
}

bool syncs(const Call& c, const std::string& path) {
  return (c.name == "fsync" || c.name == "fdatasync") && c.path.rfind(path, 0) == 0;
}

bool renames_state(const Call& c) { return c.name.rfind("rename", 0) == 0 && c.line.find("state.new") != std::string::npos; }

class DiskOrder : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    add_user();
  }

  // A session under strace: `during` runs once the mailbox is open; the
  // default marks message 1 and delivers a message, so that the spool is
  // rewritten with a holding file.  `inject` adds strace's -e inject=... .
  // The client's view: the reply to QUIT.
  std::string session(const std::string& inject = "", const std::string& spool = default_spool(),
                      const std::function<void(Launched&)>& during = mark_and_deliver) {
    write_spool(spool);
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-y", "-s", "64", "-o", TRACE,
                                  "-e", "trace=openat,write,pwrite64,fsync,fdatasync,ftruncate,fallocate,rename,renameat,"
                                        "renameat2,unlink,unlinkat"};
    if (!inject.empty()) argv.insert(argv.end(), {"-e", "inject=" + inject});
    argv.push_back(server_path());
    // LeakSanitizer cannot run under a tracer, and in ASan builds the
    // pre-login process runs its check before it is confined.
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string("ASAN_OPTIONS=") + old + ":detect_leaks=0";
    Launched s = launch_inetd_style(argv, {asan});
    s.read_line();
    command(s, std::string("USER ") + USER);
    command(s, std::string("PASS ") + PASSWORD);
    during(s);
    std::string reply = command(s, "QUIT");
    s.wait();
    return reply;
  }

  static std::string default_spool() { return message("a") + message("b") + message("c"); }
  static void mark_and_deliver(Launched& s) {
    EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
    deliver(message("new", "delivered during the session\n"));
  }
  static void deliver(const std::string& text) {
    write_file("/tmp/new-mail", text, 0644);
    EXPECT_EQ(run_command("flock " + SPOOL + " -c 'cat /tmp/new-mail >> " + SPOOL + "'").status, 0);
  }
};

// The work and holding files are on disk before the spool stops being a
// copy of the mail; each state file is on disk, under its name, before the
// step it records begins; the rewritten spool is on disk before the state
// says it may be cut.
TEST_F(DiskOrder, EachCopyIsOnDiskBeforeTheNextStepBegins) {
  session();
  const std::vector<Call> calls = read_trace();
  std::size_t first_change = calls.size();
  for (std::size_t i = 0; i < calls.size() && first_change == calls.size(); ++i)
    if (changes_spool(calls[i])) first_change = i;
  ASSERT_LT(first_change, calls.size()) << "the spool was never rewritten:\n" << dump(calls);

  bool work_synced = false, hold_synced = false;
  for (std::size_t i = 0; i < first_change; ++i) {
    work_synced |= syncs(calls[i], WORK);
    hold_synced |= syncs(calls[i], WORK_DIR + "/hold");
  }
  EXPECT_TRUE(work_synced) << "work file not synced before the spool changed:\n" << dump(calls);
  EXPECT_TRUE(hold_synced) << "holding file not synced before the spool changed:\n" << dump(calls);

  int renames = 0;
  bool cut_recorded = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!renames_state(calls[i])) continue;
    ++renames;
    // Synced after its last write and before the rename...
    std::size_t last_write = 0;
    bool synced = false;
    std::string phase;
    for (std::size_t j = 0; j < i; ++j) {
      if (calls[j].path == STATE_NEW && calls[j].name == "write") {
        last_write = j;
        synced = false;
        phase = calls[j].line.substr(calls[j].line.find(", \"") + 3, 1);
      }
      if (syncs(calls[j], STATE_NEW)) synced = j > last_write;
    }
    EXPECT_TRUE(synced) << "state file renamed before it was synced (call " << i << "):\n" << dump(calls);
    // ...and its directory synced before anything else is changed.
    bool dir_synced = false;
    for (std::size_t j = i + 1; j < calls.size() && !changes_spool(calls[j]); ++j)
      dir_synced |= (calls[j].name == "fsync" && calls[j].path == WORK_DIR);
    EXPECT_TRUE(dir_synced) << "rename of the state file not synced (call " << i << "):\n" << dump(calls);
    if (phase == "c") {
      cut_recorded = true;
      // The spool's new content is on disk before the state allows the cut.
      std::size_t last_spool_write = 0;
      bool spool_synced = false;
      for (std::size_t j = 0; j < i; ++j) {
        if (changes_spool(calls[j])) {
          last_spool_write = j;
          spool_synced = false;
        }
        if (syncs(calls[j], SPOOL)) spool_synced = j > last_spool_write;
      }
      EXPECT_TRUE(spool_synced) << "spool not synced before the cut was recorded:\n" << dump(calls);
    }
  }
  EXPECT_GE(renames, 2) << dump(calls);
  EXPECT_TRUE(cut_recorded) << "the cut is not recorded in the state file:\n" << dump(calls);
  EXPECT_EQ(read_file(SPOOL), message("b") + message("c") + message("new", "delivered during the session\n"));
}

// Killed at the first call after the spool was cut to length, before the
// state file is gone: the next login must see that the rewrite ended (no
// deleted message back, no kept one twice).  The kill point is found in a
// recorded session, so it stays the same call whatever comes before it.
TEST_F(DiskOrder, KilledRightAfterTheCutTheNextLoginFindsTheRewriteEnded) {
  session();
  const std::vector<Call> calls = read_trace();
  std::size_t cut = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].name == "ftruncate" && calls[i].path == SPOOL) cut = i;
  ASSERT_LT(cut + 1, calls.size()) << dump(calls);
  const std::string next = calls[cut + 1].name;
  int nth = 0;
  for (std::size_t i = 0; i <= cut + 1; ++i) nth += calls[i].name == next;

  ASSERT_EQ(run_command("rm -rf " + WORK_DIR).status, 0);
  const std::string reply = session(next + ":signal=SIGKILL:when=" + std::to_string(nth));
  EXPECT_EQ(reply, "") << "the session was not killed at " << next << " #" << nth;
  EXPECT_TRUE(file_exists(STATE)) << "killed after the state file was removed:\n" << dump(read_trace());

  std::string opened;
  Launched s = login(&opened);
  EXPECT_EQ(opened, ready_reply(3));
  EXPECT_EQ(command(s, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
  s.wait();
  EXPECT_EQ(read_file(SPOOL), message("b") + message("c") + message("new", "delivered during the session\n"));
  EXPECT_FALSE(file_exists(STATE));
}

}  // namespace

namespace {

// A rewrite that makes the spool longer, killed as it is about to grow the
// spool (the state file says so); mail delivered after the kill lands where
// the spool then ended.  The next login must take all of it as new mail,
// even when the spool's last message ends in NUL bytes, which look like
// the room a finished growth leaves.
TEST_F(DiskOrder, KilledBeforeTheSpoolGrewKeepsMailDeliveredSince) {
  const std::string old_mail = default_spool();
  const std::string rewritten = message("t", "rewritten by another program\n") + std::string(3, '\0');
  struct Case {
    const char* name;
    std::string late;
  } cases[] = {
      {"delivery reaching past the planned end", message("late", std::string(400, 'l') + "\n")},
      {"delivery short of the planned end", message("s")},
      // An agent that begins with an empty line to end the last message.
      {"delivery beginning with an empty line", "\n" + message("blank", std::string(400, 'b') + "\n")},
  };
  ASSERT_GT(cases[0].late.size(), old_mail.size());
  ASSERT_LT(cases[1].late.size(), old_mail.size());
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(run_command("rm -rf " + WORK_DIR).status, 0);
    const std::string reply = session("fallocate:signal=SIGKILL:when=1", old_mail, [&](Launched&) {
      write_file(SPOOL, rewritten, 0600);
      ASSERT_EQ(::chown(SPOOL.c_str(), UID, UID), 0);
    });
    EXPECT_EQ(reply, "") << "not killed at the growth:\n" << dump(read_trace());
    EXPECT_EQ(read_file(SPOOL), rewritten);
    deliver(t.late);

    std::string opened;
    Launched s = login(&opened);
    EXPECT_EQ(opened.rfind("+OK ", 0), 0u) << opened;
    EXPECT_EQ(command(s, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
    s.wait();
    EXPECT_EQ(read_file(SPOOL), old_mail + rewritten + t.late);
  }
}

}  // namespace
