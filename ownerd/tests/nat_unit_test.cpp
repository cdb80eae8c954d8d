// SPDX-License-Identifier: BSD-2-Clause
// The lines of the static map of hosts behind the gateway to names.
#include "nat.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string printed() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  nat_map_print(out);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(NatMap, LinesAreReadAndPrintedBackOrRefused) {
  struct example {
    const char* line;
    const char* printed;  // null: refused
  };
  const example examples[] = {
      {"192.168.1.0/24 lanuser", "nat:map = 192.168.1.0/24 lanuser\n"},
      {"  10.0.0.7\tguest  ", "nat:map = 10.0.0.7/32 guest\n"},
      {"0.0.0.0/0 anyone", "nat:map = 0.0.0.0/0 anyone\n"},
      {"fd00::/8 v6user", "nat:map = fd00::/8 v6user\n"},
      {"192.168.1.0/33 toolong", nullptr},
      {"fd00::/129 toolong", nullptr},
      {"192.168.1.0/ nobits", nullptr},
      {"192.168.1.0/-1 negative", nullptr},
      {"192.168.1.0/24", nullptr},            // no name
      {"192.168.1.0/24 two words", nullptr},  // a name goes into a reply whole
      {"192.168.1.0/24 a:b", nullptr},
      {"192.168.1/24 short", nullptr},
      {"lan.example/24 named", nullptr},
      {"", nullptr},
  };
  std::string expected;
  for (const example& e : examples) {
    EXPECT_EQ(nat_map_add(e.line), e.printed ? 0 : -1) << '"' << e.line << '"';
    if (e.printed) expected += e.printed;
  }
  EXPECT_EQ(printed(), expected);
}

}  // namespace
