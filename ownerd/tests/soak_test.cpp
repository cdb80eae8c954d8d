// SPDX-License-Identifier: BSD-2-Clause
// A bounded soak of the standalone server: many Ident queries from many
// concurrent clients while the kernel's table holds thousands of other
// connections, each end held by a process running as its own user.
#include <atomic>
#include <cstdio>
#include <grp.h>
#include <sstream>
#include <thread>

#include "ident_fixtures.hpp"

namespace {

using namespace ident_test;

// The server under the thread checker is several times slower: half the
// queries keep the suite quick, while the table and the concurrency stay
// as large.
#if defined(__SANITIZE_THREAD__)
#define SOAK_THREAD_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOAK_THREAD_CHECKED 1
#endif
#endif
#ifdef SOAK_THREAD_CHECKED
constexpr int queries = 10000;
#else
constexpr int queries = 20000;
#endif
constexpr int clients = 100;
constexpr int holders = 20;        // processes, one uid each
constexpr int held_each = 250;     // connections each holder opens to the next one's listener
constexpr uid_t first_uid = 6000;

std::string user(int holder) { return "soak" + std::to_string(holder); }

bool read_exactly(int fd, void* data, size_t size, int wait_ms) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One holder process, running as its own uid: a listener that the previous
// holder connects to, and held_each connections to the next holder's.
// Never returns.
[[noreturn]] void hold(int holder, int from_parent, int to_parent) {
  const uid_t uid = first_uid + static_cast<uid_t>(holder);
  if (::setgroups(0, nullptr) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0) ::_exit(1);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = address("127.0.0.1", 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0 ||
      ::listen(listener, held_each + 16) < 0)
    ::_exit(1);
  uint16_t port = local_port(listener);
  if (::write(to_parent, &port, sizeof port) != sizeof port) ::_exit(1);

  uint16_t next = 0;
  if (!read_exactly(from_parent, &next, sizeof next, 30000)) ::_exit(1);
  uint16_t ports[held_each];
  for (uint16_t& p : ports) {
    // Bound first, so that no two clients share a port (connect alone may
    // give one port to clients of different listeners) and every pair of
    // ports names one connection at most.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = address("127.0.0.1", next);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)  // completes in the backlog
      ::_exit(1);
    p = local_port(fd);
  }
  for (int i = 0; i < held_each; ++i) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0 || ::accept(listener, nullptr, nullptr) < 0) ::_exit(1);
  }
  if (::write(to_parent, ports, sizeof ports) != sizeof ports) ::_exit(1);
  for (;;) ::pause();
}

// The holders and what they hold.  Holder k's clients end at holder k+1's
// listener, so each connection's two ends belong to two different users.
struct Holders {
  pid_t pids[holders] = {};
  uint16_t listen_port[holders] = {};
  uint16_t client_port[holders][held_each] = {};

  bool start() {
    int from[holders], to[holders];
    for (int k = 0; k < holders; ++k) {
      int down[2], up[2];
      if (::pipe(down) < 0 || ::pipe(up) < 0) return false;
      pids[k] = ::fork();
      if (pids[k] < 0) return false;
      if (pids[k] == 0) hold(k, down[0], up[1]);
      ::close(down[0]);
      ::close(up[1]);
      to[k] = down[1];
      from[k] = up[0];
    }
    bool ok = true;
    for (int k = 0; k < holders && ok; ++k) ok = read_exactly(from[k], &listen_port[k], sizeof(uint16_t), 30000);
    for (int k = 0; k < holders && ok; ++k)
      ok = ::write(to[k], &listen_port[(k + 1) % holders], sizeof(uint16_t)) == sizeof(uint16_t);
    for (int k = 0; k < holders && ok; ++k) ok = read_exactly(from[k], client_port[k], sizeof client_port[k], 60000);
    for (int k = 0; k < holders; ++k) {
      ::close(to[k]);
      ::close(from[k]);
    }
    return ok;
  }
  ~Holders() {
    for (pid_t pid : pids)
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
  }
};

// Rows of the kernel's table in the established state.
int established_rows() {
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string row;
  std::getline(table, row);  // the header
  int rows = 0;
  while (std::getline(table, row)) {
    unsigned state = 0;
    if (std::sscanf(row.c_str(), "%*d: %*x:%*x %*x:%*x %x", &state) == 1 && state == 1) ++rows;
  }
  return rows;
}

TEST(Soak, EveryQueryFromAHundredClientsIsAnsweredRightlyBesideThousandsOfOtherConnections) {
  SANDBOX_REQUIRED();
  for (int k = 0; k < holders; ++k)
    testing_support::add_account({.name = user(k), .uid = first_uid + k, .gid = first_uid + k, .passwd_field = "x",
                                  .shadow_field = std::nullopt, .home = "", .shell = "/bin/sh"});
  Holders held;
  ASSERT_TRUE(held.start());
  ASSERT_GE(established_rows(), 2 * holders * held_each);

  Process server;
  start(server, {"-I", "-P", "/run/ownerd.pid"});
  ASSERT_TRUE(wait_listening(113));

  // Query g names connection g * step of the table (step is prime, so
  // every connection comes up in turn); one in five asks for two ports
  // that both exist, but not as one connection.
  constexpr int connections = holders * held_each, step = 761;
  auto query = [&](int g, std::string* expected) {
    const int j = static_cast<int>((static_cast<long>(g) * step) % connections);
    const int k = j / held_each, next = (k + 1) % holders;
    const uint16_t client = held.client_port[k][j % held_each];
    const uint16_t server_end = held.listen_port[next], elsewhere = held.listen_port[(k + 2) % holders];
    std::string ports;
    switch ((g + g / connections) % 5) {  // each round asks each connection differently
      case 0:
        ports = g % 2 ? std::to_string(elsewhere) + " , " + std::to_string(client)
                      : std::to_string(client) + " , " + std::to_string(elsewhere);
        *expected = ports + " : ERROR : UNKNOWN-ERROR\r\n";
        break;
      case 1: case 2:
        ports = std::to_string(server_end) + " , " + std::to_string(client);
        *expected = ports + " : USERID : UNIX :" + user(next) + "\r\n";
        break;
      default:
        ports = std::to_string(client) + " , " + std::to_string(server_end);
        *expected = ports + " : USERID : UNIX :" + user(k) + "\r\n";
    }
    return ports + "\r\n";
  };

  std::atomic<int> right{0}, misses{0};
  std::vector<std::string> wrong(clients);
  std::vector<std::thread> threads;
  const auto begun = std::chrono::steady_clock::now();
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      for (int g = t; g < queries; g += clients) {
        std::string expected;
        const std::string line = query(g, &expected);
        const std::string got = ask(113, line, 30s);
        if (expected.find(": ERROR :") != std::string::npos) ++misses;
        if (got == expected)
          ++right;
        else if (wrong[t].empty())
          wrong[t] = "\"" + got + "\" instead of \"" + expected + "\"";
      }
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();

  EXPECT_EQ(right, queries);
  for (const auto& w : wrong) EXPECT_EQ(w, "");
  EXPECT_EQ(server.wait(0ms), -1);  // still serving
  std::printf("soak: %d queries (%d misses) from %d clients, %d connections held by %d users: %.1f s, %.0f queries/s\n",
              queries, misses.load(), clients, connections, holders, seconds, queries / seconds);
}

}  // namespace
