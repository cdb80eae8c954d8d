// SPDX-License-Identifier: BSD-2-Clause
// The spool's dot lock as the host's other mail programs take it: a lock
// held by any of them is waited for at the login copy and at the write-back,
// a stale one is broken by liblockfile's rules, and the server's own lock
// lasts only as long as the copy or the write-back.
#include <chrono>
#include <dirent.h>
#include <string>
#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace pop3_fixtures::mailbox;
using namespace std::chrono_literals;

namespace {

const std::string LOCK = SPOOL + ".lock";

// The lock goes a moment after the server has let go of it: the process
// that removes it does not hold the session up.
bool lock_gone() {
  return wait_until([] { return !file_exists(LOCK); }, std::chrono::seconds(2));
}
const std::string QUIT_REPLY = "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n";

// How long a session that waits for a lock is watched for a reply that must
// not come; a server that ignored the lock answers within milliseconds.
constexpr auto NO_REPLY = 400ms;

std::string as_user(const std::string& command) {
  return "setpriv --reuid " + std::to_string(UID) + " --regid " + std::to_string(UID) +
         " --clear-groups -- " + command + " 2>&1";
}

// The mail programs of the host, each taking and dropping the dot lock of
// the user's spool its own way, as the user.
struct Holder {
  const char* name;
  std::string take, drop;
};
const Holder HOLDERS[] = {
    {"liblockfile's dotlockfile", "dotlockfile -l -r 0 " + LOCK, "dotlockfile -u " + LOCK},
    {"procmail's lockfile", "lockfile -r 0 -ml", "lockfile -mu"},
    {"mutt's dotlock", "mutt_dotlock -p -r 0 " + SPOOL, "mutt_dotlock -p -u " + SPOOL},
};

// The spool as Debian's delivery leaves it (0660 user:mail) or as the other
// suites do (0600 user:user); the directory is 2775 root:mail in both.
void write_debian_spool(const std::string& content, bool debian) {
  write_spool(content);
  if (debian) {
    ASSERT_EQ(::chown(SPOOL.c_str(), UID, 8), 0);
    ASSERT_EQ(::chmod(SPOOL.c_str(), 0660), 0);
  }
}

class DotLock : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    // procmail's lockfile -ml works in /var/mail, which the sandbox leaves
    // on the host.
    ASSERT_EQ(::mount("/var/spool/mail", "/var/mail", nullptr, MS_BIND, nullptr), 0);
    add_user();
  }
};

TEST_F(DotLock, EveryMailProgramsLockIsWaitedForAtTheCopyAndTheWriteBack) {
  const std::string a = message("a"), b = message("b");
  for (bool debian : {false, true}) {
    for (const Holder& h : HOLDERS) {
      SCOPED_TRACE(std::string(h.name) + (debian ? ", Debian layout" : ""));
      write_debian_spool(a + b, debian);
      ASSERT_EQ(run_command(as_user(h.take)).status, 0);
      ASSERT_TRUE(file_exists(LOCK));

      Launched s = start();
      s.read_line();
      command(s, std::string("USER ") + USER);
      s.send(std::string("PASS ") + PASSWORD + "\r\n");
      EXPECT_EQ(s.read_line(NO_REPLY), "") << "the login copy did not wait";
      ASSERT_EQ(run_command(as_user(h.drop)).status, 0);
      EXPECT_EQ(s.read_line(), ready_reply(2));
      EXPECT_TRUE(lock_gone()) << "the server keeps its lock past the copy";

      EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
      ASSERT_EQ(run_command(as_user(h.take)).status, 0);
      s.send("QUIT\r\n");
      EXPECT_EQ(s.read_line(NO_REPLY), "") << "the write-back did not wait";
      EXPECT_EQ(read_file(SPOOL), a + b);
      ASSERT_EQ(run_command(as_user(h.drop)).status, 0);
      EXPECT_EQ(s.read_line(), QUIT_REPLY);
      EXPECT_EQ(exit_code(s.wait()), 0);
      EXPECT_EQ(read_file(SPOOL), b);
      EXPECT_TRUE(lock_gone());
    }
  }
}

