// SPDX-License-Identifier: BSD-2-Clause
// The server started as its users start it: from a shell, in the
// foreground, in init mode; its option errors, and who it runs as.
#include <algorithm>
#include <grp.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <syslog.h>

#include "ident_fixtures.hpp"

namespace {

using namespace ident_test;
using testing_support::SyslogCatcher;

const std::string usage_text =
    "Usage: ownerd [options]\n"
    "\n"
    "Options:\n"
    "  -d           Enable debug mode\n"
    "  -h           Print this information\n"
    "  -V           Print version and OS information\n"
    "  -T           Check the configuration, print it and exit\n"
    "\n"
    "  -w           Start in Inetd 'wait' mode\n"
    "  -i           Start in Inetd 'nowait' mode\n"
    "  -I           Start in Init mode\n"
    "  -b           Start in Standalone mode\n"
    "\n"
    "  -e           Enable protocol extensions\n"
    "  -m           Enable multiquery mode\n"
    "  -n           Send uid numbers instead of usernames\n"
    "  -o           Return OTHER instead of UNIX\n"
    "  -N           Check for .noident files\n"
    "\n"
    "  -l           Log a message to syslog at startup\n"
    "  -t<time>     Request timeout limit in seconds\n"
    "  -p<port>     Port to listen for connections on\n"
    "  -g<group>    Group name/number to run as\n"
    "  -u<user>     User name/number to run as\n"
    "  -C<file>     Config file to include\n"
    "  -P<file>     Where to write the process id number\n"
    "  -K<threads>  Number of kernel lookup threads\n"
    "  -L<facility> Syslog facility to log to\n";

// An array rather than a pointer, because a test below takes the banner's length from sizeof.
constexpr char banner_start[] = "[Quorvid, version 3.0.10 (compiled for Linux 2.2.16) - ";

// The answer to "0,0". Port 0 is refused as invalid, so this shows that a server is serving
// without the test having to set up a connection with a known owner.
constexpr char served[] = "0 , 0 : ERROR : INVALID-PORT\r\n";

// An empty text gives -1, which alive() turns down. The newline after the number does not matter,
// as stol stops there.
pid_t pid_in(const std::string& path) {
  std::string text = read_file(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. The check for a
// positive pid matters, since kill() takes 0 and negative numbers for groups of processes.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class Startup : public ::testing::Test {
protected:
  void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_F(Startup, FromAShellItDetachesWritesThePidFileAndServesAsNobody) {
  SyslogCatcher log;
  Finished parent = run({});
  EXPECT_EQ(parent.code, 0);
  EXPECT_EQ(parent.err, "");
  ASSERT_TRUE(wait_listening(113));
  pid_t daemon = pid_in("/etc/ownerd.pid");
  ASSERT_TRUE(alive(daemon));
  EXPECT_EQ(read_file("/etc/ownerd.pid"), std::to_string(daemon) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat("/etc/ownerd.pid", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(ask(113, "0,0\r\n"), served);
  EXPECT_EQ(status_field(daemon, "Uid"), "65534 65534 65534 65534");
  EXPECT_EQ(status_field(daemon, "Gid"), "65534 65534 65534 65534");
  EXPECT_EQ(status_field(daemon, "Groups"), "65534");
  // Its own session, away from the terminal.
  std::istringstream stat(read_file("/proc/" + std::to_string(daemon) + "/stat"));
  std::string field;
  for (int i = 0; i < 6 && stat >> field; ++i) {}
  EXPECT_EQ(field, std::to_string(daemon));  // the session id
  for (int fd = 0; fd <= 2; ++fd) {
    char target[64] = {};
    EXPECT_GT(::readlink(("/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(fd)).c_str(), target,
                         sizeof target - 1),
              0);
    EXPECT_STREQ(target, "/dev/null") << "fd " << fd;
  }
  auto started = log.wait_for("started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->priority, LOG_DAEMON | LOG_DEBUG);
  EXPECT_EQ(started->ident, "ownerd");
  EXPECT_EQ(started->pid, daemon);
  ::kill(daemon, SIGKILL);
}

TEST_F(Startup, DebugModeStaysInTheForegroundWithTheBannerAndNoPidFile) {
  Process p;
  start(p, {"-d", "-p", "2113"});
  ASSERT_TRUE(wait_listening(2113));
  EXPECT_EQ(ask(2113, "0,0\r\n"), served);
  EXPECT_TRUE(alive(p.pid));  // our own child: it never forked away
  EXPECT_FALSE(testing_support::file_exists("/etc/ownerd.pid"));
  // Read only after the query was answered, because the handle_request line looked for below is
  // written while serving it.
  std::string err = p.err();
  EXPECT_TRUE(stamped(err, banner_start, "]\n")) << err;
  EXPECT_NE(err.find("entering server main loop\n"), std::string::npos) << err;
  EXPECT_NE(err.find("handle_request: fd#"), std::string::npos) << err;
}

TEST_F(Startup, InitModeNeverDetachesButWritesThePidFile) {
  SyslogCatcher log;
  Process p;
  // -P moves the pid file, so the test can check both that the named file holds the pid and that
  // the default one was not written.
  start(p, {"-I", "-l", "-L", "local3", "-P", "/run/ident.pid"});
  ASSERT_TRUE(wait_listening(113));
  EXPECT_EQ(ask(113, "0,0\r\n"), served);
  EXPECT_TRUE(alive(p.pid));
  // The pid in the file is that of the test's own child, so no fork came between.
  EXPECT_EQ(pid_in("/run/ident.pid"), p.pid);
  EXPECT_FALSE(testing_support::file_exists("/etc/ownerd.pid"));
  auto started = log.wait_for("started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->priority, LOG_LOCAL3 | LOG_INFO);  // -l, after -L reopened the log
}

TEST_F(Startup, UnderProcessOneItStaysWithoutMinusI) {
  // The shell is process 1 of a namespace of its own, the server its child.
  Process init;
  // The command after the semicolon keeps the shell in place as process 1 instead of letting it
  // become the server. It would print "ended" as soon as the server left the foreground.
  start(init, {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", ownerd() + " -p 2400; echo ended"});
  ASSERT_TRUE(wait_listening(2400));
  EXPECT_EQ(ask(2400, "0,0\r\n"), served);
  // A server that had detached would have left the shell to end, and died with it.
  EXPECT_EQ(init.wait(300ms), -1);
  // Empty output means that the shell has not reached its echo, so it is still waiting for the
  // server.
  EXPECT_EQ(init.out(), "");
  EXPECT_EQ(ask(2400, "0,0\r\n"), served);
  EXPECT_EQ(read_file("/etc/ownerd.pid"), "2\n");  // its pid in that namespace
}

TEST_F(Startup, HelpAndVersionEndAtOnceWhateverFollows) {
  // The same bad -p argument is an error on its own, as the next test shows. Status 0 here means
  // that -h acts as soon as it is met, before later options are checked.
  Finished help = run({"-h", "-p", "no-such-service"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, usage_text);
  EXPECT_EQ(help.err, "");
  Finished version = run({"-V", "-K", "x"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(stamped(version.out, banner_start, "]\n")) << version.out;
  // sizeof counts the terminator, hence the 1 taken off. The 22 characters added are a stamp of 20
  // and the closing "]\n".
  EXPECT_EQ(version.out.size(), sizeof banner_start - 1 + 22);
  EXPECT_EQ(version.err, "");
}

TEST_F(Startup, OptionErrorsFromAShell) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact
    std::string logged;  // "" when nothing is logged
  };
  const std::string me = ownerd();
  // The expected texts differ by kind of error. A bad argument is printed after a fixed "ownerd:
  // ", without a newline, and is logged too. A bad configuration file is reported under the path
  // the program was started by, while the log names the failed fopen(). Unknown options and
  // missing arguments bring the usage text and leave the log empty.
  const std::vector<Case> cases = {
      {{"-p", "no-such-service"}, "ownerd: invalid argument to '-p': no-such-service",
       "invalid argument to '-p': no-such-service"},
      {{"-t", "12x"}, "ownerd: invalid argument to '-t': 12x", "invalid argument to '-t': 12x"},
      {{"-g", "no-such-group"}, "ownerd: invalid argument to '-g': no-such-group",
       "invalid argument to '-g': no-such-group"},
      {{"-u", "no-such-user"}, "ownerd: invalid argument to '-u': no-such-user",
       "invalid argument to '-u': no-such-user"},
      {{"-L", "LOCAL3"}, "ownerd: invalid argument to '-L': LOCAL3", "invalid argument to '-L': LOCAL3"},
      {{"-K", ""}, "ownerd: invalid argument to '-K': ", "invalid argument to '-K': "},
      {{"-C", "/etc/no-such.conf"}, me + ": error parsing config file: /etc/no-such.conf\n",
       "fopen(\"/etc/no-such.conf\"): No such file or directory"},
      {{"-E"}, usage_text, ""},
      {{"-x"}, me + ": invalid option -- 'x'\n" + usage_text, ""},
      {{"-e", "-p"}, me + ": option requires an argument -- 'p'\n" + usage_text, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // A new catcher for each case keeps the messages of earlier cases out of the counts below.
    SyslogCatcher log;
    Finished f = run(c.args);
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.out, "");
    // That nothing was logged can only be shown by waiting a while, so the silent cases get a
    // short wait and the others a longer one.
    log.collect(std::chrono::milliseconds(c.logged.empty() ? 100 : 2000));
    if (c.logged.empty()) {
      EXPECT_TRUE(log.lines().empty()) << log.lines()[0].raw;
    } else {
      // An assertion rather than an expectation, as the lines after it index the first message.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].message, c.logged);
      EXPECT_EQ(log.lines()[0].priority, LOG_DAEMON | LOG_ERR);
    }
  }
}

TEST_F(Startup, OptionErrorsUnderInetdGoToSyslogAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  };
  // The log names the whole word in which the bad letter stands, so "-mE" is reported in full
  // although its "m" is a valid option.
  const std::vector<Case> cases = {
      {{"-p", "no-such-service"}, "invalid argument to '-p': no-such-service"},
      {{"-E"}, "invalid command line option: -E"},
      {{"-e", "-mE"}, "invalid command line option: -mE"},
      {{"-Em"}, "invalid command line option: -Em"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    SyslogCatcher log;
    std::vector<std::string> argv{ownerd()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto l = testing_support::launch_inetd_style(argv);
    EXPECT_EQ(l.read_all(std::chrono::seconds(5)), "");  // stderr is the client's connection
    EXPECT_EQ(testing_support::exit_code(l.wait()), 1);
    auto line = log.wait_for(c.logged);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, c.logged);
    EXPECT_EQ(line->priority, LOG_DAEMON | LOG_ERR);
  }
}

TEST_F(Startup, AnUnknownDescriptorZeroIsRefused) {
  SyslogCatcher log;
  Process p;
  start(p, {"-d"}, closed_stdin);
  EXPECT_EQ(testing_support::exit_code(p.wait()), 1);
  std::string err = p.err();
  EXPECT_TRUE(stamped(err, banner_start, "]\n")) << err;
  // With -d the message is expected on stderr as well as in syslog, and the banner has been
  // printed before it.
  EXPECT_NE(err.find("ownerd: unable to autodetect socket type\n"), std::string::npos) << err;
  EXPECT_TRUE(log.wait_for("unable to autodetect socket type"));
}

// An unconnected datagram socket passes for inetd's "wait" socket, but
// nothing can ever be accepted on it.
TEST_F(Startup, AWaitSocketThatCannotAcceptEndsTheLoop) {
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = address("127.0.0.1", 0);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SyslogCatcher log;
  Process p;
  start(p, {"-d"}, udp);
  ::close(udp);
  // The time limit matters: a server that kept retrying would never end. This error is permanent,
  // unlike the lack of descriptors in a later test, where the server pauses and goes on.
  EXPECT_EQ(testing_support::exit_code(p.wait(5s)), 1);
  auto line = log.wait_for("accept() failed");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "accept() failed: Operation not supported");
  EXPECT_EQ(line->priority, LOG_DAEMON | LOG_ERR);
}

TEST_F(Startup, StartUpFailuresEndWithStatusOne) {
  // Holds port 2117 for the whole test so that the first case cannot bind. The other cases use
  // ports of their own and get past that step.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = address("0.0.0.0", 2117);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  testing_support::write_file("/etc/no-buffers.conf", "kernel:buffers = 0\n");
  // Twice 1073741824 is 2147483648, one more than the largest 32-bit int. The highest value
  // allowed, 1073741823, doubles to 2147483646 and still fits.
  testing_support::write_file("/etc/huge-pool.conf", "kernel:buffers = 1073741824\n");
  struct Case {
    std::vector<std::string> args;
    std::string err, logged;
  };
  const std::string me = ownerd();
  const std::vector<Case> cases = {
      {{"-d", "-p", "2117"}, me + ": failed binding to the TCP/IP socket\n",
       "bind(port=2117) failed: Address already in use"},
      {{"-d", "-p", "2118", "-K", "0"}, me + ": failed opening kernel devices\n",
       "kernel:threads must be at least 1, not 0"},
      {{"-d", "-p", "2119", "-C", "/etc/no-buffers.conf"}, me + ": failed opening kernel devices\n",
       "kernel:buffers must be at least 1, not 0"},
      // The pool holds twice as many records, which no int could count.
      {{"-d", "-p", "2120", "-C", "/etc/huge-pool.conf"}, me + ": failed opening kernel devices\n",
       "kernel:buffers must be at most 1073741823, not 1073741824"},
      // The timer thread starts after the privilege drop: as a user allowed
      // one process, it cannot start, and no request could ever time out.
      {{"/usr/bin/prlimit", "--nproc=1", me, "-d", "-p", "2121", "-u", "4799"},
       me + ": failed starting the timeout thread\n",
       "pthread_create(timeout_thread) failed: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    SyslogCatcher log;
    Finished f = run(c.args);
    EXPECT_EQ(f.code, 1);
    // Searched for rather than compared, since debug mode writes other lines to stderr too.
    EXPECT_NE(f.err.find(c.err), std::string::npos) << f.err;
    auto line = log.wait_for(c.logged);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->priority, LOG_DAEMON | LOG_ERR);
    EXPECT_TRUE(log.wait_for("terminating"));
  }
  ::close(holder);
}

TEST_F(Startup, APidFileThatCannotBeWrittenIsLoggedAndServingGoesOn) {
  // Written as root: a symlink in its place is not followed to the file
  // it names.
  testing_support::write_file("/etc/shadow-copy", "keep\n", 0600);
  // The pid file's path now leads to a file that only root may write. Opening it through the link
  // would overwrite its text, which the last line of the test checks.
  ASSERT_EQ(::symlink("/etc/shadow-copy", "/run/ownerd.pid"), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"/no-such-dir/ownerd.pid", "No such file or directory"},
      {"/run/ownerd.pid", "Too many levels of symbolic links"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    SyslogCatcher log;
    Process p;
    start(p, {"-I", "-P", path});
    ASSERT_TRUE(wait_listening(113));
    // Asked before the log is checked: a pid file that cannot be written must not keep the server
    // from answering.
    EXPECT_EQ(ask(113, "0,0\r\n"), served);
    auto line = log.wait_for("s_open(\"" + std::string(path) + "\", O_WRONLY): " + why);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->priority, LOG_DAEMON | LOG_ERR);
  }
  EXPECT_EQ(read_file("/etc/shadow-copy"), "keep\n");
}

// CPU time (user and system) process pid has used so far, in milliseconds.
long cpu_ms(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// Clients holding idle connections up to the open-file limit make accept()
// fail with EMFILE: the server says so once, waits, and serves again once
// descriptors come back.
TEST_F(Startup, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt) {
  SyslogCatcher log;
  Process p;
  start(p, {"/usr/bin/prlimit", "--nofile=32", ownerd(), "-I", "-P", "/run/fds.pid", "-p", "2122"});
  ASSERT_TRUE(wait_listening(2122));
  auto said = [&log] {
    int lines = 0;
    for (const auto& l : log.collect()) lines += l.message.find("accept() failed") != std::string::npos;
    return lines;
  };
  // Idle connections until accepting fails, twice over: one line for both
  // (a server kept at its limit must not log at every connection).
  for (int shortage = 1; shortage <= 2; ++shortage) {
    SCOPED_TRACE(shortage);
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
      const int fd = dial(2122);
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
    }
    ASSERT_TRUE(log.wait_for("accept() failed"));
    // Several pauses: each is a sleep of the accepting thread, a voluntary switch.
    const auto pauses = [&p] { return std::stol(status_field(p.pid, "voluntary_ctxt_switches")); };
    const long first = pauses();
    for (auto end = std::chrono::steady_clock::now() + 10s; pauses() < first + 3;) {
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(10ms);
    }
    // And between them it sleeps: an acceptor that tries again at once spins
    // a core for the whole shortage.
    const long busy_before = cpu_ms(p.pid);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(cpu_ms(p.pid) - busy_before, 100) << "CPU time (ms) used at the descriptor limit in 300 ms";
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(ask(2122, "0,0\r\n"), served);
  }
  auto line = log.find("accept() failed");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "accept() failed: Too many open files: pausing");
  EXPECT_EQ(line->priority, LOG_DAEMON | LOG_WARNING);
  EXPECT_EQ(said(), 1);
  EXPECT_EQ(p.wait(0ms), -1);  // still running
}

// Started by a super-server as an ordinary user: there are no root groups
// to drop, and the user it already is, it stays.
TEST_F(Startup, AServerStartedAsNobodyStaysNobody) {
  Process p;
  // setpriv gives up root before the server starts. The port is above 1023 because an ordinary
  // user may not normally bind a lower one.
  start(p, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ownerd(), "-d", "-p", "3100"});
  ASSERT_TRUE(wait_listening(3100)) << p.err();
  EXPECT_EQ(ask(3100, "0,0\r\n"), served);
  EXPECT_EQ(status_field(p.pid, "Uid"), "65534 65534 65534 65534");
  EXPECT_EQ(status_field(p.pid, "Gid"), "65534 65534 65534 65534");
}

// The groups of a process as a set, from its status line.
std::set<std::string> groups_of(pid_t pid) {
  std::istringstream in(status_field(pid, "Groups"));
  std::set<std::string> groups;
  for (std::string g; in >> g;) groups.insert(g);
  return groups;
}

TEST_F(Startup, UserAndGroupOptionsTakeEffectInOrderAndRootsGroupsAreDropped) {
  testing_support::add_account({.name = "alice", .uid = 4711, .gid = 4711, .passwd_field = "x",
                                .shadow_field = std::nullopt, .home = "", .shell = "/bin/sh"});
  testing_support::add_group("alice", 4711);
  testing_support::add_group("project", 5000, "alice");
  testing_support::add_group("ops", 4800);
  // Supplementary groups the server inherits from its starter and must not keep.
  const gid_t inherited[] = {0, 27, 4242};
  ASSERT_EQ(::setgroups(3, inherited), 0);

  struct Case {
    std::vector<std::string> args;
    std::string uid, gid;
    std::set<std::string> groups;
  };
  const std::vector<Case> cases = {
      {{"-u", "alice", "-g", "ops"}, "4711", "4800", {"4800", "5000"}},
      {{"-g", "ops", "-u", "alice"}, "4711", "4711", {"4711", "5000"}},
      {{"-g", "ops"}, "65534", "65534", {"65534"}},  // nobody brings nogroup
      {{"-g", "ops", "-u", "4999"}, "4999", "4800", {"4800"}},  // no entry: the gid stays
      {{"-u", "4999"}, "4999", "65534", {"65534"}},  // no entry, no group: nogroup, never root's
      {{"-u", "0", "-g", "ops"}, "0", "4800", {"4800"}},
  };
  uint16_t port = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args{"-I", "-P", "/run/ownerd.pid", "-p", std::to_string(++port)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p;
    start(p, args);
    ASSERT_TRUE(wait_listening(port));
    ASSERT_EQ(ask(port, "0,0\r\n"), served);  // answered: the drop is done
    EXPECT_EQ(status_field(p.pid, "Uid"), c.uid + " " + c.uid + " " + c.uid + " " + c.uid);
    EXPECT_EQ(status_field(p.pid, "Gid"), c.gid + " " + c.gid + " " + c.gid + " " + c.gid);
    EXPECT_EQ(groups_of(p.pid), c.groups);
  }
}

}  // namespace
