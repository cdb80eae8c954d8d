// SPDX-License-Identifier: BSD-2-Clause
// Configuration files read from the sandbox's file system, their messages
// caught on its /dev/log, and the parsers that consult the system databases.
#include "conf.hpp"

#include <cstring>
#include <functional>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "settings.hpp"
#include "support.hpp"

using namespace testing_support;

// Texts replaced in the settings are never freed (they may be in use); the
// tests replace many.
extern "C" const char* __lsan_default_suppressions() { return "leak:str2str\n"; }

namespace {

// Writes small configuration files into the sandbox, has conf_parse read them, and compares the
// global settings and the caught log messages with what is expected. The fixture sets up the log
// catcher and the accounts, parse() writes and reads one file, and logged() collects the messages
// up to a marker it logs itself. A reading changes the one shared settings object in place, so
// values carry over between readings within a test unless it is reset. Later tests call the
// database parsers directly, and the last one runs the built server and looks at its exit status,
// output and log.
constexpr const char* conf_path = "/tmp/ownerd.conf";

// Puts the global settings back to their defaults before and after a test, so that no test starts
// with values another one has read.
class Conf : public ::testing::Test {
protected:
  // Outside the sandbox this returns before the catcher is created and log_ stays empty, so a test
  // must pass SANDBOX_REQUIRED before it touches log_ or calls parse() or logged().
  void SetUp() override {
    settings = server_settings{};
    if (!in_sandbox()) return;
    log_.emplace();
    // LOG_PID is needed because logged() compares the pid of each message. LOG_PERROR must stay
    // out: it would copy messages to stderr, which the debug test compares byte for byte.
    openlog("ownerd", LOG_PID, LOG_DAEMON);
    // The gid 600 differs from the 601 of the group "guests" below, so a test can tell a gid taken
    // from the password entry from one looked up by group name.
    add_account({.name = "guest", .uid = 500, .gid = 600, .passwd_field = "x", .shadow_field = std::nullopt,
                 .home = "/home/guest", .shell = "/bin/sh"});
    add_group("guests", 601);
  }
  void TearDown() override {
    closelog();
    settings = server_settings{};
  }

  // Reads `content` as a -C file would be read and returns the messages
  // it logged, each as "LEVEL message".
  std::vector<std::string> parse(const std::string& content, int quiet = 0, const char* path = conf_path) {
    write_file(path, content);
    // Bad lines do not make the reading fail: a file that could be opened gives 0 even when its
    // lines are refused, and a missing include inside it does not change that either.
    EXPECT_EQ(conf_parse(path, quiet), 0);
    return logged();
  }

  // Returns the messages since the last call and empties the catcher, so two calls in a row never
  // report the same message twice.
  std::vector<std::string> logged() {
    // The marker goes through the same log after the messages under test, so once it has arrived
    // the earlier ones are there too. Without it an empty result could just mean that a message
    // was still on its way.
    syslog(LOG_INFO, "-- marker --");
    EXPECT_TRUE(log_->wait_for("-- marker --"));
    std::vector<std::string> out;
    for (const SyslogLine& line : log_->lines()) {
      if (line.message == "-- marker --") continue;
      EXPECT_EQ(line.ident, settings.program_name);
      EXPECT_EQ(line.pid, getpid());
      // The mask strips the facility bits and leaves the level: LOG_DAEMON | LOG_ERR is 24 | 3 =
      // 27, and 27 & 7 gives 3 again. Another level shows up as "OTHER " and fails the comparison.
      const char* level = (line.priority & LOG_PRIMASK) == LOG_ERR ? "ERR " : "OTHER ";
      out.push_back(level + line.message);
    }
    log_->clear();
    return out;
  }

  // Optional because it is created in SetUp, and only inside the sandbox.
  std::optional<SyslogCatcher> log_;
};

using lines = std::vector<std::string>;

std::string err(const std::string& message) { return "ERR " + message; }
// Builds the message expected for a line of conf_path itself: at(2, "missing '='") gives "ERR
// /tmp/ownerd.conf: 2: missing '='". Messages from included files name another path and are
// written out with err().
std::string at(int line, const std::string& message) {
  return err(std::string(conf_path) + ": " + std::to_string(line) + ": " + message);
}

}  // namespace

