// SPDX-License-Identifier: BSD-2-Clause
// What the administrator who starts the server sees: a start that fails
// fails in their shell and leaves no pid file, -T shows the settings and
// the errors, and an account that cannot be had is refused.
#include <sys/stat.h>
#include <syslog.h>

#include "ident_fixtures.hpp"

namespace {

using namespace ident_test;
using testing_support::SyslogCatcher;
using testing_support::file_exists;
using testing_support::write_file;

constexpr char served[] = "0 , 0 : ERROR : INVALID-PORT\r\n";

class StartupChecks : public ::testing::Test {
protected:
  void SetUp() override { SANDBOX_REQUIRED(); }
};

TEST_F(StartupChecks, TheShellReturnsOnlyOnceTheDaemonServes) {
  Finished f = run({"-p", "2150"});
  EXPECT_EQ(f.code, 0);
  // No wait for the port: the starter ended after the daemon was ready.
  EXPECT_EQ(ask(2150, "0,0\r\n"), served);
  const std::string pid = read_file("/etc/ownerd.pid");
  ASSERT_FALSE(pid.empty());
  ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

TEST_F(StartupChecks, AFailedStartEndsTheShellWithOneAndLeavesNoPidFile) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = address("0.0.0.0", 2151);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const std::string passwd = read_file("/etc/passwd");
  std::string without_nobody;
  for (size_t at = 0, end; at < passwd.size(); at = end + 1) {
    end = passwd.find('\n', at);
    if (end == std::string::npos) end = passwd.size();
    if (passwd.compare(at, 7, "nobody:") != 0) without_nobody += passwd.substr(at, end - at) + "\n";
  }
  struct Case {
    std::vector<std::string> args;
    std::string conf;  // /etc/ownerd.conf
    bool no_nobody;
    std::string logged;
  };
  const std::string me = ownerd();
  const std::vector<Case> cases = {
      {{"-p", "2151"}, "", false, "bind(port=2151) failed: Address already in use"},
      {{"-p", "2152"}, "server:user = ghost\n", false, "user \"ghost\" does not exist: not starting"},
      {{"-p", "2153"}, "", true, "user \"nobody\" does not exist: not starting as root"},
      // Fails after the drop, when the daemon may no longer remove the file.
      {{"/usr/bin/prlimit", "--nproc=1", me, "-p", "2154", "-u", "4799"}, "", false,
       "pthread_create(timeout_thread) failed: Resource temporarily unavailable"},
      // Capabilities kept across setuid: root is one call away.
      {{"/usr/bin/setpriv", "--securebits", "+no_setuid_fixup", me, "-p", "2155", "-u", "4799"}, "", false,
       "setuid(4799) left a way back to root: not starting"},
  };
  // Only the file: the C library's systemd module makes up a nobody of its own.
  write_file("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    write_file("/etc/ownerd.conf", c.conf);
    write_file("/etc/passwd", c.no_nobody ? without_nobody : passwd);
    SyslogCatcher log;
    Finished f = run(c.args);
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err, "");
    auto line = log.wait_for(c.logged);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->priority, LOG_DAEMON | LOG_ERR);
    EXPECT_FALSE(file_exists("/etc/ownerd.pid"));
  }
  write_file("/etc/passwd", passwd);
  ::close(holder);
}

// The effective settings read back as a file give the same settings.
TEST_F(StartupChecks, CheckModePrintsTheEffectiveSettingsAsAFile) {
  write_file("/etc/ownerd.conf",
             "server:port = 2160\nprotocol:multiquery = yes\nserver:pid-file = none\n"
             "result:opsys = 'say \"hi\"'\nsyslog:facility = local4\n");
  Finished f = run({"-T", "-n", "-t", "30"});
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.err, "");
  for (const char* line : {"syslog:facility = local4\n", "server:port = 2160\n", "protocol:multiquery = yes\n",
                           "server:pid-file = none\n", "result:uid-only = yes\n", "protocol:timeout = 30\n",
                           "server:user = nobody\n", "server:group = nogroup\n", "result:charset = \"\"\n",
                           "result:opsys = 'say \"hi\"'\n", "result:syslog-level = none\n"})
    EXPECT_NE(f.out.find(line), std::string::npos) << line << f.out;
  EXPECT_FALSE(file_exists("/etc/ownerd.pid"));

  write_file("/etc/printed.conf", f.out);
  ASSERT_EQ(::unlink("/etc/ownerd.conf"), 0);
  Finished again = run({"-T", "-C", "/etc/printed.conf"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, f.out);
}

TEST_F(StartupChecks, ConfigurationErrorsReachTheTerminalWithMinusTOrMinusD) {
  write_file("/etc/ownerd.conf", "server:port = 2161\nbogus = 1\nserver:user = ghost\n");
  const std::string errors =
      "ownerd: /etc/ownerd.conf: 2: unknown option: bogus\n"
      "ownerd: /etc/ownerd.conf: 3: invalid user: ghost\n";
  Finished checked = run({"-T"});
  EXPECT_EQ(checked.code, 1);
  EXPECT_EQ(checked.err, errors);
  EXPECT_NE(checked.out.find("server:port = 2161\n"), std::string::npos) << checked.out;

  Finished debug = run({"-d", "-K", "0"});
  EXPECT_EQ(debug.code, 1);
  EXPECT_NE(debug.err.find(errors), std::string::npos) << debug.err;
  // Without either, standard error (not a terminal here) stays as it was.
  Finished plain = run({"-K", "0"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err, "");
}

TEST_F(StartupChecks, PidFileNoneWritesNone) {
  write_file("/etc/ownerd.conf", "server:pid-file = none\n");
  Process p;
  start(p, {"-I", "-p", "2162"});
  ASSERT_TRUE(wait_listening(2162));
  EXPECT_EQ(ask(2162, "0,0\r\n"), served);
  EXPECT_FALSE(file_exists("/proc/" + std::to_string(p.pid) + "/cwd/none"));
  EXPECT_FALSE(file_exists("/etc/ownerd.pid"));
}

}  // namespace
