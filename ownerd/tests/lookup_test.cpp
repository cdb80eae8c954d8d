// SPDX-License-Identifier: BSD-2-Clause
// Lookups of connections the test opens as other users, in this machine's
// real TCP table and through the kernel's socket diagnostics, which must
// agree; the fallback to the table; the lookup threads behind the queue.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <net/if.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <syslog.h>
#include <thread>

#include "ident_fixtures.hpp"
#include "kernel.hpp"
#include "settings.hpp"

namespace {

using namespace ident_test;

sock_address end_of(const char* ip, uint16_t port) {
  const Endpoint e = endpoint(ip, port);
  sock_address a;
  std::memcpy(&a.sa, &e.storage, e.length);
  return a;
}

std::pair<int, long> at(int status, long euid) { return {status, euid}; }

void fill(kernel_request& r, const char* local, uint16_t lport, const char* remote, uint16_t rport) {
  r.local_addr = end_of(local, lport);
  r.remote_addr = end_of(remote, rport);
}

// A stream on a fixed text in place of the real table.
struct FakeTable {
  std::string text;
  FILE* stream;
  explicit FakeTable(std::string t) : text(std::move(t)) {
    stream = text.empty() ? std::fopen("/dev/null", "r") : fmemopen(text.data(), text.size(), "r");
  }
  ~FakeTable() { std::fclose(stream); }
};

class Lookup : public ::testing::Test {
protected:
  void SetUp() override { SANDBOX_REQUIRED(); }
  void TearDown() override {
    if (diag >= 0) ::close(diag);
  }

