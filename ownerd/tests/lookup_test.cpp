// Lookups in this machine's real TCP table, for connections the test opens
// as other users, and the lookup threads behind the queue.
#include <atomic>
#include <thread>

#include "ident_fixtures.hpp"
#include "kernel.hpp"
#include "settings.hpp"

namespace {

using namespace ident_test;

void fill(kernel_request& r, const char* local, uint16_t lport, const char* remote, uint16_t rport) {
  r.local_addr = address(local, lport);
  r.remote_addr = address(remote, rport);
}

// ka_lookup on a fresh stream of the real table: {status, euid}.
std::pair<int, int> lookup(const char* local, uint16_t lport, const char* remote, uint16_t rport) {
  FILE* stream = nullptr;
  if (tcp_table_open(&stream) < 0) return {-2, -2};
  kernel_request r;
  fill(r, local, lport, remote, rport);
  int status = ka_lookup(stream, &r);
  std::fclose(stream);
  return {status, r.euid};
}

class Lookup : public ::testing::Test {
protected:
  void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_F(Lookup, FindsTheOwnerOfEachEndInTheRealTable) {
  OwnedConnection c(4711, 4712);
  OwnedConnection root(0, 0);
  OwnedConnection elsewhere(4713, 4713, "127.0.0.2");
  ASSERT_TRUE(c.ok() && root.ok() && elsewhere.ok());
  EXPECT_EQ(lookup("127.0.0.1", c.server_port, "127.0.0.1", c.client_port), std::make_pair(1, 4711));
  EXPECT_EQ(lookup("127.0.0.1", c.client_port, "127.0.0.1", c.server_port), std::make_pair(1, 4712));
  EXPECT_EQ(lookup("127.0.0.1", root.server_port, "127.0.0.1", root.client_port), std::make_pair(1, 0));
  // The same ports seen from another local address are another connection.
  EXPECT_EQ(lookup("127.0.0.2", elsewhere.server_port, "127.0.0.2", elsewhere.client_port),
            std::make_pair(1, 4713));
  EXPECT_EQ(lookup("127.0.0.1", elsewhere.server_port, "127.0.0.2", elsewhere.client_port),
            std::make_pair(-1, -1));
  EXPECT_EQ(lookup("127.0.0.1", c.server_port, "127.0.0.1", 1), std::make_pair(-1, -1));
  // A listening socket is a row too, with the any-address as its other end.
  EXPECT_EQ(lookup("127.0.0.1", c.server_port, "0.0.0.0", 0), std::make_pair(1, 4711));
}

TEST_F(Lookup, AClosedConnectionInTimeWaitBelongsToUidZero) {
  OwnedConnection c(4711, 4712);
  ASSERT_TRUE(c.ok());
  const uint16_t client = c.client_port, server = c.server_port;
  ::close(c.client);  // the client closes first and waits out the time-wait
  c.client = -1;
  ::close(c.server);
  c.server = -1;
  auto until = std::chrono::steady_clock::now() + 5s;
  std::pair<int, int> got;
  do {
    std::this_thread::sleep_for(10ms);
    got = lookup("127.0.0.1", client, "127.0.0.1", server);
  } while (got.second != 0 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(got, std::make_pair(1, 0));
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
