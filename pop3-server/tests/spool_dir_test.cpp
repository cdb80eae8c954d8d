// SPDX-License-Identifier: BSD-2-Clause
// The spool directory as Debian ships it (2775 root:mail): only the delivery
// agent creates spools there, so a session cannot make a missing one again.
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace pop3_fixtures::mailbox;

namespace {

class SpoolDir : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    struct stat st {};
    ASSERT_EQ(::stat("/var/spool/mail", &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 02775u);
    ASSERT_EQ(st.st_gid, getgrnam("mail")->gr_gid);
    add_user();
  }
};

// A spool removed while the session runs (another mail reader that removes
// an emptied spool, say): the work file then holds the only copy of the
// mail, and it stays, named in the log, whether or not the session marked
// anything; the first login after a delivery has made the spool again puts
// it back.  (Where the user may create the spool, the session makes it again
// and writes the kept mail into it.)
TEST_F(SpoolDir, SpoolRemovedDuringTheSessionKeepsTheWorkFile) {
  for (const bool mark : {false, true}) {
    SCOPED_TRACE(mark ? "a message marked" : "nothing marked");
    const std::string spool = message("a") + message("b");
    write_spool(spool);
    SyslogCatcher syslog;
    std::string opened;
    Launched s = login(&opened);
    ASSERT_EQ(opened, ready_reply(2));
    if (mark) {
      EXPECT_EQ(command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
    }
    ASSERT_EQ(::unlink(SPOOL.c_str()), 0);

    EXPECT_EQ(command(s, "QUIT"), "-ERR POP3 Server Abnormal Shutdown: File I/O error\r\n");
    EXPECT_EQ(exit_code(s.wait()), 52);
    EXPECT_FALSE(file_exists(SPOOL));
    EXPECT_EQ(read_file(WORK), spool);
    auto line = syslog.wait_for("Write-back of " + SPOOL + " failed");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->message, "Write-back of " + SPOOL + " failed (No such file or directory); its mail is kept in " +
                                 WORK + " and " + HOLD + " and put back at the next login");

    // The next session finds no spool, an empty mailbox, and leaves it so.
    Launched next = login(&opened);
    EXPECT_EQ(opened, ready_reply(0));
    command(next, "QUIT");
    EXPECT_EQ(exit_code(next.wait()), 0);
    EXPECT_FALSE(file_exists(SPOOL));
    EXPECT_EQ(read_file(WORK), spool);

    const std::string fresh = message("c");
    write_spool(fresh);
    Launched again = login(&opened);
    EXPECT_EQ(opened, ready_reply(3));
    EXPECT_EQ(command(again, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
    EXPECT_EQ(read_file(SPOOL), spool + fresh);
    EXPECT_FALSE(file_exists(WORK));
  }
}

// A missing spool is an empty mailbox, and the session leaves it missing.
TEST_F(SpoolDir, MissingSpoolIsEmptyAndStaysMissing) {
  std::string opened;
  Launched s = login(&opened);
  EXPECT_EQ(opened, ready_reply(0));
  EXPECT_EQ(command(s, "STAT"), "+OK 0 0\r\n");
  EXPECT_EQ(command(s, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
  EXPECT_EQ(exit_code(s.wait()), 0);
  EXPECT_FALSE(file_exists(SPOOL));
  EXPECT_FALSE(file_exists(WORK));
}

}  // namespace

// The work directory's parent as an install leaves it (root 0755) serves a
// first login; where it is missing the reply stays as it was and the log
// says why.
TEST_F(SpoolDir, WorkDirectoryParentAsInstalledOrMissing) {
  struct Case {
    const char* name;
    bool present;
  } cases[] = {{"root 0755", true}, {"missing", false}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    run_command("rm -rf /var/spool/pop");
    if (t.present) {
      ASSERT_EQ(::mkdir("/var/spool/pop", 0755), 0);
    }
    write_spool(message("a"));
    SyslogCatcher syslog;
    std::string opened;
    Launched s = login(&opened);
    if (t.present) {
      EXPECT_EQ(opened, ready_reply(1));
    } else {
      EXPECT_EQ(opened, "-ERR being read already " + SPOOL + "\r\n");
      EXPECT_TRUE(syslog.wait_for("Cannot open or make the work directory " + WORK_DIR +
                                  ": No such file or directory"));
    }
    EXPECT_EQ(command(s, "QUIT"), "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n");
    EXPECT_EQ(exit_code(s.wait()), 0);
  }
}
