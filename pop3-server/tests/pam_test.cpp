// SPDX-License-Identifier: BSD-2-Clause
// Password logins through PAM (-P) with the shipped service file and the
// host's real modules: pam_unix on the shadow file, pam_nologin, pam_access,
// an account known only through a second NSS source (libnss-extrausers), and
// pam_exec recording the session that spans the mail session.
#include <chrono>
#include <csignal>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "md5.hpp"
#include "pop3_fixtures.hpp"
#include "support.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char* PASSWORD = "pam pass";
constexpr const char* EVENTS = "/tmp/pam-events";
const std::string QUIT_REPLY = "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n";
const std::string REFUSED = "-ERR invalid usercode or password, please try again\r\n";

void add_user(const std::string& name, uid_t uid, const std::string& setup = "") {
  Account a;
  a.name = name;
  a.uid = a.gid = uid;
  a.home = "/tmp";
  a.shadow_field = make_hash(PASSWORD, "$1$");
  add_account(a);
  if (!setup.empty()) {
    ASSERT_EQ(exit_code(run_command(setup + " " + name).status), 0) << setup;
  }
}

void add_spool(const std::string& name, uid_t uid) {
  const std::string spool = "/var/spool/mail/" + name;
  write_file(spool, "From x@example.org Mon Dec 21 09:00:00 2026\nSubject: s\n\nhi\n", 0600);
  ASSERT_EQ(::chown(spool.c_str(), uid, uid), 0);
}

std::string ready(const std::string& name) {
  return "+OK 1 messages ready for " + name + " in /var/spool/mail/" + name + "\r\n";
}

class Pam : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    // The shipped file, and a hook that records the session's ends.
    std::string service = read_file(source_path("deploy/pam.d/pop3"));
    write_file("/etc/pam.d/pop3", service, 0644);
    write_file("/tmp/pam-hook", "#!/bin/sh\necho \"$PAM_TYPE $PAM_USER $PAM_RHOST $PAM_TTY\" >> /tmp/pam-events\n",
               0755);
    write_file("/etc/pam.d/pop3-hooked", service + "session optional pam_exec.so /tmp/pam-hook\n", 0644);
    // An account only a second NSS source knows, as LDAP or SSSD would give it.
    ASSERT_EQ(::mount("extrausers", "/var/lib/extrausers", "tmpfs", 0, "mode=0755"), 0);
    write_file("/var/lib/extrausers/passwd", "nadia:x:3100:3100::/tmp:/bin/sh\n", 0644);
    write_file("/var/lib/extrausers/group", "nadia:x:3100:\n", 0644);
    write_file("/var/lib/extrausers/shadow", "nadia:" + make_hash(PASSWORD, "$1$") + ":19000:0:99999:7:::\n", 0640);
    ASSERT_EQ(exit_code(run_command("sed -i -E 's/^(passwd|group|shadow):(.*)$/\\1:\\2 extrausers/' "
                                    "/etc/nsswitch.conf")
                            .status),
              0);
  }
};

struct Row {
  const char* name;
  std::string user;
  std::string password;
  std::string reply;
  std::vector<std::string> log;  // lines the login must write
};

