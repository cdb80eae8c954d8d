// SPDX-License-Identifier: BSD-2-Clause
// Privacy tokens: the reply names no one, only the administrator's tool
// reads it back with the secret, and a secret others could read stops the
// server instead of naming users.
#include <cstring>
#include <ctime>
#include <syslog.h>

#include "ident_fixtures.hpp"
#include "token.hpp"

namespace {

using namespace ident_test;
using testing_support::SyslogCatcher;
using testing_support::write_file;

// The reference vectors of SipHash-2-4's authors: key 00..0f, messages
// 00, 01, .. of growing length.
TEST(Token, SiphashMatchesItsReferenceVectors) {
  std::array<std::uint8_t, 16> key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::uint8_t message[16];
  for (int i = 0; i < 16; ++i) message[i] = static_cast<std::uint8_t>(i);
  // The third argument is how many bytes of the message to hash, so one buffer serves every
  // vector. SipHash works in 8-byte words: 0 and 1 bytes leave no whole word, 8 fills exactly one,
  // and 15 leaves one word and the longest possible rest of 7 bytes.
  EXPECT_EQ(siphash24(key, message, 0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(key, message, 1), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash24(key, message, 8), 0x93f5f5799a932462ULL);
  EXPECT_EQ(siphash24(key, message, 15), 0xa129ca6149be45e5ULL);
}

TEST(Token, ReadsBackOnlyWithItsKey) {
  token_key key, other;
  // The two keys differ in every byte: 1, 8, .. 106 against 2, 9, .. 107, all of which fit a byte
  // without wrapping.
  for (int i = 0; i < 16; ++i) {
    key.key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    other.key[i] = static_cast<std::uint8_t>(i * 7 + 2);
  }
  // The fields are uid, time, local port and remote port. The last case takes time and ports to
  // the top of 32 and 16 bits, so a field packed too narrow would come back changed. Its uid is
  // 2^32 - 2, because 2^32 - 1 is (uid_t)-1, which names no user.
  const token_facts cases[] = {{0, 0, 1, 1}, {500, 1798800000, 6667, 40000}, {4294967294u, 4294967295u, 65535, 65535}};
  for (const token_facts& facts : cases) {
    SCOPED_TRACE(facts.uid);
    char text[token_text_size];
    token_make(key, facts, text);
    // 32 hex digits carry 16 bytes; token_text_size must also leave room for the final null.
    ASSERT_EQ(std::strlen(text), 32u);
    token_facts back;
    ASSERT_TRUE(token_read(key, text, &back));
    EXPECT_EQ(back.uid, facts.uid);
    EXPECT_EQ(back.time, facts.time);
    EXPECT_EQ(back.local_port, facts.local_port);
    EXPECT_EQ(back.remote_port, facts.remote_port);
    EXPECT_FALSE(token_read(other, text, &back));
    // A token copied wrong anywhere is refused, not read as someone else.
    for (size_t i = 0; i < 32; ++i) {
      // The new digit is always a different one and still a lowercase hex digit, so the refusal
      // comes from what the token says and not from its form.
      std::string changed = text;
      changed[i] = changed[i] == '0' ? '1' : '0';
      EXPECT_FALSE(token_read(key, changed, &back)) << i;
    }
  }
  token_facts back;
  // Malformed texts: empty, too short, 32 characters with a "g" at the end, and upper-case digits,
  // which are refused although they would name the same bytes.
  for (const char* bad : {"", "0123", "0123456789abcdef0123456789abcdeg", "0123456789ABCDEF0123456789abcdef"})
    EXPECT_FALSE(token_read(key, bad, &back)) << bad;
  // The same user a second later, or on another connection, is another token.
  char a[token_text_size], b[token_text_size], c[token_text_size];
  // All three use the same key, so only the facts can make the texts differ.
  token_make(key, {500, 1000, 6667, 40000}, a);
  token_make(key, {500, 1001, 6667, 40000}, b);
  token_make(key, {500, 1000, 6667, 40001}, c);
  EXPECT_STRNE(a, b);
  EXPECT_STRNE(a, c);
}

// Gives each test an account with uid 500, a secret of 25 bytes that only its owner may read, and
// a configuration that names this secret.
class Tokens : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    testing_support::add_account({.name = "guest", .uid = 500, .gid = 500, .passwd_field = "x",
                                  .shadow_field = std::nullopt, .home = "/tmp/guest", .shell = "/bin/sh"});
    write_file("/etc/ownerd.secret", "0123456789abcdef-and-more", 0600);
    write_file("/etc/tokens.conf", "result:token-secret = /etc/ownerd.secret\n");
  }
  // Each call starts a new server, so it reads the configuration and the secret as they are at
  // that moment; a test may change the files between calls without any reload.
  static std::string exchange(const std::string& query) {
    auto l = testing_support::launch_inetd_style({ownerd(), "-C", "/etc/tokens.conf"});
    l.send(query + "\r\n");
    return l.read_all(10s);
  }
};

