// SPDX-License-Identifier: BSD-2-Clause
// The Ident conversation: every reply form, the extensions, multiquery,
// the input limit, ".noident", reply logging and the time limit.  Each
// exchange is served the way inetd's "nowait" style serves it.
#include <syslog.h>

#include "ident_fixtures.hpp"
#include "request.hpp"

namespace {

using namespace ident_test;
using testing_support::Account;
using testing_support::SyslogCatcher;

class Request : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    testing_support::add_account(account("guest", 500));
    testing_support::add_account(account("alice", 4711));
  }
  static Account account(const std::string& name, uid_t uid) {
    return {.name = name, .uid = uid, .gid = uid, .passwd_field = "x", .shadow_field = std::nullopt,
            .home = "", .shell = "/bin/sh"};
  }

  // Serves one connection with the given options; the bytes sent, then
  // everything received until the server closes.
  std::string exchange(std::vector<std::string> args, const std::string& bytes, bool close_input = false) {
    return inetd_exchange(std::move(args), bytes, close_input);
  }
};

// The spacing is that of a reply, so q(a, b, "") also serves as the start of an expected reply:
// q(871, 25, "") gives "871 , 25".
std::string q(uint16_t a, uint16_t b, const char* end = "\r\n") {
  return std::to_string(a) + " , " + std::to_string(b) + end;
}

