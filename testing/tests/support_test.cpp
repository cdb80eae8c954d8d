// SPDX-License-Identifier: BSD-2-Clause
// The sandbox and the helpers every end-to-end suite stands on.
#include "support.hpp"

#include <atomic>
#include <grp.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

TEST(Sandbox, FixedPathsArePrivateAndWritable) {
  SANDBOX_REQUIRED();
  struct stat st {};
  ASSERT_EQ(::stat("/var/spool/pop", &st), 0);
  // The 07777 mask drops the file type bits. 01777 lets everyone create files here, while the
  // sticky bit stops users from removing each other's.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  // The spool directory as Debian ships it: users cannot create their spools.
  ASSERT_EQ(::stat("/var/spool/mail", &st), 0);
  // Setgid (02000) gives new spools the directory's group, and 0775 leaves other users no write
  // bit.
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, getgrnam("mail")->gr_gid);
  // The empty home selects the default, /home/sbxuser, and passwd_field keeps its "x", so the hash
  // shows up only in /etc/shadow.
  add_account({.name = "sbxuser", .uid = 4321, .gid = 4321, .shadow_field = make_hash("pw", "$6$"), .home = "", .shell = "/bin/sh"});
  EXPECT_NE(read_file("/etc/passwd").find("sbxuser:x:4321:4321::/home/sbxuser:/bin/sh\n"), std::string::npos);
  // Its home directory is the sandbox's, not the host's.
  struct statfs home {};
  ASSERT_EQ(::statfs("/home/sbxuser", &home), 0);
  EXPECT_EQ(home.f_type, TMPFS_MAGIC);
  EXPECT_NE(read_file("/etc/shadow").find("sbxuser:$6$"), std::string::npos);
  // Only loopback and nothing listening: a fresh network namespace.
  EXPECT_EQ(read_file("/proc/net/tcp").find('\n'), read_file("/proc/net/tcp").rfind('\n'));
}

// The paths the suites write (test accounts' homes among them) are the
// sandbox's own, and an account helper never takes over a home it finds.
TEST(Sandbox, HomesAndScratchPathsAreNotTheHosts) {
  SANDBOX_REQUIRED();
  for (const char* path : {"/home", "/root", "/tmp", "/run", "/var/log", "/var/spool", "/dev"}) {
    struct statfs fs {};
    ASSERT_EQ(::statfs(path, &fs), 0) << path;
    EXPECT_EQ(fs.f_type, TMPFS_MAGIC) << path << " is not the sandbox's own";
  }
  // Has to come before the directories made below; -A also lists dot files, so empty output leaves
  // none unnoticed.
  EXPECT_EQ(run_command("ls -A /home").out, "");
  ASSERT_EQ(::mkdir("/home/taken", 0750), 0);
  add_account({.name = "taken", .uid = 4322, .gid = 4322, .shadow_field = {}, .home = "", .shell = "/bin/sh"});
  struct stat st {};
  ASSERT_EQ(::stat("/home/taken", &st), 0);
  // Still root's, not 4322: add_account must neither chown nor chmod a directory that was there
  // before it.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  add_account({.name = "fresh", .uid = 4323, .gid = 4323, .shadow_field = {}, .home = "", .shell = "/bin/sh"});
  ASSERT_EQ(::stat("/home/fresh", &st), 0);
  EXPECT_EQ(st.st_uid, 4323u);
}

TEST(Sandbox, SyslogCatcherKeepsPriorityIdentAndPid) {
  SANDBOX_REQUIRED();
  // Must be bound before the first syslog() call, since a datagram sent with no receiver on
  // /dev/log is lost.
  SyslogCatcher log;
  ::openlog("selftest", LOG_PID, LOG_MAIL);
  ::syslog(LOG_MAIL | LOG_INFO, "hello %d", 42);
  ::closelog();
  auto line = log.wait_for("hello 42");
  ASSERT_TRUE(line);
  // Facility and level share one number: LOG_MAIL is 16 and LOG_INFO 6, so 22 is expected.
  EXPECT_EQ(line->priority, LOG_MAIL | LOG_INFO);
  EXPECT_EQ(line->ident, "selftest");
  EXPECT_EQ(line->pid, ::getpid());
  EXPECT_EQ(line->message, "hello 42");
}

TEST(Launcher, ProgramGetsTheConnectionOnItsStandardDescriptors) {
  SANDBOX_REQUIRED();
  // Standard output is a socket here, so Python buffers it in blocks. Without the flush the
  // address would stay in the buffer while the script waits for input, and the first read_line()
  // would run into its limit.
  auto p = launch_inetd_style({"/usr/bin/python3", "-c",
      "import socket,sys;s=socket.socket(fileno=0);print(s.getpeername()[0]);sys.stdout.flush();"
      "print(sys.stdin.readline().strip().upper());sys.exit(3)"});
  EXPECT_EQ(p.read_line(), "127.0.0.1\n");
  p.send("ping\n");
  EXPECT_EQ(p.read_line(), "PING\n");
  // wait() gives a raw wait status, which exit_code() turns into 3; death by signal 9 would give
  // 137.
  EXPECT_EQ(exit_code(p.wait()), 3);
}

TEST(WaitAsleep, TellsABlockedThreadFromARunningOrEndedOne) {
  std::atomic<pid_t> spinner_tid{0};
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    spinner_tid = gettid();
    // Spins without a system call, so the thread stays runnable even when preempted.
    while (!stop) {
    }
  });
  // This answer comes only once the limit has run out, hence the short one.
  EXPECT_FALSE(wait_asleep(spinner_tid, std::chrono::milliseconds(200)));
  stop = true;
  spinner.join();
  // After the join the stored id belongs to an ended thread, the other way to get false.
  EXPECT_FALSE(wait_asleep(spinner_tid));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = gettid();
    char byte;
    // Blocks because the pipe is empty while its write end is open.
    EXPECT_EQ(::read(fds[0], &byte, 1), 1);
  });
  EXPECT_TRUE(wait_asleep(reader_tid));
  // Releases the reader; without this byte the join would never return.
  EXPECT_EQ(::write(fds[1], "x", 1), 1);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
