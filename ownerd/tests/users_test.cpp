// SPDX-License-Identifier: BSD-2-Clause
// Users' own replies within the administrator's grant: what each grant
// lets a user's file choose, files the server must refuse to read on the
// user's behalf, the grant file read again on SIGHUP, and a running
// server seeing at once every change of a user's file and of the names.
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <syslog.h>

#include "ident_fixtures.hpp"

namespace {

using namespace ident_test;
using testing_support::SyslogCatcher;
using testing_support::write_file;

constexpr uid_t guest = 500, alice = 4711;

class Users : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    // The homes live in the sandbox's own /tmp.
    ::mkdir("/tmp/homes", 0755);
    for (auto [name, uid] : {std::pair{"guest", guest}, std::pair{"alice", alice}}) {
      const std::string home = std::string("/tmp/homes/") + name;
      testing_support::add_account({.name = name, .uid = uid, .gid = uid, .passwd_field = "x",
                                    .shadow_field = std::nullopt, .home = home, .shell = "/bin/sh"});
      ::mkdir(home.c_str(), 0700);
      ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
      ::unlink((home + "/.ownerd").c_str());
    }
    write_file("/etc/users.conf", "users:grants = /etc/ownerd.users\n");
  }
  // guest's file, written as guest would.
  static void user_file(const std::string& text) {
    write_file("/tmp/homes/guest/.ownerd", text);
    ASSERT_EQ(::chown("/tmp/homes/guest/.ownerd", guest, guest), 0);
  }
  static std::string exchange(const std::string& query, std::vector<std::string> args = {"-C", "/etc/users.conf"}) {
    return inetd_exchange(std::move(args), query + "\r\n");
  }
};

std::string ports(const OwnedConnection& c) {
  return std::to_string(c.server_port) + " , " + std::to_string(c.client_port);
}

TEST_F(Users, TheUsersFileChoosesWithinTheGrant) {
  OwnedConnection c(guest, alice);
  ASSERT_TRUE(c.ok());
  const std::string q = ports(c), named = q + " : USERID : UNIX :guest\r\n", hidden = q + " : ERROR : HIDDEN-USER\r\n";
  const std::string here = "rport " + std::to_string(c.client_port), elsewhere = "rport 1-10";
  struct Case {
    const char* what;
    std::string grants, file, expected;
  };
  const std::vector<Case> cases = {
      {"no grant for the user", "alice hide\n", "hide\n", named},
      {"hidden", "guest hide\n", "hide\n", hidden},
      {"granted to everyone", "* hide,name\n", "hide\n", hidden},
      {"a chosen name", "guest name\n", "name ircnick\n", q + " : USERID : UNIX :ircnick\r\n"},
      {"the user's own name", "guest name\n", "name guest\n", named},
      {"another user's name, not granted", "guest name\n", "name alice\n", named},
      {"another user's name, granted", "guest name,any-name\n", "name alice\n", q + " : USERID : UNIX :alice\r\n"},
      {"a name that would break the reply", "guest name\n", "name a:b\nname x,y\n", named},
      {"numeric", "guest numeric\n", "numeric\n", q + " : USERID : OTHER :500\r\n"},
      {"a reply not granted", "guest hide\n", "numeric\n", named},
      {"the first granted line decides", "guest hide,random\n", "numeric\nhide\nrandom\n", hidden},
      {"the file's place matches", "guest hide\n", "hide " + here + "\n", hidden},
      {"the file's place does not", "guest hide\n", "hide " + elsewhere + "\n", named},
      {"the grant's place does not", "guest hide " + elsewhere + "\n", "hide\n", named},
      {"the grant's address matches", "guest hide laddr 127.0.0.0/8 raddr 127.0.0.1\n", "hide\n", hidden},
      {"the grant's address does not", "guest hide raddr 10.0.0.0/8\n", "hide\n", named},
      {"a bad grant line grants nothing", "guest hide lport 0-70000\n* bogus\n", "hide\n", named},
      {"no file", "guest hide\n", "", named},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("/etc/ownerd.users", c.grants);
    ::unlink("/tmp/homes/guest/.ownerd");
    if (!c.file.empty()) user_file(c.file);
    EXPECT_EQ(exchange(q), c.expected);
  }
  // A random name is no local user's, and new each time.
  write_file("/etc/ownerd.users", "guest random\n");
  user_file("random\n");
  const std::string first = exchange(q), second = exchange(q);
  const std::string prefix = q + " : USERID : UNIX :";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const std::string name = first.substr(prefix.size(), first.size() - prefix.size() - 2);
  EXPECT_EQ(name.size(), 8u);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << name;
  EXPECT_NE(first, second);
  // Without the setting neither file is read.
  user_file("hide\n");
  write_file("/etc/ownerd.users", "* hide\n");
  EXPECT_EQ(exchange(q, {}), named);
}

