// SPDX-License-Identifier: BSD-2-Clause
// No mail lost whatever happens to a session or its spool: sessions killed
// at random points while real delivery agents deliver, a full disk at each
// step of the write-back, spools that grew without a delivery, and local
// users who try to take another user's work directory.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace pop3_fixtures::mailbox;
using namespace std::chrono_literals;

namespace {

const std::string ABORT_IO = "-ERR POP3 Server Abnormal Shutdown: File I/O error\r\n";
const std::string QUIT_REPLY = "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n";
constexpr uid_t MALLORY = 2002;

class Recovery : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    add_user("$5$");
    Account m;
    m.name = "mallory";
    m.uid = m.gid = MALLORY;
    m.shadow_field = "*";
    add_account(m);
  }
};

// Runs `act` in a child process as uid; its result is the child's status.
template <class Act>
int as_user(uid_t uid, Act act) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(act() ? 0 : 1);
  }
  std::optional<int> status = wait_child(pid);
  return status ? exit_code(*status) : -1;
}

// The number of separators in a spool.
std::size_t split_count(const std::string& spool) {
  std::size_t n = spool.rfind("From ", 0) == 0 ? 1 : 0;
  for (std::size_t at = spool.find("\nFrom "); at != std::string::npos; at = spool.find("\nFrom ", at + 1)) ++n;
  return n;
}

