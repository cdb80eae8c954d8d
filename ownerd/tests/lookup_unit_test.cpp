// SPDX-License-Identifier: BSD-2-Clause
// Matching a query against small TCP tables in the kernel's format.
#include "kernel.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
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

// The same for the IPv6 table: each of the four words of the address.
std::string hex_address6(const char* ip) {
  in6_addr a{};
  inet_pton(AF_INET6, ip, &a);
  uint32_t words[4];
  std::memcpy(words, &a, sizeof words);
  char text[40];
  std::snprintf(text, sizeof text, "%08X%08X%08X%08X", words[0], words[1], words[2], words[3]);
  return text;
}

// A row as the kernel prints it; timer 3 marks a time-wait leftover, which
// the kernel prints with uid 0 and inode 0.
std::string row(int slot, const char* local, unsigned lport, const char* remote, unsigned rport, unsigned state,
                int uid, unsigned timer = 0) {
  const bool v6 = std::strchr(local, ':') != nullptr;
  const std::string l = v6 ? hex_address6(local) : hex_address(local);
  const std::string r = v6 ? hex_address6(remote) : hex_address(remote);
  char text[256];
  std::snprintf(text, sizeof text,
                "%4d: %s:%04X %s:%04X %02X 00000000:00000000 %02X:00000000 00000000 %5d        0 %d 1 "
                "0000000000000000 20 4 30 10 -1\n",
                slot, l.c_str(), lport, r.c_str(), rport, state, timer, uid, timer == 3 ? 0 : 1000 + slot);
  return text;
}

void query(kernel_request& r, const char* local, unsigned lport, const char* remote, unsigned rport) {
  for (auto [text, end, port] : {std::tuple{local, &r.local_addr, lport}, std::tuple{remote, &r.remote_addr, rport}}) {
    if (std::strchr(text, ':')) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      inet_pton(AF_INET6, text, &a.sin6_addr);
      *end = a;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, text, &a.sin_addr);
      *end = a;
    }
    end->set_port(static_cast<uint16_t>(port));
  }
  r.ruid = 77;  // ka_lookup always clears it
}

// A stream on a fixed text; an empty one is at its end from the start.
struct Table {
  std::string text;
  FILE* stream;
  explicit Table(std::string t) : text(std::move(t)) {
    stream = fmemopen(text.data(), text.size() ? text.size() : 1, "r");
    if (text.empty()) std::fgetc(stream);
  }
  ~Table() { std::fclose(stream); }
};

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
      // A closed connection's leftover has no owner: its uid 0 is no root's.
      {"time-wait", std::string(header) + row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x06, 0, 3), -1, -1},
      {"fin-wait-2 as a time-wait leftover",
       std::string(header) + row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x05, 0, 3), -1, -1},
      {"fin-wait-2 of a socket still open", std::string(header) + row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x05, 900),
       1, 900},
      {"a live row behind a time-wait one",
       std::string(header) + row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x06, 0, 3) +
           row(1, "127.0.0.1", 871, "127.0.0.1", 25, 0x01, 901),
       1, 901},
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
    Table table(c.table);
    kernel_request r;
    query(r, "127.0.0.1", 871, "127.0.0.1", 25);
    EXPECT_EQ(ka_lookup(table.stream, &r), c.status);
    EXPECT_EQ(r.euid, c.euid);
    EXPECT_EQ(r.ruid, -1);
  }
}

// An IPv6 pair is looked for in the IPv6 table alone, by the same rules; an
// IPv4 pair in the IPv4 table and then, as the connection of a dual-stack
// socket, in the IPv6 table under its IPv4-mapped addresses.
TEST(KaLookup, FindsIPv6PairsAndIPv4PairsOfDualStackSocketsInTheIPv6Table) {
  const std::string v4 = std::string(header) + row(0, "127.0.0.1", 871, "127.0.0.1", 25, 0x01, 500);
  const std::string v6 =
      std::string(header) + row(0, "::1", 872, "::1", 26, 0x01, 600) +
      row(1, "::1", 873, "fe80::1", 26, 0x01, 601) +                    // another remote address
      row(2, "::ffff:127.0.0.1", 874, "::ffff:127.0.0.1", 27, 0x01, 602) +
      row(3, "::1", 875, "::1", 28, 0x06, 0, 3) +                        // time-wait
      row(4, "2001:db8::1:0:0:7", 876, "2001:db8::8", 29, 0x08, 603);
  struct Query {
    const char* local;
    unsigned lport;
    const char* remote;
    unsigned rport;
    int status, euid;
  } queries[] = {
      {"::1", 872, "::1", 26, 1, 600},
      {"::1", 873, "::1", 26, -1, -1},
      {"127.0.0.1", 874, "127.0.0.1", 27, 1, 602},
      {"127.0.0.1", 871, "127.0.0.1", 25, 1, 500},
      {"::ffff:127.0.0.1", 871, "::ffff:127.0.0.1", 25, -1, -1},  // an IPv6 pair is not looked for in the IPv4 table
      {"::1", 875, "::1", 28, -1, -1},
      {"2001:db8::1:0:0:7", 876, "2001:db8::8", 29, 1, 603},
      {"2001:db8::1:0:0:7", 29, "2001:db8::8", 876, -1, -1},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(std::string(q.local) + " " + std::to_string(q.lport));
    Table table(v4), table6(v6);
    kernel_request r;
    query(r, q.local, q.lport, q.remote, q.rport);
    EXPECT_EQ(ka_lookup(table.stream, &r, -1, table6.stream), q.status);
    EXPECT_EQ(r.euid, q.euid);
  }
  // Without an IPv6 table (a host without IPv6) an IPv6 pair is not found.
  Table table(v4);
  kernel_request r;
  query(r, "::1", 872, "::1", 26);
  EXPECT_EQ(ka_lookup(table.stream, &r, -1, nullptr), -1);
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