// The account table: each row's reply and log lines.  Every refusal comes
// after the server's own five-second brake, and only after it.
TEST_F(Pam, AccountTable) {
  add_user("carol", 2001);
  add_user("dave", 2002, "chage -E 0");
  add_user("erin", 2003, "chage -d 0");
  add_user("frank", 2004, "usermod -L");
  add_user("gina", 2005);
  write_file("/etc/security/access.conf", "-:gina:ALL\n", 0644);
  add_spool("carol", 2001);
  add_spool("nadia", 3100);
  const std::string from = " from 127.0.0.1";
  const Row rows[] = {
      {"a right password", "carol", PASSWORD, ready("carol"), {"Servicing carol @ 127.0.0.1"}},
      {"a wrong password", "carol", "wrong", REFUSED, {"Invalid user or password for \"carol\"" + from}},
      {"no such user", "nobody-here", PASSWORD, REFUSED, {"Invalid user or password for \"nobody-here\"" + from}},
      // Debian's common-account turns pam_unix's verdict into pam_deny's;
      // pam_unix says why itself.
      {"expired (chage -E 0)", "dave", PASSWORD, REFUSED,
       {"Account refused (Authentication failure): dave" + from, "account dave has expired"}},
      {"must change (chage -d 0)", "erin", PASSWORD, REFUSED, {"Password change required: erin" + from}},
      {"locked (usermod -L)", "frank", PASSWORD, REFUSED,
       {"User locked: frank", "Invalid user or password for \"frank\"" + from}},
      {"refused by pam_access", "gina", PASSWORD, REFUSED, {"Account refused (Permission denied): gina" + from}},
      {"known only through NSS", "nadia", PASSWORD, ready("nadia"), {"Servicing nadia @ 127.0.0.1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SyslogCatcher syslog;
    const auto began = std::chrono::steady_clock::now();
    Launched s = pop3_fixtures::start_server({"-P", "pop3"}, 1, 50);
    s.read_line();
    pop3_fixtures::command(s, "USER " + r.user);
    EXPECT_EQ(pop3_fixtures::command(s, "PASS " + r.password), r.reply);
    const bool refused = r.reply == REFUSED;
    if (refused) {
      // pam_unix's own two seconds would show here; the brake is 0.1 s.
      EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
      EXPECT_EQ(read_file(pop3_fixtures::SHIM_LOG).find("sleep 5\n") != std::string::npos, true);
    }
    EXPECT_EQ(pop3_fixtures::command(s, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(exit_code(s.wait()), 0);
    for (const std::string& line : r.log) EXPECT_TRUE(syslog.wait_for(line, 5s).has_value()) << line;
    if (refused) {
      EXPECT_FALSE(syslog.contains("Servicing"));
    }
    // An account's refusal has its own line in place of the wrong password's.
    if (r.log[0].rfind("Account", 0) == 0 || r.log[0].rfind("Password change", 0) == 0) {
      EXPECT_FALSE(syslog.contains("Invalid user"));
    }
  }
}

TEST_F(Pam, NologinRefusesEveryoneButTheFileGoes) {
  add_user("carol", 2001);
  add_spool("carol", 2001);
  for (bool nologin : {true, false}) {
    SCOPED_TRACE(nologin ? "/etc/nologin" : "no /etc/nologin");
    if (nologin) write_file("/etc/nologin", "maintenance\n", 0644);
    if (!nologin) ::unlink("/etc/nologin");
    SyslogCatcher syslog;
    Launched s = pop3_fixtures::start_server({"-P", "pop3"}, 1, 50);
    s.read_line();
    pop3_fixtures::command(s, "USER carol");
    EXPECT_EQ(pop3_fixtures::command(s, std::string("PASS ") + PASSWORD), nologin ? REFUSED : ready("carol"));
    EXPECT_EQ(pop3_fixtures::command(s, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(exit_code(s.wait()), 0);
    if (nologin) {
      EXPECT_TRUE(syslog.wait_for("Account refused (Authentication failure): carol from 127.0.0.1", 5s).has_value());
    }
  }
}

// The PAM session opens before the mailbox and closes after the write-back,
// by root; the session's exit status is the server's.  APOP keeps the
// secrets file and opens no PAM session.
TEST_F(Pam, SessionSpansTheMailSessionAndApopIsUnchanged) {
  add_user("carol", 2001);
  add_spool("carol", 2001);
  {
    Launched s = pop3_fixtures::start_server({"-P", "pop3-hooked"});
    s.read_line();
    pop3_fixtures::command(s, "USER carol");
    EXPECT_EQ(pop3_fixtures::command(s, std::string("PASS ") + PASSWORD), ready("carol"));
    EXPECT_EQ(read_file(EVENTS), "open_session carol 127.0.0.1 pop3\n");
    EXPECT_EQ(pop3_fixtures::command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
    EXPECT_EQ(pop3_fixtures::command(s, "QUIT"), QUIT_REPLY);
    EXPECT_EQ(exit_code(s.wait()), 0);
    // Closed by root once the session has gone, however it ended.
    EXPECT_TRUE(wait_until([] { return read_file(EVENTS).find("close_session") != std::string::npos; }));
    EXPECT_EQ(read_file(EVENTS), "open_session carol 127.0.0.1 pop3\nclose_session carol 127.0.0.1 pop3\n");
    EXPECT_EQ(read_file("/var/spool/mail/carol"), "");
  }
  ::unlink(EVENTS);
  {
    add_spool("carol", 2001);
    Launched s = pop3_fixtures::start_server({"-P", "pop3-hooked"});
    s.read_line();
    pop3_fixtures::command(s, "USER carol");
    EXPECT_EQ(pop3_fixtures::command(s, std::string("PASS ") + PASSWORD), ready("carol"));
    ASSERT_EQ(::kill(s.pid, SIGKILL), 0);
    EXPECT_EQ(exit_code(s.wait()), 128 + SIGKILL);
    EXPECT_TRUE(wait_until([] { return read_file(EVENTS).find("close_session") != std::string::npos; }));
    EXPECT_EQ(read_file(EVENTS), "open_session carol 127.0.0.1 pop3\nclose_session carol 127.0.0.1 pop3\n");
  }
  ::unlink(EVENTS);
  add_spool("carol", 2001);
  write_file("/etc/apop", "carol:apop secret\n", 0600);
  Launched s = pop3_fixtures::start_server({"-P", "pop3-hooked"});
  const std::string greeting = s.read_line();
  const std::string stamp = greeting.substr(greeting.find('<'), greeting.find('>') - greeting.find('<') + 1);
  const std::string challenge = stamp + "apop secret";
  char digest[33];
  digest_hex(challenge.data(), challenge.size(), digest);
  EXPECT_EQ(pop3_fixtures::command(s, std::string("APOP carol ") + digest), ready("carol"));
  EXPECT_EQ(pop3_fixtures::command(s, "QUIT"), QUIT_REPLY);
  EXPECT_EQ(exit_code(s.wait()), 0);
  EXPECT_FALSE(file_exists(EVENTS));
}

}  // namespace
