// SPDX-License-Identifier: BSD-2-Clause
// The server under Debian's openbsd-inetd, in its "nowait" style (one
// process per connection) and its "wait" style (one process accepting on
// the socket inetd hands over).
#include "ident_fixtures.hpp"

namespace {

using namespace ident_test;

class Inetd : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    testing_support::add_account({.name = "alice", .uid = 4711, .gid = 4711, .passwd_field = "x",
                                  .shadow_field = std::nullopt, .home = "", .shell = "/bin/sh"});
  }
  // Runs inetd in the foreground with one line for port 113.
  void serve(const std::string& style, const std::string& args = "") {
    testing_support::write_file("/etc/ownerd-inetd.conf",
                                "auth stream tcp " + style + " root " + ownerd() + " ownerd " + args + "\n");
    start(inetd, {"/usr/sbin/inetd", "-i", "/etc/ownerd-inetd.conf"});
    ASSERT_TRUE(wait_listening(113));
  }
  std::string alice_reply(const OwnedConnection& c) {
    return std::to_string(c.server_port) + " , " + std::to_string(c.client_port) + " : USERID : UNIX :alice\r\n";
  }
  std::string query(const OwnedConnection& c) {
    return std::to_string(c.server_port) + " , " + std::to_string(c.client_port) + "\r\n";
  }
  Process inetd;
};

TEST_F(Inetd, NowaitStyleServesEachConnectionInAProcessOfItsOwn) {
  serve("nowait");
  OwnedConnection c(4711, 0);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(113, query(c)), alice_reply(c));
  EXPECT_EQ(ask(113, "0,0\r\n"), "0 , 0 : ERROR : INVALID-PORT\r\n");
  EXPECT_FALSE(testing_support::file_exists("/etc/ownerd.pid"));
  // Every served process has ended; only inetd is left.
  auto until = std::chrono::steady_clock::now() + 5s;
  std::string left;
  do {
    std::this_thread::sleep_for(10ms);
    left = testing_support::run_command("pgrep -x ownerd").out;
  } while (!left.empty() && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(left, "");
}

TEST_F(Inetd, WaitStyleKeepsOneProcessAcceptingOnTheHandedSocket) {
  serve("wait");
  OwnedConnection c(4711, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(ask(113, query(c)), alice_reply(c));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!testing_support::file_exists("/etc/ownerd.pid") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const std::string pid = read_file("/etc/ownerd.pid");
  ASSERT_FALSE(pid.empty());
  const pid_t server = static_cast<pid_t>(std::stol(pid));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(113, query(c)), alice_reply(c));
  // The same process served them all, as nobody.
  EXPECT_EQ(read_file("/etc/ownerd.pid"), pid);
  EXPECT_EQ(::kill(server, 0), 0);
  EXPECT_EQ(testing_support::run_command("pgrep -x ownerd").out, pid);
  EXPECT_EQ(status_field(server, "Uid"), "65534 65534 65534 65534");
  EXPECT_EQ(status_field(server, "Groups"), "65534");
}

}  // namespace