// Each file, read from defaults, ends with the settings checked and exactly
// the messages listed (all at LOG_ERR, each naming the file and line).
TEST_F(Conf, LinesAndTheirOutcomes) {
  SANDBOX_REQUIRED();
  // A row whose check just returns true is there for its messages alone.
  struct example {
    std::string file;
    std::function<bool()> check;
    lines messages;
  };
  const std::string long_value(1005, 'x');  // after "server:pid-file = ", the 1023 bytes of one read
  // The rows fix some rules that are easy to break. The separator is " = " with both blanks, so
  // "=2000" and "= 2000" right after the name are refused. What follows the separator is kept as
  // written: "=  auth" leaves " auth", which is no service name, and "yes " is no bool, while
  // numbers may have blanks around them. A '#' cuts the line even inside quotes, so "US#ASCII"
  // loses its closing quote. A refused value leaves the earlier one in place: port 2000 followed
  // by a bad port is still 2000.
  const example examples[] = {
      {"Server:Port = 2000\n", [] { return settings.port == 2000; }, {}},
      {"server:port = 2000\nserver:port = auth\n", [] { return settings.port == 113; }, {}},
      {"server:port = 2000\nserver:port=113\n", [] { return settings.port == 2000; }, {at(2, "missing '='")}},
      {"server:port =2000\n", [] { return settings.port == 113; }, {at(1, "missing '='")}},
      {"server:port= 2000\n", [] { return settings.port == 113; }, {at(1, "missing '='")}},
      {"server:port\n", [] { return settings.port == 113; }, {at(1, "missing '='")}},
      {"server:port = 2000\nserver:port =  auth\n", [] { return settings.port == 2000; },
       {at(2, "invalid port:  auth")}},
      {"server:port = nosuchservice\n", [] { return true; }, {at(1, "invalid port: nosuchservice")}},
      {"server:port = 99999\n", [] { return settings.port == 99999; }, {}},
      {"server:port = \t\n", [] { return settings.port == 113; }, {at(1, "invalid port: \t")}},
      {"server:port =\n", [] { return true; }, {at(1, "missing argument")}},
      {"server:port = \n", [] { return true; }, {at(1, "missing argument")}},
      {"server:port = 2001\r\n", [] { return settings.port == 2001; }, {}},
      {"server:port = 2002 # the test port\n", [] { return settings.port == 2002; }, {}},
      {"server:port = 2003", [] { return settings.port == 2003; }, {}},
      {"syslog:facility = LOCAL3\n", [] { return true; }, {at(1, "invalid syslog facility: LOCAL3")}},
      {"server:backlog = 5\n", [] { return settings.backlog == 5; }, {}},
      {"server:backlog = many\n", [] { return settings.backlog == 256; }, {at(1, "invalid number: many")}},
      {"server:max-requests = 3\n", [] { return settings.max_requests == 3; }, {}},
      {"server:max-requests = 3x\n", [] { return settings.max_requests == 0; }, {at(1, "invalid integer: 3x")}},
      {"server:user = guest\n", [] { return settings.uid == 500 && settings.gid == 600; }, {}},
      {"server:group = 77\nserver:user = 4711\n", [] { return settings.uid == 4711 && settings.gid == 77; }, {}},
      {"server:user = 500\n", [] { return settings.uid == 500 && settings.gid == 600; }, {}},
      {"server:user = stranger\n", [] { return settings.uid == -1 && settings.gid == 0; },
       {at(1, "invalid user: stranger")}},
      {"server:user =  guest\n", [] { return settings.uid == -1; }, {at(1, "invalid user:  guest")}},
      {"server:user = \t\n", [] { return settings.uid == -1 && settings.gid == 0; }, {at(1, "invalid user: \t")}},
      {"server:user = guest\nserver:group = guests\n", [] { return settings.uid == 500 && settings.gid == 601; }, {}},
      {"server:group = 42\n", [] { return settings.gid == 42; }, {}},
      {"server:group = strangers\n", [] { return settings.gid == 0; }, {at(1, "invalid group: strangers")}},
      {"server:pid-file = /run/ownerd.pid\n", [] { return std::strcmp(settings.pid_file, "/run/ownerd.pid") == 0; }, {}},
      {"server:pid-file = \t\n", [] { return settings.pid_file == nullptr; }, {}},
      {"server:pid-file = \"/run/x\n", [] { return std::strcmp(settings.pid_file, "/etc/ownerd.pid") == 0; },
       {at(1, "invalid string: \"/run/x")}},
      {"protocol:extensions = yes\n", [] { return settings.extensions == 1; }, {}},
      {"protocol:extensions = yes \n", [] { return settings.extensions == 0; }, {at(1, "invalid bool: yes ")}},
      {"protocol:multiquery = On\n", [] { return settings.multiquery == 1; }, {}},
      {"protocol:timeout = 30 \n", [] { return settings.timeout == 30; }, {}},
      {"protocol:timeout = soon\n", [] { return settings.timeout == 120; }, {at(1, "invalid integer: soon")}},
      {"result:noident = enabled\n", [] { return settings.noident == 1; }, {}},
      {"result:uid-only = TRUE\n", [] { return settings.uid_only == 1; }, {}},
      {"result:uid-only = maybe\n", [] { return settings.uid_only == 0; }, {at(1, "invalid bool: maybe")}},
      {"result:charset = \"US-ASCII\"\n", [] { return std::strcmp(settings.charset, "US-ASCII") == 0; }, {}},
      {"result:charset = \"US-ASCII\n", [] { return settings.charset == nullptr; },
       {at(1, "invalid string: \"US-ASCII")}},
      {"result:charset = \"US#ASCII\"\n", [] { return settings.charset == nullptr; }, {at(1, "invalid string: \"US")}},
      {"result:opsys = OTHER\n", [] { return std::strcmp(settings.opsys, "OTHER") == 0; }, {}},
      {"result:opsys = OTHER\nresult:opsys =  \t \n", [] { return std::strcmp(settings.opsys, "UNIX") == 0; }, {}},
      {"result:syslog-level = info\n", [] { return settings.reply_level == LOG_INFO; }, {}},
      {"result:syslog-level = info\nresult:syslog-level = NONE\n", [] { return settings.reply_level == -1; }, {}},
      {"result:syslog-level = loud\n", [] { return settings.reply_level == -1; },
       {at(1, "invalid syslog level: loud")}},
      {"kernel:threads = 8\nkernel:attempts = 1\nkernel:buffers = 32\n",
       [] { return settings.kernel_threads == 8 && settings.kernel_attempts == 1 && settings.kernel_buffers == 32; }, {}},
      {"kernel:threads = -\nkernel:attempts = 1.5\nkernel:buffers = \n",
       [] { return settings.kernel_threads == 4 && settings.kernel_attempts == 5 && settings.kernel_buffers == 16; },
       {at(1, "invalid integer: -"), at(2, "invalid integer: 1.5"), at(3, "missing argument")}},
      {"kernel:netlink = off\n", [] { return settings.kernel_netlink == 0; }, {}},
      {"kernel:netlink = sometimes\n", [] { return settings.kernel_netlink == 1; },
       {at(1, "invalid bool: sometimes")}},
      // The forwarded account changes nothing of the server's own group.
      {"forward:user = root\nforward:port = 1113\nforward:timeout = 2\n",
       [] { return settings.forward_uid == 0 && settings.forward_port == 1113 && settings.forward_timeout == 2 &&
                   settings.gid == 0; }, {}},
      {"forward:user = nosuchuser\nforward:port = x\n",
       [] { return settings.forward_uid == -1 && settings.forward_port == 0; },
       {at(1, "invalid user: nosuchuser"), at(2, "invalid port: x")}},
      {"foo = bar\n", [] { return true; }, {at(1, "unknown option: foo")}},
      {"= 2000\n", [] { return true; }, {at(1, "missing '='")}},
      // Comments, blank lines and CR LF ends count as lines but say nothing.
      {"# a comment\n\n \t \r\n#server:port = 1\n  # indented\nserver:port = 2004\nfoo = bar\n",
       [] { return settings.port == 2004; }, {at(7, "unknown option: foo")}},
      // A bad line never stops the reading.
      {"bad\nserver:port = x\nserver:port = 2005\n", [] { return settings.port == 2005; },
       {at(1, "missing '='"), at(2, "invalid port: x")}},
      // Over 1023 characters: the rest is read, and counted, as the next line.
      {"server:pid-file = " + long_value + "yyy\nfoo = bar\n",
       [&] { return settings.pid_file == long_value; }, {at(2, "missing '='"), at(3, "unknown option: foo")}},
      // Texts of every USERID reply: refused when a reply could not hold
      // them, with the longest ports and name beside them.
      {"result:opsys = " + std::string(48, 'o') + "\nresult:charset = " + std::string(48, 'c') + "\n",
       [] { return settings.opsys == std::string(48, 'o') && settings.charset == std::string(48, 'c'); }, {}},
      {"result:opsys = " + std::string(49, 'o') + "\nresult:charset = \"" + std::string(49, 'c') + "\"\n",
       [] { return std::strcmp(settings.opsys, "UNIX") == 0 && settings.charset == nullptr; },
       {at(1, "invalid string: " + std::string(49, 'o')), at(2, "invalid string: \"" + std::string(49, 'c') + "\"")}},
  };
  for (const example& e : examples) {
    // Needed for each row, since many of them check that a refused line left the default standing,
    // and a value from the row before would hide that.
    settings = server_settings{};
    lines messages = parse(e.file);
    EXPECT_TRUE(e.check()) << e.file;
    EXPECT_EQ(messages, e.messages) << e.file;
  }
}