// Writes a time as ownerd-reveal prints it: 0 gives "1970-01-01 00:00:00 UTC", 23 characters, well
// within the buffer.
std::string utc(std::time_t t) {
  char text[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

TEST_F(Tokens, TheReplyIsATokenOnlyTheAdministratorReadsBack) {
  OwnedConnection c(500, 0);
  ASSERT_TRUE(c.ok());
  const std::string q = std::to_string(c.server_port) + " , " + std::to_string(c.client_port);
  // The server takes the time itself, so the test can only bracket it between two readings of the
  // clock.
  const std::time_t before = std::time(nullptr);
  const std::string reply = exchange(q);
  const std::time_t after = std::time(nullptr);
  const std::string prefix = q + " : USERID : OTHER :";
  ASSERT_EQ(reply.rfind(prefix, 0), 0u) << reply;
  // 34 is the token's 32 digits and the closing CR LF.
  ASSERT_EQ(reply.size(), prefix.size() + 34) << reply;
  const std::string token = reply.substr(prefix.size(), 32);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  const Finished revealed = run({build_path("ownerd/ownerd-reveal"), "-C", "/etc/tokens.conf", token});
  EXPECT_EQ(revealed.code, 0) << revealed.err;
  bool matched = false;
  // Tries each second from before to after; if the clock went from 100 to 101 during the exchange,
  // either one is accepted.
  for (std::time_t t = before; t <= after; ++t)
    matched |= revealed.out == "user guest (uid 500), " + utc(t) + ", ports " + std::to_string(c.server_port) +
                                   " , " + std::to_string(c.client_port) + "\n";
  EXPECT_TRUE(matched) << revealed.out;

  // Well-formed hex of the right length, so the tool has to reject its content. It prints nothing
  // on stdout that a script could take for a user.
  const Finished bad = run({build_path("ownerd/ownerd-reveal"), "-C", "/etc/tokens.conf", std::string(32, '0')});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "ownerd-reveal: 00000000000000000000000000000000: not a token of this secret\n");
  // Without -C the setting is absent, and the tool says so instead of calling a genuine token
  // wrong.
  const Finished unset = run({build_path("ownerd/ownerd-reveal"), token});
  EXPECT_EQ(unset.code, 1);
  EXPECT_EQ(unset.err, "ownerd-reveal: result:token-secret is not set\n");
}

TEST_F(Tokens, ASecretOthersMayReadStopsTheServer) {
  OwnedConnection c(500, 0);
  ASSERT_TRUE(c.ok());
  const std::string q = std::to_string(c.server_port) + " , " + std::to_string(c.client_port);
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"readable by others", "0123456789abcdef", 0644,
       "/etc/ownerd.secret: not a regular file of root's that only root may read"},
      {"too short", "short", 0600, "/etc/ownerd.secret: a secret needs at least 16 bytes"},
  };
  // This c hides the connection c, which is why the query was put together before the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("/etc/ownerd.secret", c.content, c.mode);
    // Sets the exact mode whatever the umask is, and although SetUp has already made this file
    // with 0600.
    ASSERT_EQ(::chmod("/etc/ownerd.secret", c.mode), 0);
    // Listens before the server starts, so its log line cannot be missed.
    SyslogCatcher log;
    // The client gets no reply at all, so not even a fallback answer gives the name away.
    EXPECT_EQ(exchange(q), "");
    auto line = log.wait_for("ownerd.secret");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, c.message);
  }
  ::unlink("/etc/ownerd.secret");
  // With the secret removed, the failed open is what gets logged, and the client again gets
  // nothing.
  SyslogCatcher log;
  EXPECT_EQ(exchange(q), "");
  EXPECT_TRUE(log.wait_for("open(\"/etc/ownerd.secret\")"));
}

}  // namespace