  // ka_lookup on fresh streams of the real tables: {status, euid}; `link`
  // is the scope of link-local addresses.
  std::pair<int, long> lookup(const char* local, uint16_t lport, const char* remote, uint16_t rport,
                              unsigned link = 0) {
    FILE* stream = nullptr;
    FILE* stream6 = nullptr;
    if (tcp_table_open(&stream) < 0) return {-2, -2};
    if (tcp6_table_open(&stream6) < 0 || !stream6) {
      std::fclose(stream);
      return {-3, -3};
    }
    kernel_request r;
    fill(r, local, lport, remote, rport);
    if (link != 0) r.local_addr.in6.sin6_scope_id = r.remote_addr.in6.sin6_scope_id = link;
    int status = ka_lookup(stream, &r, diag, stream6);
    std::fclose(stream);
    std::fclose(stream6);
    return {status, r.euid};
  }
  int diag = -1;
};

// The same questions answered from the table alone, and netlink first.
class BothWays : public Lookup, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    Lookup::SetUp();
    if (GetParam()) {
      diag = diag_open();
      ASSERT_GE(diag, 0);
    }
  }
};
INSTANTIATE_TEST_SUITE_P(Lookup, BothWays, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Netlink" : "Table"; });

TEST_P(BothWays, FindsTheOwnerOfEachEndInTheRealTable) {
  OwnedConnection c(4711, 4712);
  OwnedConnection root(0, 0);
  OwnedConnection elsewhere(4713, 4713, "127.0.0.2");
  ASSERT_TRUE(c.ok() && root.ok() && elsewhere.ok());
  EXPECT_EQ(lookup("127.0.0.1", c.server_port, "127.0.0.1", c.client_port), at(1, 4711));
  EXPECT_EQ(lookup("127.0.0.1", c.client_port, "127.0.0.1", c.server_port), at(1, 4712));
  EXPECT_EQ(lookup("127.0.0.1", root.server_port, "127.0.0.1", root.client_port), at(1, 0));
  // The same ports seen from another local address are another connection.
  EXPECT_EQ(lookup("127.0.0.2", elsewhere.server_port, "127.0.0.2", elsewhere.client_port),
            at(1, 4713));
  EXPECT_EQ(lookup("127.0.0.1", elsewhere.server_port, "127.0.0.2", elsewhere.client_port),
            at(-1, -1));
  EXPECT_EQ(lookup("127.0.0.1", c.server_port, "127.0.0.1", 1), at(-1, -1));
  // A listening socket is a row too, with the any-address as its other end.
  EXPECT_EQ(lookup("127.0.0.1", c.server_port, "0.0.0.0", 0), at(1, 4711));
}

// A socket bound to an interface, which the kernel leaves out of a lookup
// that names none; and an owner whose uid is beyond an int's range.
TEST_P(BothWays, FindsSocketsBoundToAnInterfaceWithTheirWholeUid) {
  const uid_t big = 3000000000u;
  OwnedConnection c(4711, 0);
  ASSERT_TRUE(c.ok());
  int bound = -1;
  OwnedConnection::as(big, [&] {
    bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = address("127.0.0.1", c.server_port);
    if (::setsockopt(bound, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) < 0 ||
        ::connect(bound, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      ::close(bound);
      bound = -1;
    }
  });
  ASSERT_GE(bound, 0);
  EXPECT_EQ(lookup("127.0.0.1", local_port(bound), "127.0.0.1", c.server_port), at(1, big));
  EXPECT_EQ(lookup("127.0.0.1", local_port(bound), "127.0.0.1", 1), at(-1, -1));
  ::close(bound);
}

// Two links in this namespace, a and b joined, c beside them: fe80::1 on
// a, fe80::2 on b.
struct Links {
  unsigned a = 0, b = 0, c = 0;
  Links() {
    const char* setup =
        "ip link add ll-a type veth peer name ll-b && ip link add ll-c type veth peer name ll-d && "
        "ip -6 addr add fe80::1/64 dev ll-a nodad && ip -6 addr add fe80::2/64 dev ll-b nodad && "
        "for d in ll-a ll-b ll-c ll-d; do ip link set $d up || exit 1; done";
    if (testing_support::run_command(setup).status != 0) return;
    a = if_nametoindex("ll-a");
    b = if_nametoindex("ll-b");
    c = if_nametoindex("ll-c");
  }
  bool ok() const { return a && b && c; }
};

// A TCP connection from fe80::2 on link b to fe80::1 on link a.
struct LinkLocalConnection {
  int listener = -1, server = -1, client = -1;
  uint16_t server_port = 0, client_port = 0;
  LinkLocalConnection(const Links& links, uid_t server_uid, uid_t client_uid, uint16_t port = 0) {
    auto at_link = [](const char* ip, uint16_t p, unsigned link) {
      Endpoint e = endpoint(ip, p);
      reinterpret_cast<sockaddr_in6*>(&e.storage)->sin6_scope_id = link;
      return e;
    };
    OwnedConnection::as(server_uid, [&] {
      const Endpoint e = at_link("fe80::1", port, links.a);
      listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(listener, e.sa(), e.length) == 0 && ::listen(listener, 4) == 0) server_port = local_port(listener);
    });
    OwnedConnection::as(client_uid, [&] {
      const Endpoint from = at_link("fe80::2", 0, links.b), to = at_link("fe80::1", server_port, links.b);
      client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(client, from.sa(), from.length) == 0 && ::connect(client, to.sa(), to.length) == 0)
        client_port = local_port(client);
    });
    // An accepted socket belongs to whoever accepts it.
    OwnedConnection::as(server_uid, [&] { server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
  }
  ~LinkLocalConnection() {
    for (int fd : {client, server, listener})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return server >= 0 && client_port != 0; }
};

// A link-local pair is one link's connection: the same two addresses on
// another link are other hosts'.  The tables show no link, so they
// answer for no link-local pair at all.
TEST_P(BothWays, ALinkLocalPairIsOneLinksConnection) {
  Links links;
  ASSERT_TRUE(links.ok());
  LinkLocalConnection c(links, 4711, 4712);
  ASSERT_TRUE(c.ok());
  const int found = GetParam() ? 1 : -1;
  EXPECT_EQ(lookup("fe80::1", c.server_port, "fe80::2", c.client_port, links.a), at(found, found == 1 ? 4711 : -1));
  EXPECT_EQ(lookup("fe80::2", c.client_port, "fe80::1", c.server_port, links.b), at(found, found == 1 ? 4712 : -1));
  EXPECT_EQ(lookup("fe80::1", c.server_port, "fe80::2", c.client_port, links.c), at(-1, -1));
  EXPECT_EQ(lookup("fe80::2", c.client_port, "fe80::1", c.server_port, links.a), at(-1, -1));
}

// The server asked over a link-local pair names its user.
TEST_F(Lookup, TheServerAnswersOverALinkLocalPair) {
  testing_support::add_account({.name = "carol", .uid = 4711, .gid = 4711, .passwd_field = "x",
                                .shadow_field = std::nullopt, .home = "", .shell = "/bin/sh"});
  Links links;
  ASSERT_TRUE(links.ok());
  Process p;
  start(p, {"-I", "-P", "/run/ll.pid", "-p", "2321"});
  ASSERT_TRUE(wait_listening(2321, 10s, "::1"));
  LinkLocalConnection irc(links, 0, 4711);
  ASSERT_TRUE(irc.ok());
  // The asker is the server end's host, fe80::1, asking fe80::2's server.
  Endpoint from = endpoint("fe80::1", 0), to = endpoint("fe80::2", 2321);
  reinterpret_cast<sockaddr_in6*>(&from.storage)->sin6_scope_id = links.a;
  reinterpret_cast<sockaddr_in6*>(&to.storage)->sin6_scope_id = links.a;
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, from.sa(), from.length), 0);
  ASSERT_EQ(::connect(fd, to.sa(), to.length), 0);
  const std::string query = std::to_string(irc.client_port) + " , " + std::to_string(irc.server_port);
  send_all(fd, query + "\r\n");
  EXPECT_EQ(read_to_close(fd), query + " : USERID : UNIX :carol\r\n");
  ::close(fd);
}