TEST_F(Request, RepliesNameTheOwnerInEveryForm) {
  OwnedConnection c(500, 4711);
  OwnedConnection unnamed(4999, 0);
  // A uid beyond what an int holds, and an entry too long for a small
  // lookup buffer.
  OwnedConnection big(3000000000u, 0);
  testing_support::add_account({.name = "longhome", .uid = 4720, .gid = 4720, .passwd_field = "x",
                                .shadow_field = std::nullopt, .home = "/home/" + std::string(250, 'h'),
                                .shell = "/bin/sh"});
  OwnedConnection long_entry(4720, 0);
  ASSERT_TRUE(c.ok() && unnamed.ok() && big.ok() && long_entry.ok());
  const std::string S = std::to_string(c.server_port), C = std::to_string(c.client_port);
  testing_support::write_file("/etc/charset.conf", "result:charset = \"US-ASCII\"\n");
  // The longest texts a reply has room for; a longer one is refused at
  // start-up rather than ending the server at its first reply.
  const std::string opsys(48, 'o'), charset(48, 'c');
  testing_support::write_file("/etc/longest.conf", "result:opsys = " + opsys + "\nresult:charset = " + charset + "\n");
  testing_support::write_file("/etc/too-long.conf", "result:charset = " + charset + "c\n");
  struct Case {
    std::vector<std::string> args;
    std::string line, reply;
  };
  const std::vector<Case> cases = {
      {{}, S + "," + C + "\r\n", S + " , " + C + " : USERID : UNIX :guest\r\n"},
      {{}, C + " , " + S + "\r\n", C + " , " + S + " : USERID : UNIX :alice\r\n"},
      {{}, "  " + S + "\t,  " + C + " and more\n", S + " , " + C + " : USERID : UNIX :guest\r\n"},
      {{}, S + "," + C + "\r", S + " , " + C + " : USERID : UNIX :guest\r\n"},
      {{"-n"}, S + "," + C + "\r\n", S + " , " + C + " : USERID : OTHER :500\r\n"},
      {{"-o"}, S + "," + C + "\r\n", S + " , " + C + " : USERID : OTHER :guest\r\n"},
      {{"-C", "/etc/charset.conf"}, S + "," + C + "\r\n", S + " , " + C + " : USERID : UNIX , US-ASCII :guest\r\n"},
      {{"-C", "/etc/longest.conf"}, S + "," + C + "\r\n",
       S + " , " + C + " : USERID : " + opsys + " , " + charset + " :guest\r\n"},
      {{"-C", "/etc/too-long.conf"}, S + "," + C + "\r\n", S + " , " + C + " : USERID : UNIX :guest\r\n"},
      // No password entry: the number, even without -n.
      {{}, q(unnamed.server_port, unnamed.client_port),
       std::to_string(unnamed.server_port) + " , " + std::to_string(unnamed.client_port) + " : USERID : OTHER :4999\r\n"},
      {{}, q(unnamed.client_port, unnamed.server_port),
       std::to_string(unnamed.client_port) + " , " + std::to_string(unnamed.server_port) + " : USERID : UNIX :root\r\n"},
      {{}, q(big.server_port, big.client_port), q(big.server_port, big.client_port, "") + " : USERID : OTHER :3000000000\r\n"},
      {{}, q(long_entry.server_port, long_entry.client_port),
       q(long_entry.server_port, long_entry.client_port, "") + " : USERID : UNIX :longhome\r\n"},
      // Not in the table.
      {{}, S + ",1\r\n", S + " , 1 : ERROR : UNKNOWN-ERROR\r\n"},
      // Numbers too large for an int are refused as they stand, not wrapped.
      {{}, "99999999999 , 25\r\n", "99999999999 , 25 : ERROR : INVALID-PORT\r\n"},
      {{}, "25 , 4294967321\r\n", "25 , 4294967321 : ERROR : INVALID-PORT\r\n"},
      {{}, "0, 25\r\n", "0 , 25 : ERROR : INVALID-PORT\r\n"},
      {{}, "25 , 65536\r\n", "25 , 65536 : ERROR : INVALID-PORT\r\n"},
      {{}, "65536 , 25\r\n", "65536 , 25 : ERROR : INVALID-PORT\r\n"},
      {{}, "-3,7\r\n", "-3 , 7 : ERROR : INVALID-PORT\r\n"},
      {{}, "hello\r\n", "0 , 0 : ERROR : UNKNOWN-ERROR\r\n"},
      {{}, "\r\n" + S + "," + C + "\r\n", "0 , 0 : ERROR : UNKNOWN-ERROR\r\n"},
      {{}, "version\r\n", "0 , 0 : ERROR : UNKNOWN-ERROR\r\n"},
      {{"-e"}, "quit\r\n", ""},
      {{"-e"}, "QUIT now\r\n", ""},
      {{"-e"}, "hello\r\n", "0 , 0 : ERROR : UNKNOWN-ERROR\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(exchange(c.args, c.line), c.reply);
  }
  std::string got = exchange({"-e"}, "VERSION\r\n");
  EXPECT_TRUE(stamped(got, "0 , 0 : X-VERSION : quorvid 3.0.10 for Linux 2.2.16 (", ")\r\n")) << got;
  EXPECT_EQ(got.size(), std::string("0 , 0 : X-VERSION : quorvid 3.0.10 for Linux 2.2.16 ()\r\n").size() + 20);
}

TEST_F(Request, MultiqueryAnswersPipelinedLinesInOrder) {
  OwnedConnection c(500, 4711);
  ASSERT_TRUE(c.ok());
  const std::string guest = q(c.server_port, c.client_port, "") + " : USERID : UNIX :guest\r\n";
  const std::string alice = q(c.client_port, c.server_port, "") + " : USERID : UNIX :alice\r\n";
  // One write, three queries, then the end of input.
  EXPECT_EQ(exchange({"-m"}, q(c.server_port, c.client_port) + q(c.client_port, c.server_port, "\n") + "0,0\r\n",
                     true),
            guest + alice + "0 , 0 : ERROR : INVALID-PORT\r\n");
  // An unparsable line ends the connection, the rest unread.
  EXPECT_EQ(exchange({"-m"}, q(c.server_port, c.client_port) + "hello\r\n" + q(c.client_port, c.server_port)),
            guest + "0 , 0 : ERROR : UNKNOWN-ERROR\r\n");
  // The version reply holds a varying stamp, so the test looks only for guest's name: after "quit"
  // the third query must go unanswered.
  EXPECT_EQ(exchange({"-m", "-e"}, "version\r\nquit\r\n" + q(c.server_port, c.client_port)).find("guest"),
            std::string::npos);
  // Without -m only the first line is answered.
  EXPECT_EQ(exchange({}, q(c.server_port, c.client_port) + q(c.client_port, c.server_port)), guest);
}

TEST_F(Request, MultiqueryLineEndSplitAcrossReadsCountsAsAnEmptyLine) {
  OwnedConnection c(500, 4711);
  ASSERT_TRUE(c.ok());
  // Launched directly, because exchange() sends everything at once and this test needs a read
  // between two writes.
  auto l = testing_support::launch_inetd_style({ownerd(), "-m"});
  l.send(q(c.server_port, c.client_port, "\r"));
  // Waiting for this reply proves that the server has already taken the "\r" as a line end. Sent
  // sooner, the "\n" could arrive in the same read and pass as part of one "\r\n".
  EXPECT_EQ(l.read_line(), q(c.server_port, c.client_port, "") + " : USERID : UNIX :guest\r\n");
  // The late "\n" is an empty line, which cannot be parsed and so ends the connection. The query
  // for alice behind it gets no reply.
  l.send("\n" + q(c.client_port, c.server_port));
  EXPECT_EQ(l.read_all(), "0 , 0 : ERROR : UNKNOWN-ERROR\r\n");
  EXPECT_EQ(testing_support::exit_code(l.wait()), 0);
}

TEST_F(Request, AFullInputBufferClosesWithoutReply) {
  SyslogCatcher log;
  // 1023 bytes without a line end fill the buffer, and the client gets nothing back; the reason is
  // found in syslog alone.
  EXPECT_EQ(exchange({"-m"}, std::string(1023, '7')), "");
  auto line = log.wait_for("input buffer full");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "request_thread: fd #0: input buffer full: closing down");
  EXPECT_EQ(line->priority, LOG_DAEMON | LOG_NOTICE);

  // One byte less is still a query once its line end comes.
  auto l = testing_support::launch_inetd_style({ownerd()});
  // 1021 spaces and the "0" make 1022 bytes. One number is no pair of ports, hence the
  // UNKNOWN-ERROR once the line ends.
  l.send(std::string(1021, ' ') + "0");
  // The line end comes in a read of its own, once the server has read the rest.
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ASSERT_EQ(::getpeername(l.fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  // The peer of the test's socket is the server's end, so it comes first in the pair whose receive
  // queue is polled below.
  const uint16_t server_end = ntohs(peer.sin_port), client_end = local_port(l.fd);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (receive_queue(server_end, client_end) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  // The loop also ends after ten seconds, so this tells a drained queue from a server that never
  // read.
  ASSERT_EQ(receive_queue(server_end, client_end), 0);
  l.send("\n");
  EXPECT_EQ(l.read_all(), "0 , 0 : ERROR : UNKNOWN-ERROR\r\n");
}

TEST_F(Request, RepliesAreLoggedAtTheChosenLevel) {
  OwnedConnection c(500, 4711);
  ASSERT_TRUE(c.ok());
  testing_support::write_file("/etc/replies.conf", "result:syslog-level = notice\n");
  SyslogCatcher log;
  // The replies themselves are not compared here. "hello" has to come last, since an unparsable
  // line ends the connection.
  exchange({"-m", "-e", "-C", "/etc/replies.conf"}, q(c.server_port, c.client_port) + "0,0\r\nversion\r\nhello\r\n");
  const std::string guest = "reply to 127.0.0.1: " + q(c.server_port, c.client_port, "") + " : USERID : UNIX :guest";
  // The logged errors read "ERROR:" where the reply on the wire has "ERROR :", so the texts of the
  // other tests cannot be reused here.
  for (const std::string& expected :
       {guest, std::string("reply to 127.0.0.1: 0 , 0 : ERROR: INVALID-PORT"),
        std::string("reply to 127.0.0.1: 0 , 0 : X-VERSION : quorvid 3.0.10 for Linux 2.2.16 ("),
        std::string("reply to 127.0.0.1: 0 , 0 : ERROR: UNKNOWN-ERROR")}) {
    auto line = log.wait_for(expected);
    ASSERT_TRUE(line) << expected;
    EXPECT_EQ(line->priority, LOG_DAEMON | LOG_NOTICE);
    EXPECT_EQ(line->message.find('\r'), std::string::npos);
  }
  // The loop looks for each text within a message; this demands that guest's message holds nothing
  // more, such as a line end.
  EXPECT_EQ(log.wait_for(guest)->message, guest);
}

TEST_F(Request, NoidentFilesHideTheirUsers) {
  OwnedConnection c(500, 4711);
  ASSERT_TRUE(c.ok());
  testing_support::write_file("/home/guest/.noident", "");
  SyslogCatcher log;
  EXPECT_EQ(exchange({"-N"}, q(c.server_port, c.client_port)),
            q(c.server_port, c.client_port, "") + " : ERROR : HIDDEN-USER\r\n");
  auto line = log.wait_for("elected");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "User guest elected to use .noident");
  EXPECT_EQ(line->priority, LOG_DAEMON | LOG_INFO);
  // alice keeps none; without -N the file is not looked at.
  EXPECT_EQ(exchange({"-N"}, q(c.client_port, c.server_port)),
            q(c.client_port, c.server_port, "") + " : USERID : UNIX :alice\r\n");
  EXPECT_EQ(exchange({}, q(c.server_port, c.client_port)),
            q(c.server_port, c.client_port, "") + " : USERID : UNIX :guest\r\n");
}

// Hidden stays hidden where the server cannot simply look: in a home
// closed to its user, in an entry too long for a small buffer, and when
// the lookup itself fails.  What cannot be told names no one.
TEST_F(Request, NoidentHoldsWhereTheServerCannotSimplyLook) {
  testing_support::add_account({.name = "longhome", .uid = 4720, .gid = 4720, .passwd_field = "x",
                                .shadow_field = std::nullopt, .home = "/home/" + std::string(250, 'h'),
                                .shell = "/bin/sh"});
  OwnedConnection c(500, 4720);
  ASSERT_TRUE(c.ok());
  testing_support::write_file("/home/guest/.noident", "");
  testing_support::write_file("/home/" + std::string(250, 'h') + "/.noident", "");
  ASSERT_EQ(::chmod("/home/guest", 0700), 0);
  const std::string guest = q(c.server_port, c.client_port), longhome = q(c.client_port, c.server_port);
  auto hidden = [](const std::string& query) { return query.substr(0, query.size() - 2) + " : ERROR : HIDDEN-USER\r\n"; };
  EXPECT_EQ(exchange({"-N"}, guest), hidden(guest));
  EXPECT_EQ(exchange({"-N"}, longhome), hidden(longhome));
  // Started as nobody, the server has no way into the closed home.
  auto l = testing_support::launch_inetd_style(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ownerd(), "-N"});
  l.send(guest);
  EXPECT_EQ(l.read_all(10s), q(c.server_port, c.client_port, "") + " : ERROR : UNKNOWN-ERROR\r\n");
  // An asker who holds connections up to the descriptor limit makes the
  // password lookup fail: at each limit the server either cannot start,
  // or cannot tell, or hides the user.
  bool failed_lookup_seen = false;
  for (int limit = 4; limit <= 24; ++limit) {
    SCOPED_TRACE(limit);
    auto limited = testing_support::launch_inetd_style(
        {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit), ownerd(), "-N"});
    limited.send(guest);
    const std::string reply = limited.read_all(10s);
    EXPECT_EQ(reply.find("USERID"), std::string::npos) << reply;
    failed_lookup_seen |= reply.find("UNKNOWN-ERROR") != std::string::npos;
  }
  EXPECT_TRUE(failed_lookup_seen);
}

