// SPDX-License-Identifier: BSD-2-Clause
// The server on NFS, which these machines cannot mount: a preloaded shim
// makes fstatfs() report NFS for every file.  There flock is a whole-file
// fcntl lock and conflicts with our own, so only fcntl and the dot lock are
// taken; a rename whose reply was lost is recognised as done.
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace pop3_fixtures::mailbox;
using namespace std::chrono_literals;

namespace {

const std::string QUIT_REPLY = "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n";
constexpr auto NO_REPLY = 400ms;

std::vector<std::string> nfs_env(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env{"LD_PRELOAD=" + build_path("pop3-server/libpop3_nfs_shim.so"),
                               "ASAN_OPTIONS=verify_asan_link_order=0"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Launched start_on(bool nfs, const std::vector<std::string>& extra = {}) {
  return launch_inetd_style({server_path()}, nfs ? nfs_env(extra) : extra);
}

// Sends the login and returns at once; the reply is read by the caller.
void send_login(Launched& s) {
  s.read_line();
  command(s, std::string("USER ") + USER);
  s.send(std::string("PASS ") + PASSWORD + "\r\n");
}

class Nfs : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    add_user();
  }
};

TEST_F(Nfs, OnlyFcntlAndTheDotLockAreWaitedFor) {
  enum Lock { FLOCK, FCNTL, DOT };
  struct Case {
    const char* name;
    Lock lock;
    bool nfs;
    bool waits;
  } cases[] = {
      {"flock, local", FLOCK, false, true}, {"flock, NFS", FLOCK, true, false},
      {"fcntl, local", FCNTL, false, true}, {"fcntl, NFS", FCNTL, true, true},
      {"dot lock, NFS", DOT, true, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    write_spool(message("a"));
    const int fd = ::open(SPOOL.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock whole {};
    whole.l_whence = SEEK_SET;
    whole.l_type = F_WRLCK;
    const bool held = t.lock == FLOCK   ? ::flock(fd, LOCK_EX) == 0
                      : t.lock == FCNTL ? ::fcntl(fd, F_SETLK, &whole) == 0
                                        : run_command("dotlockfile -l -r 0 " + SPOOL + ".lock").status == 0;
    ASSERT_TRUE(held);

    Launched s = start_on(t.nfs);
    send_login(s);
    std::string reply = s.read_line(NO_REPLY);
    EXPECT_EQ(reply.empty(), t.waits) << reply;
    ::close(fd);  // lets go of the flock or fcntl lock
    if (t.lock == DOT) ::unlink((SPOOL + ".lock").c_str());
    if (reply.empty()) reply = s.read_line();
    EXPECT_EQ(reply, ready_reply(1));
    EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(exit_code(s.wait()), 0);
  }
}

// The work directory's lock is a fcntl lock there: a second session is
// still turned away, and an flock on the lock file does not stop the first.
TEST_F(Nfs, TheWorkDirectoryLockStillTurnsASecondSessionAway) {
  write_spool(message("a"));
  ASSERT_EQ(::mkdir(WORK_DIR.c_str(), 0700), 0);
  ASSERT_EQ(::chown(WORK_DIR.c_str(), UID, UID), 0);
  const std::string lock = WORK_DIR + "/lock";
  write_file(lock, "", 0600);
  ASSERT_EQ(::chown(lock.c_str(), UID, UID), 0);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  Launched first = start_on(true);
  send_login(first);
  EXPECT_EQ(first.read_line(), ready_reply(1));
  Launched second = start_on(true);
  send_login(second);
  EXPECT_EQ(second.read_line(), "-ERR being read already " + SPOOL + "\r\n");
  EXPECT_EQ(command(second, "QUIT"), QUIT_REPLY);
  EXPECT_EQ(command(first, "QUIT"), QUIT_REPLY);
  ::close(fd);
}

// Each state file of the write-back is renamed into place, and each rename
// is reported lost: the write-back still goes through.
TEST_F(Nfs, ARenameWhoseReplyWasLostCountsAsDone) {
  const std::string a = message("a"), b = message("b");
  write_spool(a + b);
  Launched s = start_on(true, {"NFS_SHIM_LOST_RENAME=state"});
  send_login(s);
  EXPECT_EQ(s.read_line(), ready_reply(2));
  EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
  EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
  EXPECT_EQ(exit_code(s.wait()), 0);
  EXPECT_EQ(read_file(SPOOL), b);
  EXPECT_EQ(run_command("ls -A " + WORK_DIR).out, "lock\n");
}

}  // namespace