// The state and timer kind of the row of the IPv4 table for the pair, as
// "06:03", or "" while there is none.
std::string row_state(uint16_t local_port, uint16_t remote_port) {
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  char ends[64];
  std::snprintf(ends, sizeof ends, "0100007F:%04X 0100007F:%04X", local_port, remote_port);
  while (std::getline(table, line)) {
    const auto at = line.find(ends);
    if (at != std::string::npos) return line.substr(at + 28, 2) + ":" + line.substr(at + 49, 2);
  }
  return "";
}

bool wait_for_row(uint16_t local_port, uint16_t remote_port, const std::string& state) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (row_state(local_port, remote_port) != state) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// IPv6 connections by the same rules as IPv4 ones; and the connections of
// dual-stack sockets, which the kernel lists as IPv6 with IPv4-mapped
// addresses, found by their IPv4 pair.
TEST_P(BothWays, FindsIPv6ConnectionsAndThoseOfDualStackSockets) {
  OwnedConnection v6(4711, 4712, "::1");
  OwnedConnection mapped(4713, 4714, "::ffff:127.0.0.1");
  ASSERT_TRUE(v6.ok() && mapped.ok());
  EXPECT_EQ(lookup("::1", v6.server_port, "::1", v6.client_port), at(1, 4711));
  EXPECT_EQ(lookup("::1", v6.client_port, "::1", v6.server_port), at(1, 4712));
  EXPECT_EQ(lookup("::1", v6.server_port, "::1", 1), at(-1, -1));
  EXPECT_EQ(lookup("::1", v6.server_port, "::2", v6.client_port), at(-1, -1));
  // The asker must be the peer: the same ports over IPv4 are no IPv6 pair.
  EXPECT_EQ(lookup("127.0.0.1", v6.server_port, "127.0.0.1", v6.client_port), at(-1, -1));
  EXPECT_EQ(lookup("127.0.0.1", mapped.server_port, "127.0.0.1", mapped.client_port), at(1, 4713));
  EXPECT_EQ(lookup("127.0.0.1", mapped.client_port, "127.0.0.1", mapped.server_port), at(1, 4714));
  EXPECT_EQ(lookup("127.0.0.2", mapped.server_port, "127.0.0.1", mapped.client_port), at(-1, -1));
}

