// SPDX-License-Identifier: BSD-2-Clause
// A gateway masquerading a LAN: the test's own network namespace is the
// gateway, with a LAN and an outside network in namespaces of their own
// joined by veth pairs, and nftables translating the LAN's connections to
// the outside to the gateway's address and ports of its choosing.  The
// outside host asks ownerd on the gateway who holds such a connection.
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sched.h>

#include "ident_fixtures.hpp"

namespace {

using namespace ident_test;

constexpr uint16_t irc_port = 6667;
// Ports the LAN host binds, and the range the gateway translates them to:
// the two never meet, so a reply that names the right ports was translated.
constexpr uint16_t lan_port = 50001, guest_port = 50002;

// A socket that lives in the named namespace ("" for the gateway's own).
int socket_in(const std::string& ns) {
  if (ns.empty()) return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::setns(home, CLONE_NEWNET) != 0) std::abort();
  }
  if (home >= 0) ::close(home);
  if (there >= 0) ::close(there);
  return fd;
}

int bound_in(const std::string& ns, const char* ip, uint16_t port) {
  const int fd = socket_in(ns);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in at = address(ip, port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool connect_to(int fd, const char* ip, uint16_t port) {
  const sockaddr_in to = address(ip, port);
  return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

uint16_t peer_port(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 ? ntohs(a.sin_port) : 0;
}

// The LAN host's Ident server: answers with the ports it was asked and
// `name`, or with nothing while `silent`; it keeps every query it gets.
struct LanResponder {
  int listener = -1;
  std::atomic<bool> silent{false}, stop{false};
  std::mutex lock;
  std::vector<std::string> queries;
  std::thread thread;

  explicit LanResponder(std::string name) {
    listener = bound_in("lan", "10.0.1.2", 113);
    if (listener < 0 || ::listen(listener, 8) < 0) return;
    thread = std::thread([this, name] {
      std::vector<int> held;
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        char query[256];
        const ssize_t got = ::read(fd, query, sizeof query - 1);
        std::string line = got > 0 ? std::string(query, static_cast<size_t>(got)) : "";
        line = line.substr(0, line.find_first_of("\r\n"));
        {
          std::lock_guard<std::mutex> hold(lock);
          queries.push_back(line);
        }
        if (silent) {
          held.push_back(fd);
          continue;
        }
        send_all(fd, line + " : USERID : UNIX :" + name + "\r\n");
        ::close(fd);
      }
      for (int fd : held) ::close(fd);
    });
  }
  ~LanResponder() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (listener >= 0) ::close(listener);
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> hold(lock);
    return std::exchange(queries, {});
  }
};

class Nat : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    const char* commands[] = {
        "ip netns add lan",
        "ip netns add out",
        "ip link add gw-lan type veth peer name eth0 netns lan",
        "ip link add gw-out type veth peer name eth0 netns out",
        "ip addr add 10.0.1.1/24 dev gw-lan && ip link set gw-lan up",
        "ip addr add 10.0.2.1/24 dev gw-out && ip link set gw-out up",
        // The LAN's second address stands for a host the map names.
        "ip -n lan addr add 10.0.1.2/24 dev eth0 && ip -n lan addr add 10.0.1.200/24 dev eth0",
        "ip -n lan link set lo up && ip -n lan link set eth0 up && ip -n lan route add default via 10.0.1.1",
        // The outside knows no route to the LAN: only translation reaches it.
        "ip -n out addr add 10.0.2.2/24 dev eth0 && ip -n out addr add 10.0.2.3/24 dev eth0",
        "ip -n out link set lo up && ip -n out link set eth0 up",
        "echo 1 > /proc/sys/net/ipv4/ip_forward",
        "nft add table ip nat && "
        "nft add chain ip nat post '{ type nat hook postrouting priority srcnat; }' && "
        "nft add rule ip nat post oifname gw-out meta l4proto tcp masquerade to :40000-40999",
    };
    for (const char* command : commands) {
      const auto r = testing_support::run_command(command);
      ASSERT_EQ(r.status, 0) << command << "\n" << r.out;
    }
  }
  void TearDown() override {
    if (testing_support::in_sandbox()) (void)testing_support::run_command("ip netns del lan; ip netns del out");
  }

  // A connection from the LAN host at ip:port to the outside's IRC port,
  // held open; the port the outside sees it come from.
  uint16_t connect_out(const char* ip, uint16_t port) {
    const int client = bound_in("lan", ip, port);
    if (!connect_to(client, "10.0.2.2", irc_port)) return 0;
    held.push_back(client);
    const int accepted = ::accept(irc, nullptr, nullptr);
    if (accepted < 0) return 0;
    held.push_back(accepted);
    return peer_port(accepted);
  }

  // One query from the outside host's address `from` to the gateway.
  std::string ask_from(const char* from, const std::string& query, uint16_t server_port = 113) {
    const int fd = bound_in("out", from, 0);
    if (!connect_to(fd, "10.0.2.1", server_port)) return "<no connection>";
    send_all(fd, query + "\r\n");
    std::string got = read_to_close(fd);
    ::close(fd);
    return got;
  }

  int irc = -1;
  std::vector<int> held;
  ~Nat() override {
    for (int fd : held) ::close(fd);
    if (irc >= 0) ::close(irc);
  }
};

