// SPDX-License-Identifier: BSD-2-Clause
// Faults around the spool, each with nothing lost: a session killed hard, a
// full disk during the write-back, signals in the middle of it, and a
// delivery agent that locks with fcntl only.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace pop3_fixtures::mailbox;

namespace {

const std::string ABORT_PREFIX = "-ERR POP3 Server Abnormal Shutdown: ";

class Faults : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    add_user();
  }
};

std::string kept_after_deleting_first(const std::string& spool) {
  return spool.substr(spool.find("\nFrom ") + 1);
}

// A second session is turned away while the first runs; once the first is
// killed, the next login gets the mailbox back, deletions undone.
TEST_F(Faults, SecondSessionIsTurnedAwayAndAKilledOnesMailboxComesBack) {
  SyslogCatcher syslog;
  const std::string spool = generated_spool(3, 3000);
  write_spool(spool);
  const std::string busy = "-ERR being read already " + SPOOL + "\r\n";
  std::string opened;
  Launched first = login(&opened);
  ASSERT_EQ(opened, ready_reply(3));

  Launched second = login(&opened);
  EXPECT_EQ(opened, busy);
  EXPECT_EQ(command(second, "STAT"), "-ERR Invalid command; valid commands:  NOOP  or  QUIT\r\n");
  EXPECT_EQ(command(second, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
  EXPECT_EQ(exit_code(second.wait()), 0);
  EXPECT_EQ(command(first, "DELE 1"), "+OK message 1 marked for deletion\r\n");

  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  EXPECT_EQ(exit_code(first.wait()), 128 + SIGKILL);
  Launched third = login(&opened);
  EXPECT_EQ(opened, ready_reply(3));
  EXPECT_TRUE(syslog.wait_for("Recovered " + SPOOL + ": a killed session had left it whole").has_value());
  EXPECT_EQ(command(third, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
  EXPECT_EQ(read_file(SPOOL), spool);
  EXPECT_FALSE(file_exists(WORK));
}

// The holding file cannot be written: the spool is still untouched, so the
// session ends with nothing removed from it and nothing left behind that
// would stop the next write-back.
TEST_F(Faults, FullWorkDiskBeforeTheRewriteLeavesTheSpoolAlone) {
  ASSERT_EQ(::mount("small", "/var/spool/pop", "tmpfs", 0, "size=1m,mode=1777"), 0);
  const std::string spool = generated_spool(30, 300 * 1024);
  write_spool(spool);
  std::string opened;
  Launched s = login(&opened);
  ASSERT_EQ(opened, ready_reply(30));
  EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
  const std::string fresh = generated_spool(20, 200 * 1024);
  write_file("/tmp/late", fresh, 0644);
  ASSERT_EQ(run_command("flock " + SPOOL + " -c 'cat /tmp/late >> " + SPOOL + "'").status, 0);
  struct statvfs fs;
  ASSERT_EQ(::statvfs("/var/spool/pop", &fs), 0);
  write_file("/var/spool/pop/filler", std::string(fs.f_bavail * fs.f_frsize - 50 * 1024, 'f'), 0644);

  EXPECT_EQ(command(s, "QUIT"), ABORT_PREFIX + "File I/O error\r\n");
  EXPECT_EQ(exit_code(s.wait()), 52);
  EXPECT_EQ(read_file(SPOOL), spool + fresh);
  EXPECT_FALSE(file_exists(HOLD));
  EXPECT_FALSE(file_exists(WORK));
  ::unlink("/var/spool/pop/filler");
  Launched next = login(&opened);
  EXPECT_EQ(opened, ready_reply(50));
  command(next, "QUIT");
}

// A signal that arrives while the spool is being rewritten waits for the
// write-back to end; it then ends the session, and the spool is whole.  The
// signal is sent as soon as the spool is truncated; should the rewrite have
// ended before it lands, that round is run again.
TEST_F(Faults, SignalDuringWriteBackWaitsForIt) {
  const std::string spool = generated_spool(4000, 40 * 1024 * 1024);
  const std::string fresh = message("late", "arrived during the session\n");
  const std::string quit_reply = "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n";
  struct ending {
    int sig;
    const char* text;
    int code;
  };
  // A fault signal sent by another process is no fault of the session's own.
  for (const ending& e : {ending{SIGTERM, "Lost connection to client", 53},
                          ending{SIGHUP, "Lost connection to client", 53},
                          ending{SIGSEGV, "Fatal program error!", 56}}) {
    SCOPED_TRACE(e.sig);
    bool landed = false;
    for (int round = 0; round < 5 && !landed; ++round) {
      write_spool(spool);
      std::string opened;
      Launched s = login(&opened);
      ASSERT_EQ(opened, ready_reply(4000));
      EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
      write_file("/tmp/late", fresh, 0644);
      ASSERT_EQ(run_command("flock " + SPOOL + " -c 'cat /tmp/late >> " + SPOOL + "'").status, 0);

      int watch = ::inotify_init1(IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, SPOOL.c_str(), IN_MODIFY), 0);
      s.send("QUIT\r\n");
      pollfd p{watch, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1);  // the truncation: the rewrite has begun
      ASSERT_EQ(::kill(s.pid, e.sig), 0);
      ::close(watch);

      std::string replies = s.read_all();
      int code = exit_code(s.wait());
      EXPECT_EQ(read_file(SPOOL), kept_after_deleting_first(spool) + fresh);
      EXPECT_FALSE(file_exists(WORK));
      EXPECT_FALSE(file_exists(HOLD));
      if (replies.rfind(quit_reply, 0) == 0) continue;  // too late: the session had ended
      EXPECT_EQ(replies, ABORT_PREFIX + e.text + "\r\n");
      EXPECT_EQ(code, e.code);
      landed = true;
    }
    if (!landed) {
      // Untested is no pass where it counts.
      if (std::getenv("CI")) FAIL() << "the write-back always ended before the signal landed";
      GTEST_SKIP() << "the write-back always ended before the signal landed";
    }
  }
}

// An agent that holds the fcntl lock and then waits for the flock must get
// it: the session lets go of its flock while the fcntl lock is busy.
TEST_F(Faults, AgentLockingInTheOtherOrderIsNotDeadlocked) {
  const std::string spool = generated_spool(3, 3000);
  write_spool(spool);
  std::string opened;
  Launched s = login(&opened);
  ASSERT_EQ(opened, ready_reply(3));
  EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");

  int fd = ::open(SPOOL.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLKW, &whole), 0);
  s.send("QUIT\r\n");
  // The session pauses between its tries, its flock let go.
  ASSERT_TRUE(wait_in_syscall(s.pid, SYS_clock_nanosleep)) << "the session does not retry around its flock";
  bool got = wait_until([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, std::chrono::seconds(5));
  ASSERT_TRUE(got) << "the session kept its flock while waiting for the fcntl lock";
  const std::string fresh = message("agent");
  ASSERT_EQ(::write(fd, fresh.data(), fresh.size()), static_cast<ssize_t>(fresh.size()));
  ::close(fd);  // drops both locks

  EXPECT_EQ(s.read_line(), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
  EXPECT_EQ(exit_code(s.wait()), 0);
  EXPECT_EQ(read_file(SPOOL), kept_after_deleting_first(spool) + fresh);
}

std::string agent_message(int i) {
  return "From agent@example.org\nSubject: agent " + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n";
}

// Appends messages under an fcntl lock only, as the usual delivery agents
// do, until `stop` becomes readable; reports how many through `done`.
[[noreturn]] void run_agent(int stop, int done) {
  int count = 0;
  for (;;) {
    pollfd p{stop, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) break;
    int fd = ::open(SPOOL.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) ::_exit(2);
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLKW, &whole) != 0) ::_exit(3);
    std::string text = agent_message(count);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
    ::close(fd);  // drops the lock
    ++count;
    ::usleep(200);
  }
  if (::write(done, &count, sizeof count) != sizeof count) ::_exit(5);
  ::_exit(0);
}

TEST_F(Faults, FcntlLockingDeliveryLosesNothing) {
  const std::string spool = generated_spool(2000, 20 * 1024 * 1024);
  write_spool(spool);
  std::string opened;
  Launched s = login(&opened);
  ASSERT_EQ(opened, ready_reply(2000));
  EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");

  int stop[2], done[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) run_agent(stop[0], done[1]);
  // Mail arrives during the session, and again after its write-back.
  auto spool_grows_past = [](std::size_t size) {
    return wait_until([&] {
      struct stat st;
      return ::stat(SPOOL.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > size;
    });
  };
  EXPECT_TRUE(spool_grows_past(spool.size())) << "the agent delivered nothing during the session";
  EXPECT_EQ(command(s, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
  EXPECT_EQ(exit_code(s.wait()), 0);
  EXPECT_TRUE(spool_grows_past(read_file(SPOOL).size())) << "the agent delivered nothing after the session";
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  int count = -1;
  pollfd p{done[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the agent did not stop";
  ASSERT_EQ(::read(done[0], &count, sizeof count), static_cast<ssize_t>(sizeof count));
  std::optional<int> status = wait_child(agent);
  ASSERT_TRUE(status.has_value()) << "the agent did not end";
  EXPECT_EQ(exit_code(*status), 0);
  EXPECT_GT(count, 0);

  std::string expected = kept_after_deleting_first(spool);
  for (int i = 0; i < count; ++i) expected += agent_message(i);
  std::string now = read_file(SPOOL);
  EXPECT_EQ(now.size(), expected.size());
  EXPECT_TRUE(now == expected) << "the spool differs from the kept messages and the " << count << " delivered";
  for (int fd : {stop[0], stop[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