// A facility line takes effect at once, so the error on the line after it already carries the new
// facility. The test reads the raw log line because logged() drops the facility: expected is 152 |
// 3 = 155, where the facility opened in SetUp would give 24 | 3 = 27. Reopening must also keep the
// name and the pid.
TEST_F(Conf, FacilityReopensTheLog) {
  SANDBOX_REQUIRED();
  write_file(conf_path, "syslog:facility = local3\nfoo = bar\n");
  ASSERT_EQ(conf_parse(conf_path, 0), 0);
  auto line = log_->wait_for("unknown option: foo");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->priority, LOG_LOCAL3 | LOG_ERR);
  EXPECT_EQ(line->ident, "ownerd");
  EXPECT_EQ(line->pid, getpid());
}

// The quiet flag silences the message but not the result: a file that cannot be opened gives -1 in
// both modes.
TEST_F(Conf, MissingFilesAreReportedOnlyWhenNotQuiet) {
  SANDBOX_REQUIRED();
  const std::string gone = std::string("fopen(\"/tmp/absent.conf\"): ") + std::strerror(ENOENT);
  EXPECT_EQ(conf_parse("/tmp/absent.conf", 1), -1);
  // Besides proving the silence, this empties the catcher for the next comparison.
  EXPECT_EQ(logged(), lines{});
  EXPECT_EQ(conf_parse("/tmp/absent.conf", 0), -1);
  EXPECT_EQ(logged(), lines{err(gone)});

  // An include is read in the mode of the file that names it, and reading
  // goes on after it.
  EXPECT_EQ(parse("include = /tmp/absent.conf\nserver:port = 2000\n", 1), lines{});
  // Shows that the line after the failed include was still read.
  EXPECT_EQ(settings.port, 2000);
  EXPECT_EQ(parse("include = /tmp/absent.conf\n", 0), lines{err(gone)});
  // The file name is the value as written, leading blanks and all.
  EXPECT_EQ(parse("include =  /tmp/absent.conf\n", 0),
            lines{err(std::string("fopen(\" /tmp/absent.conf\"): ") + std::strerror(ENOENT))});
}

