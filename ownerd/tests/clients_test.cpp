// SPDX-License-Identifier: BSD-2-Clause
// The standalone server under real clients: nmap's Ident script, many
// concurrent clients, slow and silent clients, and the request cap.
#include <algorithm>
#include <atomic>
#include <thread>

#include "ident_fixtures.hpp"

namespace {

using namespace ident_test;

// Runs the server as a separate process and questions it over loopback TCP on port 113. The
// fixture creates ten accounts with consecutive uids, and a test calls serve() before it dials.
// Where ownership matters, an OwnedConnection puts its two ends under chosen uids, so the name in
// the reply shows which socket was looked up. The remaining tests keep connections open, cap the
// requests or let the time limit strike, and then check that the server still answers.
constexpr uid_t first_uid = 5000;
constexpr int users = 10;

class Clients : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    // The number in the name is the uid's offset from first_uid, so uid 5003 is user3; the
    // expected replies rely on this.
    for (int i = 0; i < users; ++i)
      testing_support::add_account({.name = "user" + std::to_string(i), .uid = first_uid + i, .gid = first_uid + i,
                                    .passwd_field = "x", .shadow_field = std::nullopt, .home = "", .shell = "/bin/sh"});
  }
  // The caller's options follow the fixed ones. The list starts with an option that has no slash,
  // so start() puts the path of the server program before it.
  void serve(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-I", "-P", "/run/ownerd.pid"});
    start(server, args);
    ASSERT_TRUE(wait_listening(113));
  }
  // Its destructor kills the server and fails the test if a sanitizer report is in its stderr, so
  // the tests need not stop it.
  Process server;
};

TEST_F(Clients, NmapAuthOwnersNamesTheListenersOwner) {
  serve();
  OwnedConnection alice(first_uid + 3, first_uid + 3);
  ASSERT_TRUE(alice.ok());
  // Port 113 is scanned too, because the script runs only when the scan finds the Ident port open.
  auto r = testing_support::run_command("nmap -sT -Pn -n --script auth-owners -p 113," +
                                        std::to_string(alice.server_port) + " 127.0.0.1 2>&1");
  EXPECT_EQ(testing_support::exit_code(r.status), 0) << r.out;
  const std::string line = std::to_string(alice.server_port) + "/tcp";
  auto at = r.out.find(line);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("|_auth-owners: user3", at), std::string::npos) << r.out;
}

TEST_F(Clients, TwoThousandQueriesFromFiftyClientsAreAllAnsweredRightly) {
  serve();
  std::vector<std::unique_ptr<OwnedConnection>> owned;
  for (int i = 0; i < users; ++i) {
    // Connection k has user k at the server end and user k+1 at the client end, wrapping so that k
    // = 9 has user0. The two owners differ, so looking up the wrong end gives a wrong name.
    owned.push_back(std::make_unique<OwnedConnection>(first_uid + i, first_uid + (i + 1) % users));
    ASSERT_TRUE(owned.back()->ok());
  }
  constexpr int clients = 50, each = 40;
  std::atomic<int> right{0};
  // One slot per thread, written without a lock and read only after the joins.
  std::vector<std::string> wrong(clients);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // For t = 3 and i = 12, k is 132 % 10 = 2 and t + i is odd, so the query names the client
        // end and expects user3.
        const int k = (t * each + i) % users;
        const OwnedConnection& c = *owned[k];
        const bool server_end = (t + i) % 2 == 0;
        const uint16_t a = server_end ? c.server_port : c.client_port;
        const uint16_t b = server_end ? c.client_port : c.server_port;
        const int owner = server_end ? k : (k + 1) % users;
        const std::string ports = std::to_string(a) + " , " + std::to_string(b);
        const std::string expected = ports + " : USERID : UNIX :user" + std::to_string(owner) + "\r\n";
        std::string got = ask(113, ports + "\r\n", 30s);
        if (got == expected)
          ++right;
        else if (wrong[t].empty())
          wrong[t] = got + " instead of " + expected;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right, clients * each);
  for (const auto& w : wrong) EXPECT_EQ(w, "");
}