TEST_F(Nat, MasqueradedConnectionsAreAnsweredForTheLanHostAndOnlyToTheirPeer) {
  irc = bound_in("out", "10.0.2.2", irc_port);
  ASSERT_GE(irc, 0);
  ASSERT_EQ(::listen(irc, 8), 0);
  const uint16_t seen = connect_out("10.0.1.2", lan_port);
  const uint16_t guest_seen = connect_out("10.0.1.200", guest_port);
  ASSERT_TRUE(seen >= 40000 && seen <= 40999) << seen;
  ASSERT_TRUE(guest_seen >= 40000 && guest_seen <= 40999) << guest_seen;

  LanResponder responder("bob");
  ASSERT_GE(responder.listener, 0);
  testing_support::write_file("/etc/nat.conf",
                              "nat:conntrack = yes\nnat:forward = yes\nnat:timeout = 1\n"
                              "nat:map = 10.0.1.128/25 guest\n");
  Process server, plain;
  start(server, {"-I", "-P", "/run/nat.pid", "-C", "/etc/nat.conf"});
  // The same server without the settings, beside it.
  testing_support::write_file("/etc/plain.conf", "");
  start(plain, {"-I", "-P", "/run/plain.pid", "-p", "114", "-C", "/etc/plain.conf"});
  ASSERT_TRUE(wait_listening(113, 10s, "10.0.2.1") && wait_listening(114, 10s, "10.0.2.1"));

  const std::string q = std::to_string(seen) + " , " + std::to_string(irc_port);
  const std::string asked = std::to_string(lan_port) + " , " + std::to_string(irc_port);
  const std::string unknown = q + " : ERROR : UNKNOWN-ERROR\r\n";
  const std::string guest_q = std::to_string(guest_seen) + " , " + std::to_string(irc_port);
  const std::string other_port = std::to_string(seen) + " , " + std::to_string(irc_port + 1);
  struct Case {
    const char* what;
    const char* from;
    std::string query;
    bool silent;
    std::string expected;
    std::vector<std::string> lan_asked;
  };
  const std::vector<Case> cases = {
      {"forwarded with the LAN's ports", "10.0.2.2", q, false, q + " : USERID : UNIX :bob\r\n", {asked}},
      {"from the map, the host not asked", "10.0.2.2", guest_q, false, guest_q + " : USERID : UNIX :guest\r\n", {}},
      {"the LAN host silent", "10.0.2.2", q, true, unknown, {asked}},
      {"ports not masqueraded", "10.0.2.2", other_port, false, other_port + " : ERROR : UNKNOWN-ERROR\r\n", {}},
      {"another outside address", "10.0.2.3", q, false, unknown, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    responder.silent = c.silent;
    EXPECT_EQ(ask_from(c.from, c.query), c.expected);
    EXPECT_EQ(responder.taken(), c.lan_asked);
  }
  // Without the settings nothing is looked up past the host's own sockets.
  EXPECT_EQ(ask_from("10.0.2.2", q, 114), unknown);
  EXPECT_EQ(responder.taken(), std::vector<std::string>{});
}

// A real IRC server outside asks as IRC servers do when the LAN host's
// client registers, and shows the user it was told in its welcome.
TEST_F(Nat, AnIrcServerOutsideLearnsTheLanUser) {
  LanResponder responder("bob");
  ASSERT_GE(responder.listener, 0);
  testing_support::write_file("/etc/nat.conf", "nat:conntrack = yes\nnat:forward = yes\nnat:timeout = 2\n");
  testing_support::write_file("/etc/ngircd-test.conf",
                              "[Global]\nName = irc.outside.test\nInfo = outside\nListen = 10.0.2.2\nPorts = 6667\n"
                              "MotdPhrase = hello\nServerUID = nobody\n"
                              "[Options]\nIdent = yes\nPAM = no\n");
  // It asks for Ident only beside its name lookups, which the hosts file
  // answers here.
  testing_support::write_file("/etc/hosts", testing_support::read_file("/etc/hosts") + "10.0.2.1 gateway.test\n");
  Process server, irc_server;
  start(server, {"-I", "-P", "/run/nat.pid", "-C", "/etc/nat.conf"});
  start(irc_server, {"/usr/sbin/ip", "netns", "exec", "out", "/usr/sbin/ngircd", "-n", "-f", "/etc/ngircd-test.conf"});
  ASSERT_TRUE(wait_listening(113, 10s, "10.0.2.1"));
  int client = -1;
  ASSERT_TRUE(testing_support::wait_until([&] {
    if (client >= 0) ::close(client);
    client = bound_in("lan", "10.0.1.2", 0);
    return connect_to(client, "10.0.2.2", irc_port);
  })) << irc_server.err();
  held.push_back(client);
  send_all(client, "NICK tester\r\nUSER tester 0 * :A tester\r\n");
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (seen.find(" 001 ") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{client, POLLIN, 0};
    char buf[1024];
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find(" 001 tester :Welcome to the Internet Relay Network tester!bob@gateway.test\r\n"),
            std::string::npos)
      << seen << irc_server.err();
  const auto asked = responder.taken();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::to_string(local_port(client)) + " , " + std::to_string(irc_port));
}

}  // namespace