// The server reads the user's file as root through its helper, but only
// what the user could have read themselves, and nothing that could hold it.
// A file it refuses tells nothing, so the user is not named.
TEST_F(Users, FilesTheServerMustNotReadForTheUserNameNoOne) {
  OwnedConnection c(guest, alice);
  ASSERT_TRUE(c.ok());
  const std::string q = ports(c), unknown = q + " : ERROR : UNKNOWN-ERROR\r\n";
  write_file("/etc/ownerd.users", "guest hide\n");
  write_file("/etc/secret-hide", "hide\n", 0600);
  ASSERT_EQ(::chown("/etc/secret-hide", guest, guest), 0);
  struct Case {
    const char* what;
    std::function<void()> place;
  };
  const std::vector<Case> cases = {
      {"a symlink", [] { ASSERT_EQ(::symlink("/etc/secret-hide", "/tmp/homes/guest/.ownerd"), 0); }},
      {"a FIFO", [] { ASSERT_EQ(::mkfifo("/tmp/homes/guest/.ownerd", 0644), 0); }},
      {"a directory", [] { ASSERT_EQ(::mkdir("/tmp/homes/guest/.ownerd", 0755), 0); }},
      {"another's file", [] { write_file("/tmp/homes/guest/.ownerd", "hide\n"); }},
      {"too large", [] { user_file("hide\n" + std::string(5000, '#') + "\n"); }},
      {"unreadable to its owner", [] {
         user_file("hide\n");
         ASSERT_EQ(::chmod("/tmp/homes/guest/.ownerd", 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink("/tmp/homes/guest/.ownerd");
    ::rmdir("/tmp/homes/guest/.ownerd");
    c.place();
    EXPECT_EQ(exchange(q), unknown);
  }
  // A home the user could not reach: their own file in a folder closed to
  // them, which the helper, as root, could read.
  ASSERT_EQ(::mkdir("/tmp/closed", 0700), 0);
  ASSERT_EQ(::mkdir("/tmp/closed/moved", 0755), 0);
  testing_support::add_account({.name = "moved", .uid = 4730, .gid = 4730, .passwd_field = "x",
                                .shadow_field = std::nullopt, .home = "/tmp/closed/moved", .shell = "/bin/sh"});
  write_file("/tmp/closed/moved/.ownerd", "hide\n");
  ASSERT_EQ(::chown("/tmp/closed/moved/.ownerd", 4730, 4730), 0);
  OwnedConnection m(4730, alice);
  ASSERT_TRUE(m.ok());
  write_file("/etc/ownerd.users", "* hide\n");
  EXPECT_EQ(exchange(ports(m)), ports(m) + " : ERROR : UNKNOWN-ERROR\r\n");
  ASSERT_EQ(::chmod("/tmp/closed", 0711), 0);
  EXPECT_EQ(exchange(ports(m)), ports(m) + " : ERROR : HIDDEN-USER\r\n");
}

// A server that runs on asks one question after another of the same
// server, each straight after a change: a reply from what it read before
// the change would show here.
// The whole answer of the server on port to one query about c.
std::string ask_server(int port, const OwnedConnection& c) {
  const int fd = dial(port);
  EXPECT_GE(fd, 0);
  send_all(fd, ports(c) + "\r\n");
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

class RunningUsers : public Users {
protected:
  void SetUp() override {
    Users::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_file("/etc/ownerd.users", "guest hide,name\n");
    start(server, {"-I", "-P", "/run/users.pid", "-p", "2412", "-C", "/etc/users.conf"});
    ASSERT_TRUE(wait_listening(2412));
  }
  std::string ask(const OwnedConnection& c) { return ask_server(2412, c); }
  Process server;
};

TEST_F(RunningUsers, EveryChangeOfTheUsersFileInAClosedHomeIsSeenAtOnce) {
  OwnedConnection c(guest, alice);
  ASSERT_TRUE(c.ok());
  const std::string q = ports(c), named = q + " : USERID : UNIX :guest\r\n", hidden = q + " : ERROR : HIDDEN-USER\r\n";
  const std::string file = "/tmp/homes/guest/.ownerd";
  // The same bytes over the old ones, through the file's own inode: no
  // entry of the home changes.
  const auto overwrite = [&](const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {"no file", [] {}, named},
      {"a new file", [] { user_file("hide\n"); }, hidden},
      {"rewritten in place", [&] { user_file("name aaaa\n"); }, q + " : USERID : UNIX :aaaa\r\n"},
      {"overwritten, the same length", [&] { overwrite("name bbbb\n"); }, q + " : USERID : UNIX :bbbb\r\n"},
      {"replaced by a rename", [&] {
         write_file("/tmp/homes/guest/.ownerd.new", "hide\n");
         ASSERT_EQ(::chown("/tmp/homes/guest/.ownerd.new", guest, guest), 0);
         ASSERT_EQ(::rename("/tmp/homes/guest/.ownerd.new", file.c_str()), 0);
       }, hidden},
      {"made unreadable to its owner", [&] { ASSERT_EQ(::chmod(file.c_str(), 0), 0); }, q + " : ERROR : UNKNOWN-ERROR\r\n"},
      {"readable again", [&] { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); }, hidden},
      {"given to another user", [&] { ASSERT_EQ(::chown(file.c_str(), alice, alice), 0); },
       q + " : ERROR : UNKNOWN-ERROR\r\n"},
      {"removed", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, named},
      {"a file again", [] { user_file("hide\n"); }, hidden},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Twice: the second answer comes from what the first one read.
    EXPECT_EQ(ask(c), step.expected);
    EXPECT_EQ(ask(c), step.expected);
  }
  // A home swapped for another at the same path is read anew.
  ASSERT_EQ(::rename("/tmp/homes/guest", "/tmp/homes/guest.old"), 0);
  ASSERT_EQ(::mkdir("/tmp/homes/guest", 0700), 0);
  ASSERT_EQ(::chown("/tmp/homes/guest", guest, guest), 0);
  EXPECT_EQ(ask(c), named);
  ASSERT_EQ(::rename("/tmp/homes/guest", "/tmp/homes/guest.new"), 0);
  ASSERT_EQ(::rename("/tmp/homes/guest.old", "/tmp/homes/guest"), 0);
  EXPECT_EQ(ask(c), hidden);
  ASSERT_EQ(std::system("rm -rf /tmp/homes/guest.new"), 0);
}

// A file with a second name may be changed through that name, which the
// watch on the home does not see: it is read anew for every query.
TEST_F(RunningUsers, AUsersFileWithASecondNameIsReadEveryTime) {
  OwnedConnection c(guest, alice);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(::mkdir("/tmp/elsewhere", 0755), 0);
  write_file("/tmp/elsewhere/choice", "name aaaa\n");
  ASSERT_EQ(::chown("/tmp/elsewhere/choice", guest, guest), 0);
  ASSERT_EQ(::link("/tmp/elsewhere/choice", "/tmp/homes/guest/.ownerd"), 0);
  EXPECT_EQ(ask(c), ports(c) + " : USERID : UNIX :aaaa\r\n");
  const int fd = ::open("/tmp/elsewhere/choice", O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "name bbbb\n", 10, 0), 10);
  ::close(fd);
  EXPECT_EQ(ask(c), ports(c) + " : USERID : UNIX :bbbb\r\n");
  ::unlink("/tmp/homes/guest/.ownerd");
  ASSERT_EQ(std::system("rm -rf /tmp/elsewhere"), 0);
}

// A chosen name that becomes a local user's is refused from then on, and
// one whose user is gone may be had again.
TEST_F(RunningUsers, ANameThatBecomesALocalUsersIsRefusedAtOnce) {
  OwnedConnection c(guest, alice);
  ASSERT_TRUE(c.ok());
  user_file("name newcomer\n");
  const std::string chosen = ports(c) + " : USERID : UNIX :newcomer\r\n", named = ports(c) + " : USERID : UNIX :guest\r\n";
  EXPECT_EQ(ask(c), chosen);
  EXPECT_EQ(ask(c), chosen);
  const std::string before = testing_support::read_file("/etc/passwd");
  testing_support::add_account({.name = "newcomer", .uid = 4800, .gid = 4800, .passwd_field = "x",
                                .shadow_field = std::nullopt, .home = "/tmp", .shell = "/bin/sh"});
  EXPECT_EQ(ask(c), named);
  EXPECT_EQ(ask(c), named);
  // Written back as the account tools do, by a rename.
  write_file("/etc/passwd.new", before);
  ASSERT_EQ(::rename("/etc/passwd.new", "/etc/passwd"), 0);
  EXPECT_EQ(ask(c), chosen);
}

TEST_F(Users, AGrantFileOthersMayWriteGrantsNothing) {
  OwnedConnection c(guest, alice);
  ASSERT_TRUE(c.ok());
  user_file("hide\n");
  write_file("/etc/ownerd.users", "guest hide\n", 0666);
  ASSERT_EQ(::chmod("/etc/ownerd.users", 0666), 0);
  SyslogCatcher log;
  EXPECT_EQ(exchange(ports(c)), ports(c) + " : USERID : UNIX :guest\r\n");
  auto line = log.wait_for("ownerd.users");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "/etc/ownerd.users: not a regular file of root's that only root may write");
}

TEST_F(Users, SighupReadsTheGrantsAgain) {
  OwnedConnection c(guest, alice);
  ASSERT_TRUE(c.ok());
  user_file("hide\n");
  write_file("/etc/ownerd.users", "alice hide\n");
  Process server;
  start(server, {"-I", "-P", "/run/users.pid", "-p", "2411", "-C", "/etc/users.conf"});
  ASSERT_TRUE(wait_listening(2411));
  auto ask = [&] { return ask_server(2411, c); };
  EXPECT_EQ(ask(), ports(c) + " : USERID : UNIX :guest\r\n");
  write_file("/etc/ownerd.users", "guest hide\n");
  ASSERT_EQ(::kill(server.pid, SIGHUP), 0);
  // The signal is seen before the next answer; it is delivered at once.
  std::string got;
  for (int i = 0; i < 100 && (got = ask()) != ports(c) + " : ERROR : HIDDEN-USER\r\n"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got, ports(c) + " : ERROR : HIDDEN-USER\r\n");
  EXPECT_EQ(::waitpid(server.pid, nullptr, WNOHANG), 0);  // SIGHUP did not end it
  // A grant file broken since keeps the grants in force.
  SyslogCatcher log;
  ASSERT_EQ(::chmod("/etc/ownerd.users", 0666), 0);
  ASSERT_EQ(::kill(server.pid, SIGHUP), 0);
  EXPECT_EQ(ask(), ports(c) + " : ERROR : HIDDEN-USER\r\n");
  auto line = log.wait_for("stay in force");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "/etc/ownerd.users: the grants read before stay in force");
}

}  // namespace