// An include acts as if its lines stood at that place, so the later line wins in both directions:
// the inner port 3000 replaces the outer 1000 read before it, and the outer timeout 10 replaces
// the inner 9. Errors name the inner file and count its own lines. The capital INCLUDE shows that
// case does not matter in the option name.
TEST_F(Conf, IncludesReadOtherFilesInPlace) {
  SANDBOX_REQUIRED();
  write_file("/tmp/inner.conf", "server:port = 3000\nprotocol:timeout = 9\nbad line\n");
  lines messages = parse("server:port = 1000\nINCLUDE = /tmp/inner.conf\nprotocol:timeout = 10\n");
  EXPECT_EQ(settings.port, 3000);
  EXPECT_EQ(settings.timeout, 10);
  EXPECT_EQ(messages, lines{err("/tmp/inner.conf: 3: missing '='")});
}

TEST_F(Conf, AnIncludeCycleStopsWithItsMessage) {
  SANDBOX_REQUIRED();
  write_file("/tmp/b.conf", "server:backlog = 7\ninclude = /tmp/ownerd.conf\nprotocol:timeout = 8\n");
  lines messages = parse("include = /tmp/b.conf\nserver:port = 2000\ninclude = /tmp/../tmp/ownerd.conf\n");
  EXPECT_EQ(settings.backlog, 7);
  EXPECT_EQ(settings.timeout, 8);
  EXPECT_EQ(settings.port, 2000);
  EXPECT_EQ(messages, (lines{err("/tmp/b.conf: 2: include loop: /tmp/ownerd.conf"),
                             at(3, "include loop: /tmp/../tmp/ownerd.conf")}));
}