TEST_F(Clients, SlowAndSilentClientsDoNotHoldUpOthers) {
  serve({"-t", "60"});
  OwnedConnection c(first_uid, first_uid + 1);
  ASSERT_TRUE(c.ok());
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int fd = dial(113);
    ASSERT_GE(fd, 0);
    if (i % 2) send_all(fd, std::to_string(c.server_port) + " ,");  // half a query, never finished
    slow.push_back(fd);
  }
  const std::string expected =
      std::to_string(c.server_port) + " , " + std::to_string(c.client_port) + " : USERID : UNIX :user0\r\n";
  auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(ask(113, std::to_string(c.server_port) + "," + std::to_string(c.client_port) + "\r\n", 5s), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  // The slow ones are still waiting for the rest of their lines.
  for (int fd : slow) {
    // A connection the server had closed would be readable as well, so 0 means neither a reply nor
    // a close.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(fd);
  }
}

TEST_F(Clients, WithMaxRequestsTheNextConnectionWaitsForAFreeSlot) {
  testing_support::write_file("/etc/one-at-a-time.conf", "server:max-requests = 1\n");
  serve({"-C", "/etc/one-at-a-time.conf"});
  int first = dial(113);
  ASSERT_GE(first, 0);
  // The first is being served once the server has taken it off the queue.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (receive_queue(113) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // receive_queue() gives -1 when there is no listener, so this also catches a server that has
  // gone.
  ASSERT_EQ(receive_queue(113), 0);
  int second = dial(113);
  ASSERT_GE(second, 0);
  send_all(second, "0,0\r\n");
  pollfd p{second, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);  // accepted by the kernel, not read
  send_all(first, "0,1\r\n");
  EXPECT_EQ(read_to_close(first), "0 , 1 : ERROR : INVALID-PORT\r\n");
  EXPECT_EQ(read_to_close(second), "0 , 0 : ERROR : INVALID-PORT\r\n");
  ::close(first);
  ::close(second);
}

TEST_F(Clients, ATimeoutDuringALookupDropsTheReplyAndTheServerGoesOn) {
  // A miss that reads the table for about two seconds, against a limit of one.
  auto fastest = std::chrono::steady_clock::duration::max();
  // The fastest of five reads gives the highest count of attempts, so one slow reading cannot make
  // the miss too short.
  for (int i = 0; i < 5; ++i) {
    auto begun = std::chrono::steady_clock::now();
    read_file("/proc/net/tcp");
    fastest = std::min(fastest, std::chrono::steady_clock::now() - begun);
  }
  // A fastest read of 4 ms gives 500 attempts; one of 200 ms would give 10, which is raised to 20.
  const long attempts = std::max<long>(20, 2s / std::max(fastest, std::chrono::steady_clock::duration(1ms / 10)));
  testing_support::write_file("/etc/slow-misses.conf",
                              "kernel:netlink = off\nkernel:attempts = " + std::to_string(attempts) + "\n");
  serve({"-d", "-t", "1", "-C", "/etc/slow-misses.conf"});
  int fd = dial(113);
  ASSERT_GE(fd, 0);
  send_all(fd, "113 , 1\r\n");
  // Shut down at the limit; the late reply then meets a closed socket.
  EXPECT_EQ(read_to_close(fd, 10s), "");
  ::close(fd);
  // The late reply's write has been tried once its request thread ends.
  auto replied = [&] {
    const std::string trace = server.err();
    const auto late = trace.find("kernel_query, status = -1");
    return late != std::string::npos && trace.find(": terminating", late) != std::string::npos;
  };
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!replied() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(replied()) << server.err();
  const std::string trace = server.err();
  // The limit must strike while the lookup is running. A missing timeout line gives npos, the
  // largest value, and fails here too.
  EXPECT_LT(trace.find("timeout_handler("), trace.find("kernel_query, status = -1"));
  EXPECT_EQ(server.wait(0ms), -1);  // still running
  EXPECT_EQ(ask(113, "0,0\r\n"), "0 , 0 : ERROR : INVALID-PORT\r\n");
}

}  // namespace