// What a closed connection leaves behind has no owner, whatever uid (0) its
// row shows: the time-wait of the end that closed first, and the
// FIN-WAIT-2 leftover of an end closed while its peer keeps its own open.
TEST_P(BothWays, AClosedConnectionsLeftoverHasNoOwner) {
  OwnedConnection both(4711, 4712), one(4711, 4712);
  ASSERT_TRUE(both.ok() && one.ok());
  ::close(both.client);  // the client closes first and waits out the time-wait
  both.client = -1;
  ::close(both.server);
  both.server = -1;
  ::close(one.client);
  one.client = -1;
  ASSERT_TRUE(wait_for_row(both.client_port, both.server_port, "06:03")) << row_state(both.client_port, both.server_port);
  ASSERT_TRUE(wait_for_row(one.client_port, one.server_port, "05:03")) << row_state(one.client_port, one.server_port);
  EXPECT_EQ(lookup("127.0.0.1", both.client_port, "127.0.0.1", both.server_port), at(-1, -1));
  EXPECT_EQ(lookup("127.0.0.1", one.client_port, "127.0.0.1", one.server_port), at(-1, -1));
  // The end still open, in CLOSE-WAIT, is its owner's.
  EXPECT_EQ(lookup("127.0.0.1", one.server_port, "127.0.0.1", one.client_port), at(1, 4711));
}