TEST_F(Conf, IncludesNestAtMostSixteenDeep) {
  SANDBOX_REQUIRED();
  // Each file of the chain counts itself in the backlog and includes the next.
  const int files = 20;
  // Writes chain1 to chain19, which with the first file makes 20. chain16 therefore exists, and
  // its refusal comes from the depth and not from a missing file.
  for (int i = 1; i < files; ++i)
    write_file("/tmp/chain" + std::to_string(i) + ".conf",
               "server:backlog = " + std::to_string(i + 1) + "\ninclude = /tmp/chain" + std::to_string(i + 1) +
                   ".conf\n");
  lines messages = parse("server:backlog = 1\ninclude = /tmp/chain1.conf\n");
  EXPECT_EQ(settings.backlog, 16);
  EXPECT_EQ(messages, lines{err("/tmp/chain15.conf: 2: include nested too deeply: /tmp/chain16.conf")});
}

// The trace shows the line after its line end is removed but before it is split: the CR is gone,
// while the capitals, the double blank and the blank after 2000 are still there. The error for
// "foo" must not appear on stderr here, as the comparison is exact.
TEST_F(Conf, DebugModeTracesEveryLine) {
  SANDBOX_REQUIRED();
  settings.debug = 1;
  write_file(conf_path, "Server:Port =  2000 \r\nfoo = bar\n");
  ::testing::internal::CaptureStderr();
  (void)conf_parse(conf_path, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "conf_parse(\"/tmp/ownerd.conf\"), line #1: Server:Port =  2000 \n"
            "conf_parse(\"/tmp/ownerd.conf\"), line #2: foo = bar\n");
}

