// SPDX-License-Identifier: BSD-2-Clause
// Forwarding a bouncer account's queries to the bouncer's own Ident
// responder on the loopback: what it says is passed on when it may be, and
// nobody is named when it says nothing usable.
#include <sys/prctl.h>

#include "ident_fixtures.hpp"

namespace {

using namespace ident_test;

constexpr uid_t bouncer = 4800;
constexpr uint16_t responder_port = 1113;

// A responder in a process of its own, running as `owner`, that answers
// every query with `reply` (with the query's ports put in front when
// `reply` starts with ':'), or with nothing at all when `reply` is empty.
struct Responder {
  pid_t pid = -1;
  Responder(uid_t owner, std::string reply) {
    int ready[2];
    if (::pipe(ready) < 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setresuid(owner, owner, owner) < 0) ::_exit(1);
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const sockaddr_in at = address("127.0.0.1", responder_port);
      if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) < 0 || ::listen(listener, 8) < 0)
        ::_exit(1);
      (void)!::write(ready[1], "r", 1);
      for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        char query[256];
        const ssize_t got = ::read(fd, query, sizeof query - 1);
        if (got > 0 && !reply.empty()) {
          std::string line(query, static_cast<size_t>(got));
          line = line.substr(0, line.find_first_of("\r\n"));
          send_all(fd, (reply[0] == ':' ? line + " " + reply : reply) + "\r\n");
        }
        if (reply.empty()) {
          ::pause();  // holds the connection, says nothing
        }
        ::close(fd);
      }
    }
    ::close(ready[1]);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) pid = -1;
    ::close(ready[0]);
  }
  ~Responder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool ok() const { return pid > 0; }
};

class Forward : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    for (auto [name, uid] : {std::pair{"znc", bouncer}, std::pair{"alice", uid_t{4711}}})
      testing_support::add_account({.name = name, .uid = uid, .gid = uid, .passwd_field = "x",
                                    .shadow_field = std::nullopt, .home = "", .shell = "/bin/sh"});
    testing_support::write_file("/etc/forward.conf",
                                "forward:user = znc\nforward:port = 1113\nforward:timeout = 1\n");
  }
  std::string exchange(const std::string& query, std::vector<std::string> args = {"-C", "/etc/forward.conf"}) {
    return inetd_exchange(std::move(args), query + "\r\n");
  }
};

TEST_F(Forward, TheBouncersResponderNamesItsUserWhenItMay) {
  OwnedConnection irc(bouncer, 0), own(4711, 0);
  ASSERT_TRUE(irc.ok() && own.ok());
  const std::string q = std::to_string(irc.server_port) + " , " + std::to_string(irc.client_port);
  const std::string named = q + " : USERID : UNIX :ircuser42\r\n", unknown = q + " : ERROR : UNKNOWN-ERROR\r\n";
  struct Case {
    const char* what;
    uid_t owner;
    std::string reply, expected;
  };
  const std::vector<Case> cases = {
      {"a name", bouncer, ": USERID : UNIX :ircuser42", named},
      {"a name, spaced otherwise", bouncer, ": USERID : UNIX : ircuser42 ", named},
      {"hidden", bouncer, ": ERROR : HIDDEN-USER", q + " : ERROR : HIDDEN-USER\r\n"},
      {"another error", bouncer, ": ERROR : NO-USER", unknown},
      {"silence until the limit", bouncer, "", unknown},
      {"another local user's name", bouncer, ": USERID : UNIX :alice", unknown},
      {"the account's own name", bouncer, ": USERID : UNIX :znc", q + " : USERID : UNIX :znc\r\n"},
      {"other ports", bouncer, "1 , 2 : USERID : UNIX :ircuser42", unknown},
      {"a name with a blank", bouncer, ": USERID : UNIX :irc user", unknown},
      {"out of form", bouncer, "hello", unknown},
      // A responder on the port that is not the bouncer's answers for no one.
      {"an impostor", 4711, ": USERID : UNIX :ircuser42", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Responder responder(c.owner, c.reply);
    ASSERT_TRUE(responder.ok());
    EXPECT_EQ(exchange(q), c.expected);
  }
  // Nobody listening; and the other users' connections are not forwarded.
  EXPECT_EQ(exchange(q), unknown);
  const std::string q2 = std::to_string(own.server_port) + " , " + std::to_string(own.client_port);
  Responder responder(bouncer, ": USERID : UNIX :ircuser42");
  ASSERT_TRUE(responder.ok());
  EXPECT_EQ(exchange(q2), q2 + " : USERID : UNIX :alice\r\n");
  // Without the settings, the account is named as any other.
  EXPECT_EQ(exchange(q, {}), q + " : USERID : UNIX :znc\r\n");
}

}  // namespace