// Sends a lone SYN to the listener from an address of no host here: the
// listener's end waits half-open in SYN-RECV for an answer never coming.
bool half_open(uint16_t port, const char* from, uint16_t from_port) {
  if (testing_support::run_command(std::string("ip route add ") + from + "/32 dev lo").status != 0) return false;
  struct [[gnu::packed]] {
    uint8_t version_ihl = 0x45, tos = 0;
    uint16_t length = htons(40), id = 0, fragment = 0;
    uint8_t ttl = 64, protocol = IPPROTO_TCP;
    uint16_t ip_check = 0;
    uint32_t source = 0, destination = 0;
    uint16_t sport = 0, dport = 0;
    uint32_t seq = htonl(1234), ack = 0;
    uint8_t offset = 5 << 4, flags = 0x02;  // SYN
    uint16_t window = htons(65535), tcp_check = 0, urgent = 0;
  } packet;
  packet.source = address(from, 0).sin_addr.s_addr;
  packet.destination = address("127.0.0.1", 0).sin_addr.s_addr;
  packet.sport = htons(from_port);
  packet.dport = htons(port);
  uint32_t sum = 0;
  auto add = [&sum](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  };
  const uint8_t pseudo[] = {0, IPPROTO_TCP, 0, 20};
  add(&packet.source, 8);
  add(pseudo, sizeof pseudo);
  add(&packet.sport, 20);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  packet.tcp_check = htons(static_cast<uint16_t>(~sum));
  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  sockaddr_in to = address("127.0.0.1", 0);
  const bool sent = raw >= 0 && ::sendto(raw, &packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                                    static_cast<ssize_t>(sizeof packet);
  if (raw >= 0) ::close(raw);
  return sent;
}

// The table names the listener's owner for a half-open connection; the
// kernel's diagnostics give no owner at all for it.
TEST_P(BothWays, AHalfOpenConnectionBelongsToItsListener) {
  OwnedConnection c(4711, 4712);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(half_open(c.server_port, "10.1.2.3", 40000));
  auto until = std::chrono::steady_clock::now() + 5s;
  std::pair<int, long> got;
  while ((got = lookup("127.0.0.1", c.server_port, "10.1.2.3", 40000)).first != 1 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got, at(1, 4711));
}

TEST_F(Lookup, NetlinkAnswersWithoutReadingTheTable) {
  OwnedConnection c(4711, 4712);
  ASSERT_TRUE(c.ok());
  diag = diag_open();
  ASSERT_GE(diag, 0);
  kernel_request r;
  // Found although the tables are empty: IPv4, IPv6, and a dual-stack
  // socket's connection asked for by its IPv4 pair.
  FakeTable empty(""), empty6("");
  fill(r, "127.0.0.1", c.client_port, "127.0.0.1", c.server_port);
  EXPECT_EQ(ka_lookup(empty.stream, &r, diag, empty6.stream), 1);
  EXPECT_EQ(r.euid, 4712);
  OwnedConnection v6(4713, 4714, "::1"), mapped(4715, 4716, "::ffff:127.0.0.1");
  ASSERT_TRUE(v6.ok() && mapped.ok());
  fill(r, "::1", v6.client_port, "::1", v6.server_port);
  EXPECT_EQ(ka_lookup(empty.stream, &r, diag, empty6.stream), 1);
  EXPECT_EQ(r.euid, 4714);
  fill(r, "127.0.0.1", mapped.server_port, "127.0.0.1", mapped.client_port);
  EXPECT_EQ(ka_lookup(empty.stream, &r, diag, empty6.stream), 1);
  EXPECT_EQ(r.euid, 4715);
  // Missing although the table has a row for it: the kernel's "no such
  // socket", and a port whose listener is all there is, are final.
  for (uint16_t local : {c.server_port, static_cast<uint16_t>(1)}) {
    char row[256];
    std::snprintf(row, sizeof row,
                  "header\n   0: 0100007F:%04X 0100007F:0001 01 00000000:00000000 00:00000000 00000000  4711 0 1\n",
                  local);
    FakeTable lying(row);
    r.euid = -1;
    fill(r, "127.0.0.1", local, "127.0.0.1", 1);
    EXPECT_EQ(ka_lookup(lying.stream, &r, diag), -1) << local;
    EXPECT_EQ(r.euid, -1);
  }
}

TEST_F(Lookup, AFailingNetlinkRequestFallsBackToTheTable) {
  OwnedConnection c(4711, 4712);
  ASSERT_TRUE(c.ok());
  const int wrong_sockets[] = {::socket(AF_INET, SOCK_DGRAM, 0), ::open("/dev/null", O_RDWR)};
  for (int wrong : wrong_sockets) {
    SCOPED_TRACE(wrong);
    ASSERT_GE(wrong, 0);
    kernel_request r;
    fill(r, "127.0.0.1", c.server_port, "127.0.0.1", c.client_port);
    EXPECT_EQ(diag_lookup(wrong, &r), -2);
    diag = wrong;
    EXPECT_EQ(lookup("127.0.0.1", c.server_port, "127.0.0.1", c.client_port), at(1, 4711));
    EXPECT_EQ(lookup("127.0.0.1", c.server_port, "127.0.0.1", 1), at(-1, -1));
    diag = -1;
    ::close(wrong);
  }
}

// The socket-diagnostics sockets among a process's descriptors.
int diag_sockets_of(pid_t pid) {
  std::set<std::string> inodes;
  std::istringstream table(read_file("/proc/net/netlink"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string sk, protocol, field, inode;
    row >> sk >> protocol;
    for (int i = 0; i < 7; ++i) row >> field;
    row >> inode;
    if (protocol == "4") inodes.insert("socket:[" + inode + "]");
  }
  int count = 0;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code failed;
    if (inodes.count(std::filesystem::read_symlink(entry.path(), failed).string())) ++count;
  }
  return count;
}

TEST_F(Lookup, TheServerAnswersAlikeWithNetlinkOnAndOff) {
  testing_support::add_account({.name = "carol", .uid = 4711, .gid = 4711, .passwd_field = "x",
                                .shadow_field = std::nullopt, .home = "", .shell = "/bin/sh"});
  OwnedConnection c(4711, 0);
  OwnedConnection closed(4711, 4711);
  OwnedConnection elsewhere(4711, 4711, "127.0.0.2");
  ASSERT_TRUE(c.ok() && closed.ok() && elsewhere.ok());
  closed.close_all();  // the client end waits in time-wait, owned by no one
  auto ports = [](uint16_t a, uint16_t b) { return std::to_string(a) + " , " + std::to_string(b); };
  const std::vector<std::pair<std::string, std::string>> questions = {
      {ports(c.server_port, c.client_port), ports(c.server_port, c.client_port) + " : USERID : UNIX :carol\r\n"},
      {ports(c.client_port, c.server_port), ports(c.client_port, c.server_port) + " : USERID : UNIX :root\r\n"},
      {ports(closed.client_port, closed.server_port),
       ports(closed.client_port, closed.server_port) + " : ERROR : UNKNOWN-ERROR\r\n"},
      {ports(c.server_port, 1), ports(c.server_port, 1) + " : ERROR : UNKNOWN-ERROR\r\n"},
      {ports(1, c.client_port), ports(1, c.client_port) + " : ERROR : UNKNOWN-ERROR\r\n"},
      {ports(elsewhere.server_port, elsewhere.client_port),
       ports(elsewhere.server_port, elsewhere.client_port) + " : ERROR : UNKNOWN-ERROR\r\n"},
  };
  testing_support::write_file("/etc/netlink-on.conf", "kernel:netlink = on\n");
  testing_support::write_file("/etc/netlink-off.conf", "kernel:netlink = off\n");
  Process on, off;
  start(on, {"-I", "-P", "/run/on.pid", "-p", "2301", "-C", "/etc/netlink-on.conf"});
  start(off, {"-I", "-P", "/run/off.pid", "-p", "2302", "-C", "/etc/netlink-off.conf"});
  ASSERT_TRUE(wait_listening(2301) && wait_listening(2302));
  // Answered: start-up is over.
  ASSERT_EQ(ask(2301, "0,0\r\n"), "0 , 0 : ERROR : INVALID-PORT\r\n");
  ASSERT_EQ(ask(2302, "0,0\r\n"), "0 , 0 : ERROR : INVALID-PORT\r\n");
  EXPECT_EQ(diag_sockets_of(on.pid), 4);  // one per lookup thread
  EXPECT_EQ(diag_sockets_of(off.pid), 0);
  for (const auto& [question, reply] : questions) {
    SCOPED_TRACE(question);
    EXPECT_EQ(ask(2301, question + "\r\n"), reply);
    EXPECT_EQ(ask(2302, question + "\r\n"), reply);
  }
}

TEST_F(Lookup, WithoutANetlinkSocketTheThreadsReadTheTable) {
  OwnedConnection c(4711, 4712);
  ASSERT_TRUE(c.ok());
  testing_support::SyslogCatcher log;
  openlog("ownerd", LOG_PID | LOG_NDELAY, LOG_DAEMON);  // connected before descriptors run out
  settings.kernel_threads = 1;
  // Room for the tables' streams and nothing more: the netlink socket fails.
  const int first_free = ::dup(0), next_free = ::dup(0);
  ASSERT_GE(first_free, 0);
  ASSERT_GT(next_free, first_free);
  ::close(first_free);
  ::close(next_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(next_free) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int started = kernel_init();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(started, 0);

  auto line = log.wait_for("socket diagnostics over netlink unavailable");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->priority, LOG_DAEMON | LOG_WARNING);
  EXPECT_EQ(line->message, "socket diagnostics over netlink unavailable (Too many open files): reading /proc/net/tcp");
  kernel_request* r = kernel_alloc();
  fill(*r, "127.0.0.1", c.server_port, "127.0.0.1", c.client_port);
  kernel_query(r);
  EXPECT_EQ(r->status, 1);
  EXPECT_EQ(r->euid, 4711);
  kernel_free(r);
}

TEST_F(Lookup, ManyQueriesThroughThePoolAndTheQueue) {
  ASSERT_EQ(kernel_init(), 0);
  OwnedConnection c(4711, 4712);
  ASSERT_TRUE(c.ok());
  // Twice as many requesters as records: some wait for a free record.
  constexpr int requesters = 64, rounds = 10;
  std::atomic<int> right{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < requesters; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        kernel_request* r = kernel_alloc();
        const bool server_end = (t + i) % 2 == 0;
        const bool miss = (t + i) % 7 == 0;
        fill(*r, "127.0.0.1", server_end ? c.server_port : c.client_port, "127.0.0.1",
             miss ? 1 : (server_end ? c.client_port : c.server_port));
        kernel_query(r);
        const int want_status = miss ? -1 : 1;
        const int want_euid = miss ? -1 : (server_end ? 4711 : 4712);
        (r->status == want_status && r->euid == want_euid && r->ruid == -1 ? right : wrong) += 1;
        kernel_free(r);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, requesters * rounds);
  EXPECT_EQ(wrong, 0);
}

// Bytes this process has read so far, from any file.
long long bytes_read() {
  std::istringstream io(read_file("/proc/self/io"));
  std::string key;
  long long value = -1;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// Misses that wait while a lookup thread reads a large table are answered
// together, each read of the table serving them all: many askers cost a
// few reads, not the attempts of each.
TEST_F(Lookup, WaitingMissesShareTheTableReads) {
  settings.kernel_netlink = 0;
  settings.kernel_threads = 1;
  ASSERT_EQ(kernel_init(), 0);
  rlimit many{8192, 8192};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &many), 0);
  std::vector<std::unique_ptr<OwnedConnection>> rows;
  for (int i = 0; i < 1000; ++i) {
    rows.push_back(std::make_unique<OwnedConnection>(4711, 4712));
    ASSERT_TRUE(rows.back()->ok());
  }
  const long long one_read = static_cast<long long>(read_file("/proc/net/tcp").size() + read_file("/proc/net/tcp6").size());
  constexpr int askers = 16;
  const long long before = bytes_read();
  std::vector<std::thread> threads;
  std::atomic<int> missed{0};
  for (int t = 0; t < askers; ++t)
    threads.emplace_back([&, t] {
      kernel_request* r = kernel_alloc();
      fill(*r, "127.0.0.1", rows[static_cast<size_t>(t)]->server_port, "127.0.0.1", 1);
      kernel_query(r);
      if (r->status == -1) ++missed;
      kernel_free(r);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(missed, askers);
  const long long reads = (bytes_read() - before) / one_read;
  // One by one they would take askers * attempts reads.
  EXPECT_LE(reads, askers * settings.kernel_attempts / 2) << reads;
}

TEST_F(Lookup, AMissReadsTheTableKernelAttemptsTimes) {
  OwnedConnection c(4711, 4712);
  ASSERT_TRUE(c.ok());
  struct Case {
    std::string attempts;
    std::string query;
    int reads;
  };
  const std::string miss = std::to_string(c.server_port) + ",1\r\n";
  const std::string hit = std::to_string(c.server_port) + "," + std::to_string(c.client_port) + "\r\n";
  const std::vector<Case> cases = {{"5", miss, 5}, {"3", miss, 3}, {"1", miss, 1}, {"0", miss, 1}, {"5", hit, 1}};
  uint16_t port = 2200;
  for (const auto& k : cases) {
    SCOPED_TRACE("attempts " + k.attempts + ", query " + k.query);
    testing_support::write_file("/etc/attempts.conf", "kernel:attempts = " + k.attempts + "\n");
    Process p;
    start(p, {"-d", "-p", std::to_string(++port), "-C", "/etc/attempts.conf"});
    ASSERT_TRUE(wait_listening(port));
    std::string reply = ask(port, k.query);
    EXPECT_NE(reply.find(k.reads == 1 && k.query == hit ? "USERID" : "UNKNOWN-ERROR"), std::string::npos) << reply;
    std::string err = p.err();
    int reads = 0;
    for (size_t at = err.find("ka_lookup(), status = "); at != std::string::npos;
         at = err.find("ka_lookup(), status = ", at + 1))
      ++reads;
    EXPECT_EQ(reads, k.reads) << err;
  }
}

}  // namespace
