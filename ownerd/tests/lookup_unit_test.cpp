// Matching a query against small TCP tables in the kernel's format.
#include "kernel.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr char header[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The address word as the kernel prints it: the stored value in hex.
std::string hex_address(const char* ip) {
  in_addr a{};
  inet_pton(AF_INET, ip, &a);
  char text[16];
  std::snprintf(text, sizeof text, "%08X", a.s_addr);
  return text;
}

std::string row(int slot, const char* local, unsigned lport, const char* remote, unsigned rport, unsigned state,
                int uid) {
  char text[256];
  std::snprintf(text, sizeof text,
                "%4d: %s:%04X %s:%04X %02X 00000000:00000000 00:00000000 00000000 %5d        0 %d 1 "
                "0000000000000000 20 4 30 10 -1\n",
                slot, hex_address(local).c_str(), lport, hex_address(remote).c_str(), rport, state, uid, 1000 + slot);
  return text;
}

void query(kernel_request& r, const char* local, unsigned lport, const char* remote, unsigned rport) {
  r.local_addr.sin_family = AF_INET;
  inet_pton(AF_INET, local, &r.local_addr.sin_addr);
  r.local_addr.sin_port = htons(static_cast<uint16_t>(lport));
  r.remote_addr.sin_family = AF_INET;
  inet_pton(AF_INET, remote, &r.remote_addr.sin_addr);
  r.remote_addr.sin_port = htons(static_cast<uint16_t>(rport));
  r.ruid = 77;  // ka_lookup always clears it
}

struct Case {
  const char* name;
  std::string table;
  int status;
  int euid;
};

TEST(KaLookup, MatchesAllFourPartsOfTheConnectionInAnyState) {
  const std::string other_rows = row(0, "0.0.0.0", 113, "0.0.0.0", 0, 0x0A, 0) +
                                 row(1, "127.0.0.1", 25, "127.0.0.1", 871, 0x01, 501) +  // the other end
                                 row(2, "127.0.0.2", 871, "127.0.0.1", 25, 0x01, 502) +  // another local address
                                 row(3, "127.0.0.1", 871, "127.0.0.3", 25, 0x01, 503) +  // another remote address
                                 row(4, "127.0.0.1", 872, "127.0.0.1", 25, 0x01, 504) +
                                 row(5, "127.0.0.1", 871, "127.0.0.1", 26, 0x01, 505);
  const std::vector<Case> cases = {
      {"established", std::string(header) + other_rows + row(6, "127.0.0.1", 871, "127.0.0.1", 25, 0x01, 500), 1,
       500},
      {"time-wait with uid 0", std::string(header) + row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x06, 0), 1, 0},
      {"closing", std::string(header) + row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x0B, 600), 1, 600},
      {"first match wins",
       std::string(header) + row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x01, 700) +
           row(1, "127.0.0.1", 871, "127.0.0.1", 25, 0x01, 701),
       1, 700},
      {"only near misses", std::string(header) + other_rows, -1, -1},
      {"header only", header, -1, -1},
      {"nothing at all", "", -1, -1},
      {"a row read as the header", row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x01, 500), -1, -1},
      {"unscannable lines are skipped",
       std::string(header) + "garbage\n   7: 0100007F:0367 zz\n\n" +
           row(1, "127.0.0.1", 871, "127.0.0.1", 25, 0x01, 800),
       1, 800},
      {"a row cut before the uid is skipped",
       std::string(header) + "   0: " + hex_address("127.0.0.1") + ":0367 " + hex_address("127.0.0.1") +
           ":0019 01 00000000:00000000 00:00000000 00000000\n",
       -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string table = c.table;
    FILE* stream = fmemopen(table.data(), table.size() ? table.size() : 1, "r");
    ASSERT_NE(stream, nullptr);
    if (table.empty()) std::fgetc(stream);  // an empty stream: at its end from the start
    kernel_request r;
    query(r, "127.0.0.1", 871, "127.0.0.1", 25);
    EXPECT_EQ(ka_lookup(stream, &r), c.status);
    EXPECT_EQ(r.euid, c.euid);
    EXPECT_EQ(r.ruid, -1);
    std::fclose(stream);
  }
}

TEST(KaLookup, EachCallReadsTheTableAsItIsNow) {
  std::string table = std::string(header) + row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x01, 500);
  FILE* stream = fmemopen(table.data(), table.size(), "r");
  ASSERT_NE(stream, nullptr);
  kernel_request r;
  query(r, "127.0.0.1", 871, "127.0.0.1", 25);
  ASSERT_EQ(ka_lookup(stream, &r), 1);
  EXPECT_EQ(r.euid, 500);

  // The same slot now holds the uid 4711: the stream is read from the start again.
  const std::string changed = row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x01, 4711);
  table.replace(sizeof header - 1, changed.size(), changed);
  r.euid = -1;
  ASSERT_EQ(ka_lookup(stream, &r), 1);
  EXPECT_EQ(r.euid, 4711);
  std::fclose(stream);
}

}  // namespace