// The result is 1 when the file is there, 0 when it is not, and -1 when the home is null or longer
// than 1024 characters.
TEST_F(Request, CheckNoidentBuildsThePathFromTheHomeText) {
  ASSERT_EQ(::mkdir("/tmp/home", 0755), 0);
  testing_support::write_file("/tmp/home/.noident", "");
  EXPECT_EQ(check_noident("/tmp/home"), 1);
  EXPECT_EQ(check_noident("/tmp/home/"), 1);
  EXPECT_EQ(check_noident("/tmp"), 0);
  EXPECT_EQ(check_noident(nullptr), -1);
  EXPECT_EQ(check_noident(std::string(1025, '/').c_str()), -1);
  // "/tmp/home" has 9 characters and 1015 slashes make it 1024, the longest home accepted.
  // Repeated slashes count as one in a path, so the same file is found.
  EXPECT_EQ(check_noident(("/tmp/home" + std::string(1015, '/')).c_str()), 1);  // 1024 characters
}

// The time limit is the connection's, however many queries it carries.
TEST_F(Request, MultiqueryQueriesDoNotPutOffTheTimeLimit) {
  auto l = testing_support::launch_inetd_style({ownerd(), "-m", "-t", "2"});
  const auto begun = std::chrono::steady_clock::now();
  int answered = 0;
  while (std::chrono::steady_clock::now() - begun < 8s) {
    l.send("0,0\r\n");
    if (l.read_line(5s) != "0 , 0 : ERROR : INVALID-PORT\r\n") break;
    ++answered;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(testing_support::exit_code(l.wait()), 0);
}

// Clients that reset their connections are the clients' doing: the log
// says so once, not once for each.
TEST_F(Request, ResetsAreLoggedOnceAMinute) {
  SyslogCatcher log;
  Process p;
  start(p, {"-d", "-p", "2411"});
  ASSERT_TRUE(wait_listening(2411));
  auto count = [&](std::string_view mark) {
    const std::string err = p.err();
    int seen = 0;
    for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) ++seen;
    return seen;
  };
  // The probe of wait_listening is one connection more.
  constexpr int resets = 20;
  for (int i = 0; i < resets; ++i) {
    const int fd = dial(2411);
    ASSERT_GE(fd, 0);
    // Reset once the server reads from it.
    ASSERT_TRUE(testing_support::wait_until([&] { return count(": start") >= i + 2; }));
    const linger abort_close{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
    ::close(fd);
  }
  auto ended = [&] { return count(": terminating"); };
  ASSERT_TRUE(testing_support::wait_until([&] { return ended() >= resets + 1; })) << p.err();
  log.collect(100ms);
  int said = 0;
  for (const auto& line : log.lines())
    if (line.message.find("failed: Connection reset by peer") != std::string::npos) {
      ++said;
      EXPECT_EQ(line.priority, LOG_DAEMON | LOG_ERR);
    }
  EXPECT_EQ(said, 1);
}

TEST_F(Request, ASilentClientIsCutOffAfterTheTimeout) {
  auto l = testing_support::launch_inetd_style({ownerd(), "-t", "1"});
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(l.read_all(std::chrono::seconds(10)), "");
  auto waited = std::chrono::steady_clock::now() - begun;
  // An empty result could also mean that read_all() gave up after its ten seconds. The time taken
  // shows that the server closed the connection, with four seconds of slack over its limit of one.
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(testing_support::exit_code(l.wait()), 0);
}

}  // namespace