// Fills the file system holding `dir` to its last byte.
void fill(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(64 * 1024, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

// The work directory's files but the kept ids and table (-u).
std::string leftovers() {
  std::string out;
  std::istringstream names(run_command("ls -A " + WORK_DIR).out);
  for (std::string name; std::getline(names, name);)
    if (name != "table" && name != "uids") out += name + "\n";
  return out;
}

void deliver_by_flock(const std::string& text) {
  write_file("/tmp/new-mail", text, 0644);
  ASSERT_EQ(run_command("flock " + SPOOL + " -c 'cat /tmp/new-mail >> " + SPOOL + "'").status, 0);
}

// Spools that grew during the session but not by a delivery: the kept
// messages are written back followed by the spool as it then stands, so no
// message of either is lost.
TEST_F(Recovery, GrowthThatIsNoDeliveryLosesNothing) {
  const std::string a = message("a"), b = message("b"), c = message("c");
  std::string six;
  for (const char* tag : {"n1", "n2", "n3", "n4", "n5", "n6"}) six += message(tag, "a longer body than before\n");
  std::string with_status;
  for (const char* tag : {"a", "b", "c"}) {
    std::string m = message(tag);
    m.insert(m.find("\n\n") + 1, "Status: RO\n");
    with_status += m;
  }
  // Bytes added at the end that start no message: the copied text is
  // still there, but what follows it is no delivery.
  const std::string no_separator = "X-Stray: a header line appended by hand\n\nno separator above\n";
  // A last line without its newline: a separator written right after it
  // starts no line, so that growth is no delivery either.
  const std::string unended = c.substr(0, c.size() - 1);
  const std::string same_length = message("x") + message("y") + message("z");
  enum How { REWRITTEN, RENAMED, APPENDED, SAME_SECOND };
  struct Case {
    const char* name;
    std::string after;   // the spool at the end of the session
    How how;             // how it came to be
    std::string before;  // the spool at the login, when not a + b + c
  } cases[] = {
      {"emptied and refilled", six, REWRITTEN, {}},
      {"rewritten by a mail reader with Status headers", with_status, REWRITTEN, {}},
      {"replaced by rename with a bigger mailbox", six, RENAMED, {}},
      {"grown by bytes that start no message", a + b + c + no_separator, APPENDED, {}},
      {"grown after a last line without its newline", a + b + unended + message("n1"), APPENDED, a + b + unended},
      // Only the nanoseconds of the time stamp tell this one apart.
      {"rewritten to the same length within the same second", same_length, SAME_SECOND, {}},
  };
  ASSERT_EQ(same_length.size(), (a + b + c).size());
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string before = t.before.empty() ? a + b + c : t.before;
    write_spool(before);
    std::string opened;
    Launched s = login(&opened);
    ASSERT_EQ(opened, ready_reply(3));
    EXPECT_EQ(command(s, "DELE 2"), "+OK message 2 marked for deletion\r\n");
    if (t.how == APPENDED) {
      deliver_by_flock(t.after.substr(before.size()));
    } else if (t.how == RENAMED) {
      write_file(SPOOL + ".new", t.after, 0600);
      ASSERT_EQ(::chown((SPOOL + ".new").c_str(), UID, UID), 0);
      ASSERT_EQ(::rename((SPOOL + ".new").c_str(), SPOOL.c_str()), 0);
    } else if (t.how == SAME_SECOND) {
      struct stat was;
      ASSERT_EQ(::stat(SPOOL.c_str(), &was), 0);
      write_file(SPOOL, t.after, 0600);
      timespec times[2] = {was.st_atim, was.st_mtim};
      times[1].tv_nsec = was.st_mtim.tv_nsec == 0 ? 1 : was.st_mtim.tv_nsec - 1;
      ASSERT_EQ(::utimensat(AT_FDCWD, SPOOL.c_str(), times, 0), 0);
    } else {
      ASSERT_EQ(::truncate(SPOOL.c_str(), 0), 0);
      deliver_by_flock(t.after);
    }
    EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(exit_code(s.wait()), 0);
    std::string kept = before;
    kept.erase(kept.find(b), b.size());
    EXPECT_EQ(read_file(SPOOL), kept + t.after);
  }
}

// What another local user puts where a user's work directory goes, before
// that user's first login: none of it turns the login away or changes the
// write-back, whether the administrator keeps the old 1777 directory or a
// 0755 one.
TEST_F(Recovery, NoLocalUserCanTakeAnothersWorkDirectory) {
  SyslogCatcher syslog;
  struct Attack {
    const char* name;
    bool (*plant)();
  } attacks[] = {
      {"a file", [] { return ::close(::open("/var/spool/pop/carol", O_CREAT | O_WRONLY, 0644)) == 0; }},
      {"a directory with a lock and work file",
       [] {
         return ::mkdir("/var/spool/pop/carol", 0777) == 0 && ::chmod("/var/spool/pop/carol", 0777) == 0 &&
                ::close(::open("/var/spool/pop/carol/lock", O_CREAT | O_WRONLY, 0666)) == 0 &&
                ::close(::open("/var/spool/pop/carol/work", O_CREAT | O_WRONLY, 0666)) == 0;
       }},
      {"a symbolic link to a directory of the attacker's",
       [] { return ::mkdir("/tmp/bait", 0777) == 0 && ::symlink("/tmp/bait", "/var/spool/pop/carol") == 0; }},
      {"a hard link to a file of the attacker's",
       [] {
         return ::close(::open("/var/spool/pop/bait", O_CREAT | O_WRONLY, 0644)) == 0 &&
                ::link("/var/spool/pop/bait", "/var/spool/pop/carol") == 0;
       }},
      {"the old holding-file name",
       [] { return ::close(::open("/var/spool/pop/carol.tmp", O_CREAT | O_WRONLY, 0644)) == 0; }},
      // Followed, it would look like carol's own directory, be made 0700
      // by root, and leave every login of hers refused.
      {"a symbolic link to a directory the victim owns",
       [] { return ::symlink("/tmp/victims", "/var/spool/pop/carol") == 0; }},
  };
  const std::string spool = message("a") + message("b") + message("c");
  const std::string fresh = message("new", "arrived during the session\n");
  for (const Attack& t : attacks) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(run_command("rm -rf /var/spool/pop/* /tmp/bait /tmp/victims").status, 0);
    ASSERT_EQ(::mkdir("/tmp/victims", 0755), 0);
    ASSERT_EQ(::chown("/tmp/victims", UID, UID), 0);
    ASSERT_EQ(as_user(MALLORY, t.plant), 0);
    write_spool(spool);
    std::string opened;
    Launched s = login(&opened);
    EXPECT_EQ(opened, ready_reply(3));
    EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
    deliver_by_flock(fresh);
    // Nothing the attacker can do now reaches the directory or its files.
    EXPECT_NE(as_user(MALLORY, [] { return ::open("/var/spool/pop/carol/hold", O_CREAT | O_WRONLY, 0644) >= 0; }), 0);
    EXPECT_NE(as_user(MALLORY, [] { return ::rename("/var/spool/pop/carol", "/var/spool/pop/taken") == 0; }), 0);
    EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(read_file(SPOOL), message("b") + message("c") + fresh);
    struct stat st;
    ASSERT_EQ(::lstat(WORK_DIR.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, UID);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(file_exists(WORK));
    ASSERT_EQ(::stat("/tmp/victims", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the claim followed a link";
  }
  EXPECT_TRUE(syslog.wait_for("Removed what uid 2002 had put in place of the work directory /var/spool/pop/carol"));

  SCOPED_TRACE("a work-file directory of mode 0755");
  ASSERT_EQ(run_command("rm -rf /var/spool/pop/*").status, 0);
  ASSERT_EQ(::chmod("/var/spool/pop", 0755), 0);
  write_spool(spool);
  std::string opened;
  Launched s = login(&opened);
  EXPECT_EQ(opened, ready_reply(3));
  EXPECT_EQ(command(s, "DELE 3"), "+OK message 3 marked for deletion\r\n");
  EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
  EXPECT_EQ(read_file(SPOOL), message("a") + message("b"));
}

// Work and holding files of the older layout, /var/spool/pop/USER and
// USER.tmp as the user's own sessions made them: the user's next login puts
// their mail back, with a log line.  Only files provably the user's are
// taken: another user's file is dealt with as an attack (above), and a
// second name of another file of the user's is left alone.
TEST_F(Recovery, OldLayoutWorkFilesComeBackAtLogin) {
  SyslogCatcher syslog;
  const std::string a = message("a"), b = message("b"), n = message("n", "new\n");
  const std::string old_work = "/var/spool/pop/carol", old_hold = "/var/spool/pop/carol.tmp";
  struct Case {
    const char* name;
    std::string spool;
    std::optional<std::string> work, hold;
    std::string after;  // the spool after the next login
  } cases[] = {
      {"killed in a session", a + b, a + b, std::nullopt, a + b},
      {"killed in a write-back, the spool cut", "", a + b, n, a + b + n},
      {"only the holding file left", a, std::nullopt, n, n + a},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    syslog.clear();
    ASSERT_EQ(run_command("rm -rf /var/spool/pop/*").status, 0);
    write_spool(t.spool);
    for (const auto& [path, content] : {std::pair{old_work, t.work}, std::pair{old_hold, t.hold}}) {
      if (!content) continue;
      ASSERT_EQ(as_user(UID, [&] {
                  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                  return fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, content->data(), content->size()) == static_cast<ssize_t>(content->size()) &&
                         ::close(fd) == 0;
                }),
                0);
    }
    std::string opened;
    Launched s = login(&opened);
    EXPECT_EQ(opened, ready_reply(static_cast<int>(split_count(t.after))));
    EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(read_file(SPOOL), t.after);
    EXPECT_EQ(run_command("ls -A /var/spool/pop").out, "carol\n");
    EXPECT_EQ(run_command("ls -A " + WORK_DIR).out, "lock\n");
    if (t.work) {
      EXPECT_TRUE(syslog.wait_for("Moved " + old_work + ", left by an older version, to " + WORK));
    }
    if (t.hold) {
      EXPECT_TRUE(syslog.wait_for("Moved " + old_hold + ", left by an older version, to " + HOLD));
    }
  }

  SCOPED_TRACE("a second name of another file of the user's");
  ASSERT_EQ(run_command("rm -rf /var/spool/pop/*").status, 0);
  write_spool(a);
  write_file("/var/spool/notes", b, 0600);
  ASSERT_EQ(::chown("/var/spool/notes", UID, UID), 0);
  ASSERT_EQ(::link("/var/spool/notes", old_work.c_str()), 0);
  std::string opened;
  Launched s = login(&opened);
  EXPECT_EQ(opened, ready_reply(1));
  EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
  EXPECT_EQ(read_file(SPOOL), a);
  EXPECT_EQ(read_file("/var/spool/notes"), b);
}

// The holding file lives in its user's own directory: a user called
// "carol.tmp" reading mail while carol's write-back holds new mail changes
// neither.
TEST_F(Recovery, HoldingFileNameIsNoUsersWorkFile) {
  Account other;
  other.name = "carol.tmp";
  other.uid = other.gid = 2003;
  other.shadow_field = make_hash("other pass", "$5$");
  add_account(other);
  const std::string other_spool = "/var/spool/mail/carol.tmp";
  const std::string other_mail = message("x") + message("y");
  write_file(other_spool, other_mail, 0600);
  ASSERT_EQ(::chown(other_spool.c_str(), 2003, 2003), 0);
  write_spool(message("a") + message("b"));

  Launched theirs = start();
  theirs.read_line();
  command(theirs, "USER carol.tmp");
  EXPECT_EQ(command(theirs, "PASS other pass"), "+OK 2 messages ready for carol.tmp in " + other_spool + "\r\n");
  std::string opened;
  Launched mine = login(&opened);
  EXPECT_EQ(opened, ready_reply(2));
  EXPECT_EQ(command(mine, "DELE 1"), "+OK message 1 marked for deletion\r\n");
  EXPECT_EQ(command(theirs, "DELE 2"), "+OK message 2 marked for deletion\r\n");
  const std::string fresh = message("new");
  deliver_by_flock(fresh);
  EXPECT_EQ(command(mine, "QUIT"), QUIT_REPLY);
  EXPECT_EQ(command(theirs, "QUIT"), QUIT_REPLY);
  EXPECT_EQ(read_file(SPOOL), message("b") + fresh);
  EXPECT_EQ(read_file(other_spool), message("x"));
}

// Puts `content` in the user's work directory as a session of the user's
// leaves its files.
void plant(const std::string& name, const std::string& content) {
  if (::mkdir(WORK_DIR.c_str(), 0700) == 0) {
    ASSERT_EQ(::chown(WORK_DIR.c_str(), UID, UID), 0);
  }
  write_file(WORK_DIR + "/" + name, content, 0600);
  ASSERT_EQ(::chown((WORK_DIR + "/" + name).c_str(), UID, UID), 0);
}

// Leftovers and no state file, as a session killed before its write-back
// touched the spool leaves them, or one that could not record their state:
// they go only where the spool holds their mail; otherwise what it does not
// hold is put back ahead of what it does.  A state file that was never put
// in place (a kill between its creation and its rename) goes as well.
TEST_F(Recovery, LeftoversWithoutAStateGoOnlyWhereTheSpoolHoldsTheirMail) {
  SyslogCatcher syslog;
  const std::string a = message("a"), b = message("b"), c = message("c"), n = message("n", "new\n");
  const char* whole = "a killed session had left it whole";
  const char* put_back = "put back";
  struct Case {
    const char* name;
    std::string spool;
    std::string work;
    std::optional<std::string> hold;
    std::string after;  // the spool after the next login
    const char* logged;
  } cases[] = {
      {"killed in the session", a + b, a + b, std::nullopt, a + b, whole},
      {"killed while copying the spool", a + b + c, a + b.substr(0, 9), std::nullopt, a + b + c, whole},
      {"killed holding new mail", a + b + n, a + b, n.substr(0, 12), a + b + n, whole},
      {"killed holding a changed spool", c, a + b, c.substr(0, 12), a + b + c, put_back},
      {"spool rewritten by another reader since", c, a + b, std::nullopt, a + b + c, put_back},
      {"spool removed and delivered anew", n, a + b, "", a + b + n, put_back},
      {"held mail the spool no longer has", a + b, a + b, n, n + a + b, put_back},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    syslog.clear();
    ASSERT_EQ(run_command("rm -rf " + WORK_DIR).status, 0);
    write_spool(t.spool);
    plant("work", t.work);
    if (t.hold) plant("hold", *t.hold);
    plant("state.new", "w 0 0 ");
    std::string opened;
    Launched s = login(&opened);
    EXPECT_EQ(opened, ready_reply(static_cast<int>(split_count(t.after))));
    EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(read_file(SPOOL), t.after);
    EXPECT_EQ(run_command("ls -A " + WORK_DIR).out, "lock\n");
    EXPECT_TRUE(syslog.wait_for("Recovered " + SPOOL + ": " + t.logged));
  }
}

// A rewrite's files go before its state file: a state file of this spool
// left without them (a kill between the two) tells of a rewrite that had
// ended, and the login goes on with the spool as it is.  One naming another
// spool cannot tell that: the work file's mail goes back.
TEST_F(Recovery, AStateWhoseFilesAreGoneTellsOfAnEndedRewrite) {
  SyslogCatcher syslog;
  const std::string spool = message("a") + message("b");
  for (const char* left : {"", "work"}) {
    for (const bool this_spool : {true, false}) {
      SCOPED_TRACE(std::string(*left ? "the work file left" : "no file left") +
                   (this_spool ? ", this spool's state" : ", another spool's state"));
      ASSERT_EQ(run_command("rm -rf " + WORK_DIR).status, 0);
      write_spool(spool);
      struct stat st {};
      ASSERT_EQ(::stat(SPOOL.c_str(), &st), 0);
      plant("state", "c 10 0 5 10 " + std::to_string(this_spool ? st.st_dev : 0) + " " +
                         std::to_string(this_spool ? st.st_ino : 0) + "\n");
      if (*left) plant(left, message("gone"));
      const bool put_back = *left && !this_spool;
      std::string opened;
      Launched s = login(&opened);
      EXPECT_EQ(opened, ready_reply(put_back ? 3 : 2));
      EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
      EXPECT_EQ(read_file(SPOOL), put_back ? message("gone") + spool : spool);
      EXPECT_EQ(run_command("ls -A " + WORK_DIR).out, "lock\n");
      EXPECT_TRUE(syslog.wait_for("Recovered " + SPOOL + (put_back ? ": put back" : ": the killed session's write-back had ended")));
    }
  }
}

// A spool the user may only read cannot take mail put back: the login is
// turned away with the mail kept and the reason in the log, whether or not
// the killed session had recorded its state, until the spool is writable.
TEST_F(Recovery, RecoveryIntoAReadOnlySpoolSaysWhy) {
  SyslogCatcher syslog;
  const std::string a = message("a"), b = message("b"), c = message("c");
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "with a state file" : "without a state file");
    syslog.clear();
    ASSERT_EQ(run_command("rm -rf " + WORK_DIR).status, 0);
    write_spool(c);
    plant("work", a + b);
    plant("hold", "");
    if (recorded) plant("state", "w 0 0 " + std::to_string((a + b).size()) + " " + std::to_string((a + b).size()) + " 0 0\n");
    ASSERT_EQ(::chmod(SPOOL.c_str(), 0400), 0);
    std::string opened;
    Launched s = login(&opened);
    EXPECT_EQ(opened, "-ERR cannot open mailbox " + SPOOL + " or work file (disk space for /var/spool/pop/?)\r\n");
    command(s, "QUIT");
    EXPECT_TRUE(syslog.wait_for("Recovery of " + SPOOL + " refused: the spool is read-only for this user; its mail "
                                "stays in " + WORK_DIR));
    EXPECT_EQ(read_file(WORK), a + b);
    ASSERT_EQ(::chmod(SPOOL.c_str(), 0600), 0);
    Launched next = login(&opened);
    EXPECT_EQ(opened, ready_reply(3));
    EXPECT_EQ(command(next, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(read_file(SPOOL), a + b + c);
  }
}

// A session killed before its first state file was renamed into place left
// state.new and a spool it never touched: the next login removes it.
TEST_F(Recovery, AStateFileNeverRenamedGoes) {
  write_spool(message("a"));
  {
    std::string opened;
    Launched first = login(&opened);  // makes the work directory
    ASSERT_EQ(opened, ready_reply(1));
    EXPECT_EQ(command(first, "QUIT"), QUIT_REPLY);
  }
  write_file(WORK_DIR + "/state.new", "e 1 2 3 4 5 6\n", 0600);
  ASSERT_EQ(::chown((WORK_DIR + "/state.new").c_str(), UID, UID), 0);
  std::string opened;
  Launched s = login(&opened);
  EXPECT_EQ(opened, ready_reply(1));
  EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
  EXPECT_EQ(read_file(SPOOL), message("a"));
  EXPECT_EQ(run_command("ls -A " + WORK_DIR).out, "lock\n");
}

// A full disk at each step of the write-back: the session ends with a file
// I/O error and the spool as it was (a full spool disk has no room even for
// the dot lock); the next login always finds every message.
TEST_F(Recovery, FullDiskAtEachStepLosesNothing) {
  SyslogCatcher syslog;
  ASSERT_EQ(::mount("small", "/var/spool/mail", "tmpfs", 0, "size=1m,mode=2775,gid=8"), 0);
  ASSERT_EQ(::mount("small", "/var/spool/pop", "tmpfs", 0, "size=1m,mode=1777"), 0);
  const std::string spool = generated_spool(30, 300 * 1024);
  const std::string fresh = message("new", "delivered during the session\n");
  const std::string other = generated_spool(25, 250 * 1024);
  const std::string kept = spool.substr(spool.find("\nFrom ") + 1);
  // REMOVED: the spool is removed during the session, and only delivery may
  // make it again; the work file is then the only copy.
  enum Change { NONE, DELIVERY, REWRITE, REMOVED };
  struct Case {
    const char* name;
    Change change;
    const char* full;  // the disk that fills up before QUIT
    bool fails;
    // The spool once the session has ended (REMOVED: after a delivery has made
    // it again and the next login has put the mail back).
    std::string after;
  } cases[] = {
      {"the state file, nothing new", NONE, "/var/spool/pop", true, spool},
      {"the holding file, new mail", DELIVERY, "/var/spool/pop", true, spool + fresh},
      {"room for a rewritten spool that is larger", REWRITE, "/var/spool/mail", true, other},
      // The dot lock needs a file in the spool's directory.
      {"no room for the dot lock, new mail", DELIVERY, "/var/spool/mail", true, spool + fresh},
      {"the record of a removed spool's mail", REMOVED, "/var/spool/pop", true, spool + fresh},
  };
  // With -u the session's table comes from the record of the one before,
  // and its work file is made only at QUIT, onto the full disk or beside it.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"-u"}})
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name + std::string(options.empty() ? "" : ", -u"));
    // With -u no work file holds a copy of the spool before it is needed:
    // the mail of a spool removed during the session went with it.
    if (!options.empty() && t.change == REMOVED) continue;
    syslog.clear();
    ::unlink("/var/spool/mail/filler");
    ::unlink("/var/spool/pop/filler");
    ::unlink((WORK_DIR + "/table").c_str());
    write_spool(spool);
    std::string opened;
    if (!options.empty()) {
      Launched before = login(&opened, options);
      EXPECT_EQ(command(before, "QUIT"), QUIT_REPLY);
      ASSERT_TRUE(file_exists(WORK_DIR + "/table"));
    }
    Launched s = login(&opened, options);
    ASSERT_EQ(opened, ready_reply(30));
    EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
    if (t.change == DELIVERY) deliver_by_flock(fresh);
    if (t.change == REWRITE) {
      ASSERT_EQ(::truncate(SPOOL.c_str(), 0), 0);
      deliver_by_flock(other);
    }
    if (t.change == REMOVED) {
      ASSERT_EQ(::unlink(SPOOL.c_str()), 0);
    }
    fill(t.full);
    if (t.fails) {
      EXPECT_EQ(command(s, "QUIT"), ABORT_IO);
      EXPECT_EQ(exit_code(s.wait()), 52);
      const std::string logged =
          t.change == REMOVED
              ? "Write-back of " + SPOOL +
                    " failed (No such file or directory) and could not be recorded (No space left on device); its "
                    "mail is kept in " + WORK
          : options.empty()
              ? "Write-back of " + SPOOL + " failed (No space left on device); the spool was left as it was"
              // With -u the work file is made at QUIT, and a full spool disk has
              // no room for the dot lock that making it takes.
              : "Work file for " + SPOOL + " could not be made (No space left on device); nothing was deleted";
      EXPECT_TRUE(syslog.wait_for(logged)) << logged;
    } else {
      EXPECT_EQ(command(s, "QUIT"), QUIT_REPLY);
      EXPECT_EQ(exit_code(s.wait()), 0);
    }
    ::unlink((std::string(t.full) + "/filler").c_str());
    if (t.change == REMOVED) {
      EXPECT_FALSE(file_exists(SPOOL));
      EXPECT_EQ(read_file(WORK), spool);
      write_spool(fresh);
    } else {
      EXPECT_EQ(read_file(SPOOL), t.after);
      EXPECT_EQ(leftovers(), "lock\n");
    }
    Launched next = login(&opened, options);
    // Every message is back, the one marked for deletion too.
    if (t.change == REMOVED) {
      EXPECT_EQ(opened, ready_reply(31));
    } else {
      EXPECT_EQ(opened.rfind("+OK ", 0), 0u) << opened;
    }
    EXPECT_EQ(command(next, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(read_file(SPOOL), t.after);
    EXPECT_EQ(leftovers(), "lock\n");
  }
}

// ---- the kill loop ------------------------------------------------------

constexpr int INITIAL = 40;
constexpr int ROUNDS = 120;
constexpr auto TIME_LIMIT = 40s;

std::string token_of(int n) { return "km" + std::to_string(n); }

// The headers and body of message n, as an agent is given it.  Bodies vary
// in size and hold lines the copies must keep: dots, quoted separators, a
// line longer than the server's line buffer.
std::string text_of(int n) {
  std::string t = "From: sender@example.org\nDate: Mon, 21 Dec 2026 09:00:00 +0000\nMessage-Id: <" + token_of(n) +
                  ">\nSubject: " + token_of(n) + "\n\n";
  std::string body = "body of " + token_of(n) + "\n.\n..dots\n>From a quoted line\n";
  if (n % 5 == 0) body += std::string(1500, 'l') + "\n";
  // Some large ones at the start make the write-back long enough to be hit.
  if (n < INITIAL && n % 4 == 0)
    for (int i = 0; i < 4000; ++i) body += "filler line " + std::to_string(i) + " of a large message\n";
  for (int i = 0; i < 40 + (n * 37) % 300; ++i) body += "line " + std::to_string(i) + " of " + token_of(n) + "\n";
  return t + body + "end of " + token_of(n) + "\n";
}

std::string body_of(const std::string& text) { return text.substr(text.find("\n\n") + 2); }

// The body message n has in the spool: procmail (odd numbers from 1000 on)
// ends each message with an empty line.
std::string stored_body(int n) { return body_of(text_of(n)) + (n >= 1000 && n % 2 == 1 ? "\n" : ""); }

// The token in a stored message's Message-Id, or empty.
std::string token_in(const std::string& stored) {
  std::size_t at = stored.find("Message-Id: <");
  if (at == std::string::npos || at > stored.find("\n\n")) return "";
  at += 13;
  return stored.substr(at, stored.find('>', at) - at);
}

// Messages of a spool: the text after each separator line; what comes
// before the first separator goes to *preamble.
std::vector<std::string> split_spool(const std::string& spool, std::string* preamble) {
  std::vector<std::string> out;
  std::size_t at = 0;
  std::size_t start = std::string::npos;
  while (at < spool.size()) {
    std::size_t nl = spool.find('\n', at);
    std::size_t next = nl == std::string::npos ? spool.size() : nl + 1;
    if (spool.compare(at, 5, "From ") == 0) {
      if (start == std::string::npos)
        *preamble = spool.substr(0, at);
      else
        out.push_back(spool.substr(start, at - start));
      start = next;
    }
    at = next;
  }
  if (start == std::string::npos)
    *preamble = spool;
  else
    out.push_back(spool.substr(std::min(start, spool.size())));
  return out;
}

// Delivers numbered messages through procmail and exim4 by turns until
// stopped, and keeps the numbers of those the agent took.
class Agents {
public:
  ~Agents() {
    if (thread_.joinable()) stop();
  }
  void start() {
    thread_ = std::thread([this] {
      for (int n = 1000; !stop_; ++n) {
        bool by_exim = n % 2 == 0;
        std::string text = text_of(n);
        bool ok = by_exim ? exim_deliver(USER, text, "/tmp/agent-mail")
                          : (write_file("/tmp/agent-mail", text, 0644),
                             run_command("/usr/bin/procmail -d " + std::string(USER) + " < /tmp/agent-mail").status == 0);
        std::lock_guard held(lock_);
        if (ok)
          delivered_.push_back(n);
        else
          failures_ += "delivery of " + token_of(n) + (by_exim ? " by exim4" : " by procmail") + " failed; ";
        (by_exim ? by_exim_ : by_procmail_) += ok ? 1 : 0;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop() {
    stop_ = true;
    thread_.join();
  }
  std::vector<int> delivered() {
    std::lock_guard held(lock_);
    return delivered_;
  }
  std::string failures_;
  int by_exim_ = 0, by_procmail_ = 0;

private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<int> delivered_;
};

// Waits for the state file to be replaced `times` times (each phase of a
// rewrite replaces it), or for `limit`.
bool wait_for_state(int watch, int times, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buf[4096];
  while (times > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{watch, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    ssize_t n = ::read(watch, buf, sizeof buf);
    for (char* at = buf; n > 0 && at < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(at);
      if (e->len > 0 && std::string(e->name) == "state") --times;
      at += sizeof(inotify_event) + e->len;
    }
  }
  return true;
}

void kill_loop(const std::vector<std::string>& options) {
  SyslogCatcher syslog;
  exim_setup();
  // procmail delivers to /var/mail, which the sandbox leaves on the host.
  ASSERT_EQ(::mount("/var/spool/mail", "/var/mail", nullptr, MS_BIND, nullptr), 0);
  std::string spool;
  for (int n = 0; n < INITIAL; ++n) spool += "From init@example.org Mon Dec 21 08:00:00 2026\n" + text_of(n);
  write_spool(spool);
  {
    std::string opened;
    Launched first = login(&opened, options);  // makes the work directory to watch
    ASSERT_EQ(opened, ready_reply(INITIAL));
    command(first, "QUIT");
  }
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(::inotify_add_watch(watch, WORK_DIR.c_str(), IN_MOVED_TO), 0);

  Agents agents;
  agents.start();
  std::mt19937 rng(20261221);
  std::map<std::string, std::string> seen;  // token -> stored text as retrieved
  std::set<std::string> deleted, maybe_deleted;
  std::map<std::string, int> kills;
  int rounds = 0, refused = 0;
  long quit_us = 2000;  // how long a write-back took, lately
  const auto start = std::chrono::steady_clock::now();
  for (; rounds < ROUNDS && std::chrono::steady_clock::now() - start < TIME_LIMIT; ++rounds) {
    syslog.collect();  // a full log socket would hold the server up
    std::string opened;
    Launched s = login(&opened, options);
    int count = -1;
    if (std::sscanf(opened.c_str(), "+OK %d messages ready", &count) != 1) {
      ++refused;
      ADD_FAILURE() << "round " << rounds << ": " << opened;
      continue;
    }
    std::vector<std::string> marked;
    for (int m = 1; m <= count; ++m) {
      if (rng() % 5 != 0 && !(marked.empty() && m == count)) continue;
      std::string sent = multi(s, "RETR " + std::to_string(m));
      ASSERT_EQ(sent.rfind("+OK message ", 0), 0u) << sent;
      sent.erase(0, sent.find("\r\n") + 2);
      sent.resize(sent.size() - 3);
      std::string stored = stored_form(sent);
      std::string token = token_in(stored);
      ASSERT_FALSE(token.empty()) << stored.substr(0, 200);
      EXPECT_EQ(body_of(stored), stored_body(std::stoi(token.substr(2)))) << token;
      auto [it, fresh] = seen.emplace(token, stored);
      if (!fresh) {
        EXPECT_EQ(it->second, stored) << token << " changed between sessions";
      }
      ASSERT_EQ(command(s, "DELE " + std::to_string(m)), "+OK message " + std::to_string(m) + " marked for deletion\r\n");
      marked.push_back(token);
      if (marked.size() == 4) break;
    }
    char buf[4096];
    while (::read(watch, buf, sizeof buf) > 0) {
    }
    // Killed in the session, at a random moment after QUIT (most often in
    // the write-back), right after the rewrite's first or second phase was
    // recorded, or not at all.
    const unsigned mode = rng() % 10;
    const auto quit_at = std::chrono::steady_clock::now();
    std::string kind;
    if (mode < 2) {
      kind = "in the session";
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    } else {
      s.send("QUIT\r\n");
      if (mode < 6) {
        kind = "at a random point after QUIT";
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (quit_us + 1)));
      } else if (mode < 9) {
        int phase = 1 + static_cast<int>(rng() % 2);
        kind = "at phase " + std::to_string(phase) + " of the rewrite";
        if (!wait_for_state(watch, phase, 1500ms)) kind = "";
      }
    }
    if (!kind.empty()) ::kill(s.pid, SIGKILL);
    std::string rest = s.read_line(5s);
    // The reply comes once the write-back is done: the span random kills aim at.
    if (mode == 9)
      quit_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - quit_at).count();
    rest += s.read_all(5s);
    int code = exit_code(s.wait());
    if (rest.find(QUIT_REPLY) != std::string::npos) {
      deleted.insert(marked.begin(), marked.end());
    } else {
      ASSERT_EQ(code, 128 + SIGKILL) << rest;
      ++kills[kind];
      maybe_deleted.insert(marked.begin(), marked.end());
    }
  }
  {
    // Puts back what the last kill left, before the agents stop: a dot lock
    // a killed session left (where no keeper removes it) is broken by a
    // login, while exim4, which judges a lock by its age alone, waits.
    std::string opened;
    Launched last = login(&opened);
    EXPECT_EQ(opened.rfind("+OK ", 0), 0u) << opened;
    EXPECT_EQ(command(last, "QUIT"), QUIT_REPLY);
  }
  agents.stop();
  EXPECT_EQ(agents.failures_, "");
  EXPECT_EQ(exim_queued(), "0\n");
  EXPECT_EQ(refused, 0);
  {
    std::string opened;
    Launched last = login(&opened, options);  // puts back what the last kill left
    EXPECT_EQ(opened.rfind("+OK ", 0), 0u) << opened;
    EXPECT_EQ(command(last, "QUIT"), QUIT_REPLY);
  }
  EXPECT_EQ(leftovers(), "lock\n");

  std::string preamble;
  std::vector<std::string> messages = split_spool(read_file(SPOOL), &preamble);
  EXPECT_EQ(preamble, "");
  std::map<std::string, int> found;
  for (const std::string& m : messages) {
    std::string token = token_in(m);
    ASSERT_FALSE(token.empty()) << "a message that was never delivered: " << m.substr(0, 200);
    ++found[token];
    EXPECT_EQ(body_of(m), stored_body(std::stoi(token.substr(2)))) << token;
    if (auto it = seen.find(token); it != seen.end()) {
      EXPECT_EQ(it->second, m) << token << " differs from what was retrieved";
    }
  }
  std::vector<std::string> all;
  for (int n = 0; n < INITIAL; ++n) all.push_back(token_of(n));
  for (int n : agents.delivered()) all.push_back(token_of(n));
  int back = 0;
  for (const std::string& token : all) {
    int times = found.count(token) ? found[token] : 0;
    found.erase(token);
    if (deleted.count(token)) {
      EXPECT_EQ(times, 0) << token << " was deleted in a session that ended";
    } else if (maybe_deleted.count(token)) {
      EXPECT_LE(times, 1) << token;
      back += times;
    } else {
      EXPECT_EQ(times, 1) << token;
    }
  }
  EXPECT_TRUE(found.empty()) << found.size() << " unknown messages, the first " << found.begin()->first;
  int recoveries = 0;
  for (const SyslogLine& l : syslog.collect()) recoveries += l.message.rfind("Recovered " + SPOOL, 0) == 0 ? 1 : 0;

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string kinds;
  for (const auto& [kind, n] : kills) kinds += std::to_string(n) + " " + kind + ", ";
  std::printf("kill loop%s: %d sessions in %.1f s; kills: %s%d logins recovered; %d delivered by exim4 and %d by "
              "procmail during them; %zu deleted, %zu marked in killed sessions of which %d came back; %zu messages "
              "in the spool at the end\n",
              options.empty() ? "" : " with -u", rounds, seconds, kinds.c_str(), recoveries, agents.by_exim_, agents.by_procmail_, deleted.size(),
              maybe_deleted.size(), back, messages.size());
  EXPECT_GT(recoveries, 0);
}

TEST_F(Recovery, KilledAtRandomPointsWhileAgentsDeliverLosesNothing) { kill_loop({}); }

// The same with the table kept between sessions: taken from the record, or
// from a spool that only grew, while the agents deliver and sessions die.
TEST_F(Recovery, KilledAtRandomPointsWithKeptTablesLosesNothing) { kill_loop({"-u"}); }

}  // namespace