// liblockfile's rules: a lock naming a process that is gone is stale, and so
// is one naming none that is older than five minutes; a fresh one naming
// none is valid.
TEST_F(DotLock, StaleLocksAreBrokenAndValidOnesKept) {
  struct Case {
    const char* name;
    std::string content;
    int age_seconds;
    bool valid;
  } cases[] = {
      {"the pid of no process", "999999\n", 0, false},
      {"no pid, six minutes old", "", 360, false},
      {"no pid, just made", "", 0, true},
      {"the pid of a live process", std::to_string(::getpid()) + "\n", 360, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    write_spool(message("a"));
    write_file(LOCK, t.content, 0644);
    timeval then[2];
    ::gettimeofday(&then[0], nullptr);
    then[0].tv_sec -= t.age_seconds;
    then[1] = then[0];
    ASSERT_EQ(::utimes(LOCK.c_str(), then), 0);

    Launched s = start();
    s.read_line();
    command(s, std::string("USER ") + USER);
    s.send(std::string("PASS ") + PASSWORD + "\r\n");
    if (t.valid) {
      EXPECT_EQ(s.read_line(NO_REPLY), "");
      EXPECT_EQ(read_file(LOCK), t.content) << "a valid lock was touched";
      ASSERT_EQ(::unlink(LOCK.c_str()), 0);
    }
    EXPECT_EQ(s.read_line(), ready_reply(1));
    EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_TRUE(lock_gone());
  }
}

// A session that ends abnormally while it holds the lock still removes it:
// exim4 judges a lock by its age alone and would wait for it to go stale.
TEST_F(DotLock, AnAbortedWriteBackLeavesNoLock) {
  SyslogCatcher syslog;
  write_spool(message("a") + message("b"));
  std::string opened;
  Launched s = login(&opened);
  ASSERT_EQ(opened, ready_reply(2));
  EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
  // The holding file cannot be made: the write-back fails under the lock.
  ASSERT_EQ(::chmod(WORK_DIR.c_str(), 0500), 0);
  EXPECT_EQ(command(s, "QUIT"), "-ERR POP3 Server Abnormal Shutdown: File I/O error\r\n");
  EXPECT_NE(exit_code(s.wait()), 0);
  EXPECT_TRUE(syslog.wait_for("Write-back of " + SPOOL + " failed").has_value());
  EXPECT_TRUE(lock_gone());
  ASSERT_EQ(::chmod(WORK_DIR.c_str(), 0700), 0);
}

// A session killed while it holds the lock, in the middle of a write-back:
// the lock goes with it, and the next login finds the mail.
TEST_F(DotLock, AKilledSessionLeavesNoLock) {
  // Large enough that the rewrite outlasts the test's reaction to its start.
  write_spool(generated_spool(300, 40 << 20));
  std::string opened;
  Launched s = login(&opened);
  ASSERT_EQ(opened, ready_reply(300));
  EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
  // The write-back records its first step under the lock.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, WORK_DIR.c_str(), IN_MOVED_TO), 0);
  s.send("QUIT\r\n");
  pollfd p{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::kill(s.pid, SIGSTOP), 0);
  ASSERT_TRUE(file_exists(LOCK));
  ASSERT_EQ(::kill(s.pid, SIGKILL), 0);
  EXPECT_EQ(exit_code(s.wait()), 128 + SIGKILL);
  ::close(watch);
  EXPECT_TRUE(lock_gone());
  Launched next = login(&opened);
  EXPECT_EQ(opened.rfind("+OK ", 0), 0u) << opened;
  EXPECT_EQ(command(next, "QUIT"), QUIT_REPLY);
}

// The processes running as uid, but the one given.
std::vector<pid_t> processes_of(uid_t uid, pid_t but) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    struct stat st;
    if (pid > 0 && pid != but && ::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) == 0 && st.st_uid == uid)
      found.push_back(pid);
  }
  if (proc != nullptr) ::closedir(proc);
  return found;
}

// The process that keeps the session's dot lock is no child of the session:
// its end is no signal to it, and the session's locks then go through
// liblockfile's own helper.
TEST_F(DotLock, ASessionOutlivesItsLockKeeper) {
  write_spool(message("a") + message("b"));
  std::string opened;
  Launched s = login(&opened);
  ASSERT_EQ(opened, ready_reply(2));
  const std::vector<pid_t> keeper = processes_of(UID, s.pid);
  ASSERT_EQ(keeper.size(), 1u);
  ASSERT_EQ(::kill(keeper[0], SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return processes_of(UID, s.pid).empty(); }));
  EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
  EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
  EXPECT_EQ(exit_code(s.wait()), 0);
  EXPECT_EQ(read_file(SPOOL), message("b"));
  EXPECT_TRUE(lock_gone());
}

}  // namespace
