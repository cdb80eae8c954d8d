// SPDX-License-Identifier: BSD-2-Clause
// The grant file's and the user file's lines, and where they apply.  Runs
// in the sandbox because bad grant lines are logged.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "users.hpp"

namespace {

// Builds an address from text, trying IPv4 first: inet_pton returns 0 for a text of the other
// family, so "2001:db8::1" falls through to IPv6. A text that is neither fails the test.
sock_address at(const char* ip, uint16_t port) {
  sock_address a;
  if (inet_pton(AF_INET, ip, &a.in.sin_addr) == 1)
    a.in.sin_family = AF_INET;
  else {
    a.in6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, ip, &a.in6.sin6_addr), 1) << ip;
  }
  a.set_port(port);
  return a;
}

TEST(UsersParse, GrantLines) {
  SANDBOX_REQUIRED();
  struct Case {
    const char* line;
    bool kept;
    unsigned rights;
  };
  // The kept lines show a list of rights, a trailing comment and all four place words together; 31
  // is what the five rights make when combined. The refused ones sit just past a limit: port 0,
  // port 65536, a range that runs backwards, a /33 for IPv4, a comma with nothing after it. A host
  // name is no address either.
  const Case cases[] = {
      {"alice hide", true, right_hide},
      {"* hide,name,any-name,random,numeric  # all", true, 31},
      {"alice hide lport 6660-6669 rport 113 laddr 10.0.0.0/8 raddr ::1/128", true, right_hide},
      {"alice", false, 0},
      {"alice hide,", false, 0},
      {"alice fly", false, 0},
      {"alice hide lport", false, 0},
      {"alice hide lport 0", false, 0},
      {"alice hide lport 20-10", false, 0},
      {"alice hide lport 65536", false, 0},
      {"alice hide raddr 10.0.0.0/33", false, 0},
      {"alice hide raddr example.org", false, 0},
      {"alice hide sideways 1", false, 0},
      {"# only a comment", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto grants = grants_parse(c.line, "/etc/ownerd.users");
    // Stops here on a wrong count, since grants[0] below must exist.
    ASSERT_EQ(grants.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(grants[0].rights, c.rights);
    }
  }
  // One bad line costs only itself.
  EXPECT_EQ(grants_parse("alice hide\nbob fly\r\n* numeric\r\n", "f").size(), 2u);
}

TEST(UsersParse, PlacesMatchTheirPortsAndNetworks) {
  SANDBOX_REQUIRED();
  const sock_address local4 = at("192.0.2.130", 6667), remote4 = at("198.51.100.7", 40000);
  const sock_address local6 = at("2001:db8::1", 6667), remote6 = at("2001:db8:ff00::9", 40000);
  struct Case {
    const char* where;
    bool v4, v6;
  };
  const Case cases[] = {
      {"", true, true},
      {"lport 6667", true, true},
      {"lport 6660-6669 rport 40000", true, true},
      {"lport 6668-6669", false, false},
      {"rport 1-39999", false, false},
      {"laddr 192.0.2.128/25", true, false},
      {"laddr 192.0.2.0/25", false, false},
      {"laddr 0.0.0.0/0", true, false},
      {"raddr 2001:db8:ff00::/40", false, true},
      {"raddr 2001:db8:fe00::/40", false, false},  // differs in the 40th bit
      {"raddr 2001:db8:fe00::/39", false, true},
      {"raddr 198.51.100.7", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const auto grants = grants_parse(std::string("u hide ") + c.where, "f");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(place_matches(grants[0].place, local4, remote4), c.v4);
    EXPECT_EQ(place_matches(grants[0].place, local6, remote6), c.v6);
  }
}

TEST(UsersParse, TheFirstAllowedMatchingLineOfTheUsersFileDecides) {
  SANDBOX_REQUIRED();
  const sock_address local = at("127.0.0.1", 6667), remote = at("127.0.0.1", 50000);
  // Stands in for the administrator's grant: the callback turns each reply into the right it needs
  // and tests it against allowed_rights. Any other reply needs 0, which no set of rights can
  // satisfy, so it is never allowed.
  auto choose = [&](const char* text, unsigned allowed_rights) {
    return user_file_choice(text, local, remote, [&](const user_choice& c) {
      const unsigned needed = c.reply == user_reply::hide      ? right_hide
                              : c.reply == user_reply::name    ? right_name
                              : c.reply == user_reply::random  ? right_random
                              : c.reply == user_reply::numeric ? right_numeric
                                                               : 0u;
      return (allowed_rights & needed) != 0;
    });
  };
  EXPECT_EQ(choose("hide\n", right_hide).reply, user_reply::hide);
  // The only line asks for something not granted, so the reply stays as it was without the file.
  EXPECT_EQ(choose("hide\n", right_name).reply, user_reply::as_before);
  // A name line without a name and one with two words are passed over, "hide" is granted but its
  // ports 1-2 do not include 6667, and so the fourth line decides.
  EXPECT_EQ(choose("name\nname a b\nhide lport 1-2\nname nick # here\n", right_name | right_hide).name, "nick");
  EXPECT_EQ(choose("numeric\r\nrandom\r\n", right_random).reply, user_reply::random);
  // Every right is granted here, so only the lines themselves can be why nothing is chosen.
  EXPECT_EQ(choose("\n\n  # nothing\nfly\n", 31).reply, user_reply::as_before);
  EXPECT_EQ(choose("hide", right_hide).reply, user_reply::hide);  // no final line end
}

}  // namespace