// The parsers that consult the services, group and password databases.
TEST_F(Conf, LookupsInTheSystemDatabases) {
  SANDBOX_REQUIRED();
  struct example {
    const char* text;
    int result;
    int value;
  };
  // Numbers may have blanks around them and are not checked against the port range, so -1 and
  // 70000 pass. Names are looked up exactly as written, so " auth" and "AUTH" fail. A lone "-" or
  // blanks hold no number and are refused.
  const example ports[] = {
      {"auth", 0, 113}, {"smtp", 0, 25}, {"2000", 0, 2000}, {" 2000 ", 0, 2000}, {"-1", 0, -1},
      {"70000", 0, 70000}, {" auth", -1, 0}, {"AUTH", -1, 0}, {"nosuch", -1, 0}, {"", -1, 0},
      {"  ", -1, 0}, {"-", -1, 0},
  };
  for (const example& e : ports) {
    // No row expects 1 as its value, so a 1 afterwards proves that a refused text left the output
    // alone.
    int out = 1;
    EXPECT_EQ(str2port(e.text, &out), e.result) << '"' << e.text << '"';
    EXPECT_EQ(out, e.result == 0 ? e.value : 1) << '"' << e.text << '"';
  }
  // A number needs no entry in the group database: 4242 is accepted as it stands.
  const example groups[] = {
      {"guests", 0, 601}, {"601", 0, 601}, {"4242", 0, 4242}, {"nogroup", 0, 65534},
      {"strangers", -1, 0}, {" guests", -1, 0}, {"", -1, 0}, {" ", -1, 0},
  };
  for (const example& e : groups) {
    int out = 1;
    EXPECT_EQ(str2gid(e.text, &out), e.result) << '"' << e.text << '"';
    EXPECT_EQ(out, e.result == 0 ? e.value : 1) << '"' << e.text << '"';
  }
  // A group with members beyond a small lookup buffer is still found.
  std::string members;
  // The 400 names come to 2400 letters, 1090 digits and 399 commas, 3889 bytes in one entry. A
  // lookup that gives up when its buffer is too small, instead of trying a larger one, would fail
  // here.
  for (int i = 0; i < 400; ++i) members += (i ? ",member" : "member") + std::to_string(i);
  add_group("crowd", 602, members);
  int gid = 1;
  EXPECT_EQ(str2gid("crowd", &gid), 0);
  EXPECT_EQ(gid, 602);

  struct user_example {
    const char* text;
    int result;
    int uid;
    int gid;  // 1: left as it was
  };
  // A numeric uid is still looked up, so "500" brings the gid 600 of guest with it. For 4711 there
  // is no entry: the uid is accepted and the gid stays as it was, which lets a server:group line
  // given earlier survive.
  const user_example users[] = {
      {"guest", 0, 500, 600}, {"500", 0, 500, 600}, {" 500 ", 0, 500, 600}, {"4711", 0, 4711, 1},
      {"nobody", 0, 65534, 65534}, {"0", 0, 0, 0}, {"stranger", -1, 1, 1}, {" guest", -1, 1, 1},
      {"", -1, 1, 1}, {"\t", -1, 1, 1},
  };
  for (const user_example& e : users) {
    int uid = 1, gid = 1;
    EXPECT_EQ(str2uid(e.text, &uid, &gid), e.result) << '"' << e.text << '"';
    EXPECT_EQ(uid, e.uid) << '"' << e.text << '"';
    EXPECT_EQ(gid, e.gid) << '"' << e.text << '"';
  }
}

// The program itself: /etc/ownerd.conf is read first and quietly, a -C file
// at its place among the options, in debug mode traced line by line.
TEST_F(Conf, TheServerReadsItsFilesAtStartUp) {
  SANDBOX_REQUIRED();
  write_file("/etc/ownerd.conf", "protocol:timeout = 30\nfoo = bar\n");
  write_file("/tmp/late.conf", "server:port = 2100\nresult:opsys = 'OTHER'\n");
  // The order of the options matters: -d comes before -C so that the file is traced, and -h comes
  // last so that the usage text ends the run only after the file was read.
  CommandResult run = run_command(build_path("ownerd/ownerd") + " -d -C /tmp/late.conf -h 2>/tmp/stderr");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("Usage: ownerd [options]\n", 0), 0u) << run.out;
  // -d shows the errors of the file read before it was seen as well.
  EXPECT_EQ(read_file("/tmp/stderr"),
            "ownerd: /etc/ownerd.conf: 2: unknown option: foo\n"
            "conf_parse(\"/tmp/late.conf\"), line #1: server:port = 2100\n"
            "conf_parse(\"/tmp/late.conf\"), line #2: result:opsys = 'OTHER'\n");
  auto line = log_->wait_for("unknown option: foo");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "/etc/ownerd.conf: 2: unknown option: foo");
  EXPECT_EQ(line->priority, LOG_DAEMON | LOG_ERR);
  EXPECT_EQ(line->ident, "ownerd");

  // Without the file nothing is said; a missing -C file ends start-up.
  ASSERT_EQ(unlink("/etc/ownerd.conf"), 0);
  // The message from the first run names /etc/ownerd.conf and would make the last check fail if it
  // stayed.
  log_->clear();
  run = run_command(build_path("ownerd/ownerd") + " -C /tmp/absent.conf 2>/tmp/stderr");
  EXPECT_EQ(exit_code(run.status), 1);
  // The file in /etc is read before the options, so any complaint about it would be logged ahead
  // of this message. Waiting for this one first is what makes the check for its absence below
  // meaningful.
  auto missing = log_->wait_for("fopen(");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message, std::string("fopen(\"/tmp/absent.conf\"): ") + std::strerror(ENOENT));
  EXPECT_FALSE(log_->contains("/etc/ownerd.conf"));
}
