// SPDX-License-Identifier: BSD-2-Clause
// The server on a dual-stack host: its own socket for both families, the
// sockets a super-server hands over in either family, IPv4 clients that
// arrive IPv4-mapped, and the address texts of its log lines.
#include <sys/syscall.h>
#include <syslog.h>

#include "ident_fixtures.hpp"

namespace {

using namespace ident_test;
using testing_support::SyslogCatcher;

class Ipv6 : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    testing_support::add_account({.name = "alice", .uid = 4711, .gid = 4711, .passwd_field = "x",
                                  .shadow_field = std::nullopt, .home = "", .shell = "/bin/sh"});
  }
};

std::string ports(const OwnedConnection& c) {
  return std::to_string(c.server_port) + " , " + std::to_string(c.client_port);
}
std::string alice(const OwnedConnection& c) { return ports(c) + " : USERID : UNIX :alice\r\n"; }
std::string unknown(const OwnedConnection& c) { return ports(c) + " : ERROR : UNKNOWN-ERROR\r\n"; }

// A listening socket of the family of `ip`; a dual-stack one for "::".
int listening_on(const char* ip, uint16_t port) {
  const Endpoint a = endpoint(ip, port);
  const int fd = ::socket(a.family(), SOCK_STREAM, 0);
  const int off = 0, on = 1;
  if (a.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, a.sa(), a.length) < 0 || ::listen(fd, 16) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Its own socket takes both families, with the lookups behind it by the
// table and by netlink alike; every pair is looked up in the family the
// question came in, and the log names the asker in its standard form.
TEST_F(Ipv6, StandaloneAnswersOverBothFamilies) {
  OwnedConnection v4(4711, 0), v6(4711, 0, "::1"), mapped(4711, 0, "::ffff:127.0.0.1");
  ASSERT_TRUE(v4.ok() && v6.ok() && mapped.ok());
  testing_support::write_file("/etc/on.conf", "kernel:netlink = on\nresult:syslog-level = info\n");
  testing_support::write_file("/etc/off.conf", "kernel:netlink = off\nresult:syslog-level = info\n");
  for (const char* conf : {"/etc/on.conf", "/etc/off.conf"}) {
    SCOPED_TRACE(conf);
    SyslogCatcher log;
    Process p;
    start(p, {"-I", "-P", "/run/ipv6.pid", "-p", "2401", "-C", conf});
    ASSERT_TRUE(wait_listening(2401));
    ASSERT_TRUE(wait_listening(2401, 10s, "::1"));
    EXPECT_EQ(ask(2401, ports(v6) + "\r\n", 10s, "::1"), alice(v6));
    EXPECT_EQ(ask(2401, ports(v4) + "\r\n"), alice(v4));
    EXPECT_EQ(ask(2401, ports(mapped) + "\r\n"), alice(mapped));
    // The asker must be the connection's peer, in its own family too.
    EXPECT_EQ(ask(2401, ports(v4) + "\r\n", 10s, "::1"), unknown(v4));
    EXPECT_EQ(ask(2401, ports(v6) + "\r\n"), unknown(v6));
    auto line = log.wait_for("reply to ::1: " + ports(v6) + " : USERID : UNIX :alice");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->priority, LOG_DAEMON | LOG_INFO);
    EXPECT_TRUE(log.wait_for("reply to 127.0.0.1: " + ports(v4) + " : USERID : UNIX :alice"));
    EXPECT_TRUE(log.wait_for("reply to 127.0.0.1: " + ports(mapped) + " : USERID : UNIX :alice"));
    EXPECT_TRUE(log.wait_for("reply to ::1: " + ports(v4) + " : ERROR: UNKNOWN-ERROR"));
  }
}

TEST_F(Ipv6, TheSettingKeepsTheSocketToIPv4) {
  OwnedConnection v4(4711, 0);
  ASSERT_TRUE(v4.ok());
  testing_support::write_file("/etc/v4.conf", "server:ipv6 = no\n");
  Process p;
  start(p, {"-I", "-P", "/run/v4.pid", "-p", "2402", "-C", "/etc/v4.conf"});
  ASSERT_TRUE(wait_listening(2402));
  EXPECT_EQ(ask(2402, ports(v4) + "\r\n"), alice(v4));
  EXPECT_EQ(dial(2402, "::1"), -1);
  // The port is free for another IPv6 server.
  const int other = listening_on("::1", 2402);
  EXPECT_GE(other, 0);
  if (other >= 0) ::close(other);
}

// A host without IPv6: the kernel refuses IPv6 sockets (made to, for this
// process alone), and the server starts on its IPv4 socket as it always did,
// with nothing to say about it.
TEST_F(Ipv6, WithoutIPv6TheServerStartsOnIPv4) {
  OwnedConnection v4(4711, 0);
  ASSERT_TRUE(v4.ok());
  SyslogCatcher log;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!testing_support::fail_syscall(SYS_socket, AF_INET6, EAFNOSUPPORT)) ::_exit(126);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    const std::string program_path = ownerd();
    ::execl(program_path.c_str(), "ownerd", "-I", "-P", "/run/no6.pid", "-p", "2403", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Process p;  // ends it with the test
  p.pid = pid;
  ASSERT_TRUE(wait_listening(2403));
  EXPECT_EQ(ask(2403, ports(v4) + "\r\n"), alice(v4));
  EXPECT_EQ(dial(2403, "::1"), -1);
  for (const auto& line : log.collect(200ms))
    if ((line.priority & 7) <= LOG_WARNING) ADD_FAILURE() << line.message;
}

// Sockets handed over as inetd, xinetd and systemd do: listening ("wait")
// or connected ("nowait"), IPv4, IPv6 or dual-stack.
TEST_F(Ipv6, HandedSocketsOfEitherFamilyAreServed) {
  OwnedConnection v4(4711, 0), v6(4711, 0, "::1");
  ASSERT_TRUE(v4.ok() && v6.ok());
  struct Case {
    const char* bound;      // the listening socket's address
    const char* asker;      // where the question comes from
    const OwnedConnection* about;
  } cases[] = {
      {"::", "::1", &v6}, {"::", "127.0.0.1", &v4}, {"::1", "::1", &v6}, {"127.0.0.1", "127.0.0.1", &v4},
  };
  uint16_t port = 2410;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " asked from " + c.asker);
    const int listener = listening_on(c.bound, ++port);
    ASSERT_GE(listener, 0);
    {
      Process wait_style;
      start(wait_style, {"-w", "-P", "/run/wait.pid"}, listener);
      for (int round = 0; round < 2; ++round)
        EXPECT_EQ(ask(port, ports(*c.about) + "\r\n", 10s, c.asker), alice(*c.about));
    }
    // "nowait": the one connection on descriptor 0.
    const int client = dial(port, c.asker);
    ASSERT_GE(client, 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    Process nowait;
    start(nowait, {"-i"}, accepted);
    ::close(accepted);
    send_all(client, ports(*c.about) + "\r\n");
    EXPECT_EQ(read_to_close(client), alice(*c.about));
    EXPECT_EQ(testing_support::exit_code(nowait.wait()), 0);
    ::close(client);
    ::close(listener);
  }
}

}  // namespace
