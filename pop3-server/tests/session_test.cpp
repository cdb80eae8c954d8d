// SPDX-License-Identifier: BSD-2-Clause
// The command session end to end: greeting, options, states, line handling,
// the debug log, signals and the command time limit.
#include <regex>
#include <set>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <cctype>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace std::chrono_literals;

namespace {

// The greeting with a time stamp of the form
// "<Mon Dec 21 09:05:07 2026 PID.RANDOM.sandbox>".
bool is_greeting(const std::string& line) {
  static const std::regex form(
      "\\+OK sandbox POP3 Server \\(Version 1\\.006d\\) ready at "
      "<[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} [0-9]+\\.[0-9a-f]{8}\\.sandbox>\r\n");
  return std::regex_match(line, form);
}
const std::string INVALID_HALTED = "-ERR Invalid command; valid commands:  NOOP  or  QUIT\r\n";

const std::string USAGE =
    "  -h       Help - this message\n"
    "  -d       Debug logging mode\n"
    "  -i       Inetd mode (default)\n"
    "  -b       Background daemon mode\n"
    "  -p port  Listening port number\n"
    "  -n nval  Children to run 'niced'\n"
    "  -c file  TLS certificate chain (PEM); offers STLS\n"
    "  -k file  TLS private key (PEM); default: the -c file\n"
    "  -s       Implicit TLS: handshake before the greeting (pop3s)\n"
    "  -r       Refuse USER, PASS and AUTH PLAIN until TLS is active\n"
    "  -u       Keep UIDL's ids between sessions (large mailboxes)\n"
    "  -P svc   Password logins through the PAM service svc\n"
    "  -U user  Account of the pre-login process (default pop3-login)\n"
    "  -V       Version, and whether TLS can be loaded\n";

// "[pid] ", the start of each of the process's debug-log lines.
std::string log_tag(pid_t pid) {
  char tag[32];
  std::snprintf(tag, sizeof tag, "[%d] ", static_cast<int>(pid));
  return tag;
}

std::string usage() { return "Usage: " + server_path() + " [options]\n" + USAGE; }

void add_user(const std::string& name, uid_t id, const std::string& password) {
  static std::vector<std::string> added;
  if (std::find(added.begin(), added.end(), name) != added.end()) return;
  added.push_back(name);
  add_group(name, id);
  add_account({.name = name, .uid = id, .gid = id, .passwd_field = "x",
               .shadow_field = make_hash(password), .home = "", .shell = "/bin/sh"});
}

// A session in each reachable state, the greeting already read.
Launched session_in(int state) {
  Launched s = start_server();
  EXPECT_TRUE(is_greeting(s.read_line()));
  if (state == 1) return s;
  add_user("alice", 2001, "secret");
  EXPECT_EQ(command(s, "USER alice"), "+OK please send PASS command\r\n");
  if (state == 2) return s;
  // Another session of alice's holds the mailbox: the login ends halted.
  if (state == 4) {
    write_file("/var/spool/mail/alice", "From a@b Mon Dec 21 09:00:00 2026\nSubject: x\n\nbody\n", 0666);
    static int held = -1;
    ::mkdir("/var/spool/pop/alice", 0700);
    if (held < 0) held = ::open("/var/spool/pop/alice/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(::chown("/var/spool/pop/alice", 2001, 2001), 0);
  }
  const std::string reply = command(s, "PASS secret");
  EXPECT_EQ(reply.substr(0, 4), state == 3 ? "+OK " : "-ERR") << reply;
  return s;
}

}  // namespace

TEST(Session, GreetingThenQuitInAnyCase) {
  SANDBOX_REQUIRED();
  for (const char* quit : {"QUIT", "quit", "qUiT", "Quitting"}) {
    Launched s = start_server();
    EXPECT_TRUE(is_greeting(s.read_line()));
    EXPECT_EQ(command(s, quit), SHUTDOWN) << quit;
    EXPECT_EQ(s.read_all(), "");
    EXPECT_EQ(exit_code(s.wait()), 0);
  }
}

TEST(Session, TimeStampHasTheDateInTwentyFourCharactersOnAnyDay) {
  SANDBOX_REQUIRED();
  const std::pair<const char*, std::string> cases[] = {
      {"1804237507", "<Fri Mar 05 09:05:07 2027 "},  // single-digit day and hour
      {"1798329599", "<Sat Dec 26 23:59:59 2026 "},
      {"946684800", "<Sat Jan 01 00:00:00 2000 "},
  };
  for (const auto& [now, stamp] : cases) {
    Launched s = start_server({}, 1, 1, {std::string("TIME_SHIM_NOW=") + now, "TZ=UTC"});
    const pid_t server = s.pid;
    const std::string line = s.read_line();
    EXPECT_TRUE(is_greeting(line)) << line;
    EXPECT_EQ(line.rfind("+OK sandbox POP3 Server (Version 1.006d) ready at " + stamp + std::to_string(server) + ".", 0),
              0u) << line;
  }
}

// Greetings in the same second never share a challenge: an APOP answer
// seen on one connection is of no use on another.
TEST(Session, TimeStampIsUniqueToEachGreeting) {
  SANDBOX_REQUIRED();
  std::set<std::string> stamps;
  for (int i = 0; i < 20; ++i) {
    Launched s = start_server({}, 1, 1, {"TIME_SHIM_NOW=1804237507", "TZ=UTC"});
    const std::string line = s.read_line();
    ASSERT_TRUE(is_greeting(line)) << line;
    stamps.insert(line.substr(line.find('<')));
  }
  EXPECT_EQ(stamps.size(), 20u);
}

TEST(Session, InvalidCommandAndQuitInEveryState) {
  SANDBOX_REQUIRED();
  struct Case { int state; std::vector<std::string> wrong; std::string reply; };
  const std::vector<Case> cases = {
      {1, {"RETR 1", "PASS secret", "NOOP", "", "  user alice", "usr alice"}, INVALID_USER},
      {2, {"USER bob", "APOP alice x", "STAT", ""}, INVALID_PASS},
      {3, {"USER alice", "PASS secret", "APOP alice x", "HELO", ""}, INVALID_TRANS},
      {4, {"STAT", "RETR 1", "USER alice", ""}, INVALID_HALTED},
  };
  for (const auto& c : cases) {
    Launched s = session_in(c.state);
    for (const auto& line : c.wrong) EXPECT_EQ(command(s, line), c.reply) << c.state << " " << line;
    if (c.state >= 3) {
      EXPECT_EQ(command(s, "NOOP"), "+OK\r\n");
    }
    EXPECT_EQ(command(s, "QuIt"), SHUTDOWN) << c.state;
    EXPECT_EQ(exit_code(s.wait()), 0);
  }
}

// How the transaction state reads its arguments.
TEST(Session, TransactionArguments) {
  SANDBOX_REQUIRED();
  std::string spool = "From a@b Mon Dec 21 09:00:00 2026\nSubject: one\n\n";
  for (int i = 1; i <= 12; ++i) spool.append("b").append(std::to_string(i)).append("\n");
  spool += "From c@d Mon Dec 21 09:01:00 2026\nSubject: two\n\nshort\n";
  add_user("alice", 2001, "secret");
  write_file("/var/spool/mail/alice", spool, 0600);
  ASSERT_EQ(::chown("/var/spool/mail/alice", 2001, 2001), 0);
  Launched s = start_server();
  s.read_line();
  command(s, "USER alice");
  EXPECT_EQ(command(s, "PASS secret"), "+OK 2 messages ready for alice in /var/spool/mail/alice\r\n");

  // Body lines (those of message 1 begin with "b") in a multi-line reply.
  const auto body_lines = [&](const std::string& line) {
    s.send(line + "\r\n");
    int count = 0;
    for (std::string reply; (reply = s.read_line()) != ".\r\n" && !reply.empty();) count += reply[0] == 'b';
    return count;
  };
  EXPECT_EQ(body_lines("TOP 1"), 10);
  EXPECT_EQ(body_lines("top1   3"), 3);
  EXPECT_EQ(body_lines("TOP 1x 2"), 2);
  EXPECT_EQ(body_lines("TOP 1 none"), 0);
  EXPECT_EQ(body_lines("RETR 1 5"), 12);
  const std::string out_of_range = "-ERR invalid message; number out of range\r\n";
  struct Case { std::string line, reply; };
  const std::vector<Case> cases = {
      {"LAST", "+OK 1\r\n"},  // TOP 1 counts message 1 as accessed
      {"DELE", "-ERR message number required (e.g.  DELE 1)\r\n"},
      {"RETR   ", "-ERR message number required (e.g.  RETR 1)\r\n"},
      {"TOP", "-ERR message number and line count required (e.g.  TOP 1 7)\r\n"},
      // Sizes: the 28-byte X-POP3-Rcpt line, then each line with CR LF.
      {"LIST 2", "+OK 2 51\r\n"},
      {"LIST x", out_of_range},
      {"LIST 4294967297", out_of_range},  // too large: not wrapped round to 1
      {"UIDL 4294967295", out_of_range},  // nor to -1, every message
      {"DELE 2trailing", "+OK message 2 marked for deletion\r\n"},
      {"LAST", "+OK 2\r\n"},
      {"USER alice", INVALID_TRANS},
      {"STAT", "+OK 2 146\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(command(s, c.line), c.reply) << c.line;
  s.send("LIST -1\r\n");
  EXPECT_EQ(s.read_line(), "+OK 2 messages; msg# and size (in octets) for undeleted messages:\r\n");
  EXPECT_EQ(s.read_line().substr(0, 2), "1 ");
  EXPECT_EQ(s.read_line(), ".\r\n");
  EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);
}

TEST(Session, Options) {
  SANDBOX_REQUIRED();
  struct Case { std::vector<std::string> args; std::string output; };
  const std::string exclusive = "Options b and i are mutually exclusive.\n  Use '-h' for help.\n";
  const std::vector<Case> refused = {
      {{"-h"}, usage()},
      {{"-d", "-h", "-b", "-i"}, usage()},
      {{"-b", "-i"}, exclusive},
      {{"-i", "-b", "-b"}, exclusive},
      {{"-n"}, server_path() + ": option requires an argument -- 'n'\n" + usage()},
      {{"-x"}, server_path() + ": invalid option -- 'x'\n" + usage()},
      {{"-n", "abc"}, "Option n needs a number, not \"abc\".\n  Use '-h' for help.\n"},
      {{"-n", "5x"}, "Option n needs a number, not \"5x\".\n  Use '-h' for help.\n"},
      {{"-n", "99999999999"}, "Option n needs a number, not \"99999999999\".\n  Use '-h' for help.\n"},
  };
  for (const auto& c : refused) {
    Launched s = start_server(c.args);
    EXPECT_EQ(s.read_all(), c.output) << c.args[0];
    EXPECT_EQ(exit_code(s.wait()), 1);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-b"}, {"-p", "995"}, {"-p", "nonsense", "-i", "-n", "3"}, {"-i", "operand"}}) {
    Launched s = start_server(args);
    EXPECT_TRUE(is_greeting(s.read_line())) << args[0];
    EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);
    EXPECT_EQ(exit_code(s.wait()), 0);
  }
}

TEST(Session, VersionTellsWhetherTlsCanBeLoaded) {
  SANDBOX_REQUIRED();
  Launched s = start_server({"-V"});
  const std::string out = s.read_all();
  EXPECT_EQ(exit_code(s.wait()), 0);
  EXPECT_EQ(out.rfind(server_path() + " version 1.006d (January 18 1999)\nTLS: available, libssl.so.3 (OpenSSL 3", 0), 0u)
      << out;
}

TEST(Session, EndOfInputEndsQuietly) {
  SANDBOX_REQUIRED();
  for (int state : {1, 2, 3}) {
    Launched s = session_in(state);
    s.send("NOOP");  // a last line without its line feed still counts
    s.shutdown_write();
    const std::string rest = s.read_all();
    EXPECT_EQ(rest, state == 3 ? "+OK\r\n" : state == 1 ? INVALID_USER : INVALID_PASS);
    EXPECT_EQ(exit_code(s.wait()), 0);
  }
}

TEST(Session, LongLinesAreCutAndTheNextLineIsReadNormally) {
  SANDBOX_REQUIRED();
  Launched s = start_server({"-d"});
  s.read_line();
  const std::string pid = log_tag(s.pid);
  const std::string long_name(200, 'a');
  const std::string exact_name(127 - 6, 'b');  // "USER " + name + "\n" = 127 characters
  s.send("USER " + long_name + "\nNOOP\nUSER " + exact_name + "\nSTAT\nQUIT\n");
  EXPECT_EQ(s.read_line(), "+OK please send PASS command\r\n");
  EXPECT_EQ(s.read_line(), INVALID_PASS);
  EXPECT_EQ(s.read_line(), INVALID_PASS);
  EXPECT_EQ(s.read_line(), INVALID_PASS);
  EXPECT_EQ(s.read_line(), SHUTDOWN);
  EXPECT_EQ(exit_code(s.wait()), 0);
  const std::string log = read_file("/var/log/pop3.log");
  EXPECT_NE(log.find(pid + "CLI: user " + long_name.substr(0, 126 - 5) + "\n" + pid), std::string::npos);
  EXPECT_NE(log.find(pid + "CLI: noop\n"), std::string::npos);
  EXPECT_NE(log.find(pid + "CLI: user " + exact_name + "\n"), std::string::npos);
}

TEST(Session, DebugLog) {
  SANDBOX_REQUIRED();
  add_user("alice", 2001, "secret");
  write_file("/var/spool/mail/alice", "From a@b Mon Dec 21 09:00:00 2026\nSubject: x\n\nbody\n", 0600);
  ASSERT_EQ(::chown("/var/spool/mail/alice", 2001, 2001), 0);
  {
    Launched s = start_server();
    s.read_line();
    command(s, "QUIT");
    s.wait();
    EXPECT_FALSE(file_exists("/var/log/pop3.log"));
  }
  Launched s = start_server({"-d"});
  s.read_line();
  const std::string pid = log_tag(s.pid);
  EXPECT_EQ(read_file("/var/log/pop3.log"), pid + "POP3 server startup; version 1.006d (January 18 1999)\n");
  command(s, "user alice");
  command(s, "Pass secret");
  command(s, "Noop  \t ");
  s.send("RETR 1\r\n");
  // read_line gives "" once the server is silent for its limit.
  for (std::string line = s.read_line(); line != ".\r\n"; line = s.read_line())
    ASSERT_FALSE(line.empty()) << "the reply to RETR did not end";
  command(s, "QUIT");
  EXPECT_EQ(exit_code(s.wait()), 0);
  // The password never reaches the log; of a multi-line reply only its end does.
  EXPECT_EQ(read_file("/var/log/pop3.log"),
            pid + "POP3 server startup; version 1.006d (January 18 1999)\n" +
            pid + "CLI: user alice\n" + pid + "SVR: +OK please send PASS command\r\n" +
            pid + "CLI: PASS\n" + pid + "SVR: +OK 1 messages ready for alice in /var/spool/mail/alice\r\n" +
            pid + "CLI: noop\n" + pid + "SVR: +OK\r\n" +
            pid + "CLI: retr 1\n" + pid + "SVR: .\r\n" +
            pid + "CLI: quit\n" + pid + "SVR: " + SHUTDOWN);
}

TEST(Session, Signals) {
  SANDBOX_REQUIRED();
  struct Case { int sig; std::string reply; int status; };
  const std::vector<Case> cases = {
      {SIGTERM, "-ERR POP3 Server Abnormal Shutdown: Lost connection to client\r\n", 53},
      {SIGHUP, "-ERR POP3 Server Abnormal Shutdown: Lost connection to client\r\n", 53},
      {SIGALRM, "-ERR POP3 Server Abnormal Shutdown: Timeout waiting for command from client\r\n", 54},
      {SIGSEGV, "-ERR POP3 Server Abnormal Shutdown: Fatal program error!\r\n", 56},
      {SIGPIPE, "-ERR POP3 Server Abnormal Shutdown: Received pipe failure signal!\r\n", 57},
      {SIGUSR1, "", 0},
      {SIGWINCH, "", 0},
      // Sent by another process, an arithmetic-fault signal is no fault of the server's.
      {SIGFPE, "", 0},
      {SIGINT, "", 0},
      {SIGCHLD, "", 0},
  };
  for (const auto& c : cases) {
    SyslogCatcher syslog;
    Launched s = start_server({"-d"});
    s.read_line();
    EXPECT_EQ(command(s, "NOOP"), INVALID_USER);
    const pid_t server = s.pid;
    ASSERT_EQ(::kill(server, c.sig), 0);
    EXPECT_EQ(s.read_all(), c.reply) << c.sig;
    EXPECT_EQ(exit_code(s.wait()), c.status) << c.sig;
    const std::string log = read_file("/var/log/pop3.log");
    const std::string pid = log_tag(server);
    if (c.status == 0) {
      const std::string line = "ERROR - Caught unhandled signal: " + std::to_string(c.sig);
      const auto logged = syslog.wait_for(line);
      ASSERT_TRUE(logged) << line;
      EXPECT_EQ(logged->priority, LOG_MAIL | LOG_INFO);
      EXPECT_EQ(logged->ident, server_path());
      EXPECT_EQ(logged->pid, server);
      EXPECT_NE(log.find(pid + "Caught misc signal " + std::to_string(c.sig) + "\n"), std::string::npos);
    } else {
      EXPECT_NE(log.find(pid + c.reply), std::string::npos) << log;
      EXPECT_FALSE(syslog.contains("Caught unhandled signal"));
    }
    std::remove("/var/log/pop3.log");
  }
}

// A real fault inside the server, made by the preloaded fault shim while it
// reads a command: every kind ends in the fault reply and status 56, the
// kernel's SIGSYS for a forbidden system call included.
TEST(Session, FaultsOfItsOwnEndAsAFault) {
  SANDBOX_REQUIRED();
  const std::string preload = "LD_PRELOAD=" + build_path("pop3-server/libpop3_time_shim.so") + ":" +
                              build_path("pop3-server/libpop3_fault_shim.so");
  for (const char* kind : {"segv", "bus", "ill", "fpe", "trap", "sys", "abort"}) {
    SCOPED_TRACE(kind);
    Launched s = start_server({}, 1, 1, {preload});
    s.read_line();
    EXPECT_EQ(command(s, "NOOP"), INVALID_USER);
    s.send(std::string("FAULT ") + kind + "\r\n");
    EXPECT_EQ(s.read_all(), "-ERR POP3 Server Abnormal Shutdown: Fatal program error!\r\n");
    EXPECT_EQ(exit_code(s.wait()), 56);
  }
}

// The shim scales 600 s down to 0.3 s and records what was asked for.
TEST(Session, CommandTimeLimitInEveryState) {
  SANDBOX_REQUIRED();
  add_user("alice", 2001, "secret");
  for (int state : {1, 2, 3}) {
    // The lines go ahead of the greeting, so that no client delay counts.
    Launched s = start_server({}, 2000);
    if (state >= 2) s.send("USER alice\n");
    if (state >= 3) s.send("PASS secret\n");
    std::string all = s.read_all(10s);
    EXPECT_NE(all.find("-ERR POP3 Server Abnormal Shutdown: Timeout waiting for command from client\r\n"),
              std::string::npos) << all;
    EXPECT_EQ(exit_code(s.wait()), 54);
    // Every command read runs under a fresh 600-second alarm, cancelled after
    // the line; every reply write under a 120-second one.
    std::string expected = "alarm 600\n";
    for (int i = 1; i < state; ++i) expected = "alarm 600\nalarm 0\nalarm 120\nalarm 0\n" + expected;
    EXPECT_EQ(read_file(SHIM_LOG), expected) << state;
  }
}

namespace {

const std::string TWO_MESSAGES =
    "From a@example.org Mon Dec 21 09:00:00 2026\nSubject: one\n\nfirst\n"
    "From b@example.org Mon Dec 21 09:01:00 2026\nSubject: two\n\nsecond\n";

// alice logged in on a two-message spool; message 1 marked for deletion.
Launched logged_in_after_dele(int alarm_div = 1) {
  add_user("alice", 2001, "secret");
  write_file("/var/spool/mail/alice", TWO_MESSAGES, 0600);
  EXPECT_EQ(::chown("/var/spool/mail/alice", 2001, 2001), 0);
  Launched s = start_server({}, alarm_div);
  // All at once: with a scaled-down command time limit no round trip may count.
  s.send("USER alice\r\nPASS secret\r\nDELE 1\r\n");
  s.read_line();
  EXPECT_EQ(s.read_line(), "+OK please send PASS command\r\n");
  EXPECT_EQ(s.read_line(), "+OK 2 messages ready for alice in /var/spool/mail/alice\r\n");
  EXPECT_EQ(s.read_line(), "+OK message 1 marked for deletion\r\n");
  return s;
}

// One message of `lines` body lines, enough to fill the socket buffers.
std::string big_message(int lines) {
  std::string big = "From a@example.org Mon Dec 21 09:00:00 2026\nSubject: big\n\n";
  for (int i = 0; i < lines; ++i) big += "a line of the message body, long enough to fill buffers\n";
  return big;
}

// alice's spool holding `content`, owned by her.
void alice_spool(const std::string& content) {
  add_user("alice", 2001, "secret");
  write_file("/var/spool/mail/alice", content, 0600);
  ASSERT_EQ(::chown("/var/spool/mail/alice", 2001, 2001), 0);
}

}  // namespace

// However the session ends, the deletion takes effect.
TEST(Session, EveryEndWritesTheMailboxBack) {
  SANDBOX_REQUIRED();
  struct Case { const char* how; int sig; std::string reply; int status; };
  const std::vector<Case> cases = {
      {"SIGTERM", SIGTERM, "-ERR POP3 Server Abnormal Shutdown: Lost connection to client\r\n", 53},
      {"SIGUSR1", SIGUSR1, "", 0},
      {"end of input", 0, "", 0},
      {"command time limit", 0, "-ERR POP3 Server Abnormal Shutdown: Timeout waiting for command from client\r\n", 54},
  };
  for (const auto& c : cases) {
    Launched s = logged_in_after_dele(c.status == 54 ? 2000 : 1);
    if (c.sig) {
      ASSERT_EQ(::kill(s.pid, c.sig), 0);
    } else if (c.status == 0) {
      s.shutdown_write();
    }
    EXPECT_EQ(s.read_all(), c.reply) << c.how;
    EXPECT_EQ(exit_code(s.wait()), c.status) << c.how;
    EXPECT_EQ(read_file("/var/spool/mail/alice"), TWO_MESSAGES.substr(TWO_MESSAGES.find("From b"))) << c.how;
    EXPECT_FALSE(file_exists("/var/spool/pop/alice/work")) << c.how;
  }
}

// A client that stops reading: the write under its 120-second limit (scaled
// by the shim) ends the session with 54, and the mailbox is still written back.
TEST(Session, BlockedReplyWriteTimesOut) {
  SANDBOX_REQUIRED();
  const std::string big = big_message(400000);
  ASSERT_NO_FATAL_FAILURE(alice_spool(big + TWO_MESSAGES));
  Launched s = start_server({}, 400);
  s.read_line();
  s.send("USER alice\r\nPASS secret\r\nDELE 2\r\nRETR 1\r\n");
  EXPECT_EQ(exit_code(s.wait(std::chrono::seconds(20))), 54);
  EXPECT_EQ(read_file("/var/spool/mail/alice"), big + TWO_MESSAGES.substr(TWO_MESSAGES.find("From b")));
  // The write's alarm was the last one armed: it was the write that ran out.
  EXPECT_TRUE(read_file(SHIM_LOG).ends_with("alarm 120\n"));
}

// A client that resets the connection in the middle of a long reply: the
// handler goes on writing, the next write raises SIGPIPE, and the session
// ends through its handler with the mailbox written back.
TEST(Session, ResetConnectionEndsThroughThePipeSignal) {
  SANDBOX_REQUIRED();
  const std::string big = big_message(200000);
  ASSERT_NO_FATAL_FAILURE(alice_spool(big + TWO_MESSAGES));
  Launched s = start_server();
  s.read_line();
  s.send("USER alice\r\nPASS secret\r\nDELE 2\r\nRETR 1\r\n");
  for (int i = 0; i < 3; ++i) s.read_line();
  EXPECT_EQ(s.read_line().rfind("+OK message 1 (", 0), 0u);
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(s.fd);
  s.fd = -1;
  EXPECT_EQ(exit_code(s.wait()), 57);
  EXPECT_EQ(read_file("/var/spool/mail/alice"), big + TWO_MESSAGES.substr(TWO_MESSAGES.find("From b")));
}

// A signal while a reply write waits on a client that stopped reading ends
// the session at once, not when the write's limit runs out, and the mailbox
// is written back.
TEST(Session, SignalDuringABlockedReplyWriteEndsTheSessionAtOnce) {
  SANDBOX_REQUIRED();
  const std::string big = big_message(200000);
  ASSERT_NO_FATAL_FAILURE(alice_spool(big + TWO_MESSAGES));
  Launched s = start_server();
  s.read_line();
  s.send("USER alice\r\nPASS secret\r\nDELE 2\r\nRETR 1\r\n");
  // Unread, the reply fills the socket buffers; the server then waits in
  // its poll for room, with the 120-second limit armed.
  ASSERT_TRUE(wait_in_syscall(s.pid, SYS_ppoll)) << "the server does not wait on the client";
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  const auto start = std::chrono::steady_clock::now();
  std::string out = s.read_all();
  EXPECT_EQ(exit_code(s.wait()), 53);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the signal waited for the write";
  EXPECT_EQ(out.rfind("+OK POP3", 0), std::string::npos);
  EXPECT_EQ(read_file("/var/spool/mail/alice"), big + TWO_MESSAGES.substr(TWO_MESSAGES.find("From b")));
  // It was a write under its limit that the signal cut short.
  EXPECT_TRUE(read_file(SHIM_LOG).ends_with("alarm 120\n"));
}

TEST(Session, FailedReplyWriteEndsTheSessionQuietly) {
  SANDBOX_REQUIRED();
  SyslogCatcher syslog;
  const auto r = run_command("printf 'NOOP\\r\\nNOOP\\r\\n' | " + server_path() + " -d >/dev/full; echo $?");
  EXPECT_EQ(r.out, "0\n");
  EXPECT_TRUE(syslog.wait_for("main: fputs error 28"));
  syslog.collect(50ms);
  EXPECT_EQ(syslog.lines().size(), 1u);
  const std::string log = read_file("/var/log/pop3.log");
  EXPECT_NE(log.find("] SVR: " + INVALID_USER + "["), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("] SVR: " + INVALID_USER + "[" + log.substr(1, log.find(']')) + " main: fputs error: 28\n")) << log;
  EXPECT_EQ(log.find("CLI: noop", log.find("CLI: noop") + 1), std::string::npos) << "one command only";
}

TEST(Session, UnopenableDebugLogLeavesTheSessionAlone) {
  SANDBOX_REQUIRED();
  ASSERT_EQ(::mkdir("/var/log/pop3.log", 0755), 0);
  Launched s = start_server({"-d"});
  EXPECT_TRUE(is_greeting(s.read_line()));
  EXPECT_EQ(command(s, "NOOP"), INVALID_USER);
  EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);
  EXPECT_EQ(exit_code(s.wait()), 0);
}
