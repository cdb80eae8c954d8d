// The installed tree, the manual pages and the sample configuration, used as
// an administrator would use them.
#include "support.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace testing_support;

class Deploy : public ::testing::Test {
protected:
  void SetUp() override { SANDBOX_REQUIRED(); }
};

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

TEST_F(Deploy, InstallPutsProgramsAndManualPagesWhereAnAdministratorLooks) {
  auto r = run_command("cmake --install " + build_path("") + " --prefix /tmp/root 2>&1");
  ASSERT_EQ(exit_code(r.status), 0) << r.out;
  for (const char* p : {"sbin/pop3-server", "sbin/ownerd", "bin/korvex-sim"})
    EXPECT_TRUE(executable(std::string("/tmp/root/") + p)) << p;
  for (const char* p : {"share/man/man8/pop3-server.8", "share/man/man8/ownerd.8",
                        "share/man/man5/ownerd.conf.5", "share/man/man1/korvex-sim.1",
                        "share/doc/mailhost-components/examples/ownerd.conf",
                        "share/doc/mailhost-components/examples/inetd.conf",
                        "share/doc/mailhost-components/examples/systemd/pop3-server.socket",
                        "share/doc/mailhost-components/examples/systemd/pop3s.socket",
                        "share/doc/mailhost-components/examples/systemd/pop3s@.service"})
    EXPECT_TRUE(file_exists(std::string("/tmp/root/") + p)) << p;
}

TEST_F(Deploy, ManualPagesFormatWithoutWarnings) {
  for (const char* page : {"pop3-server.8", "ownerd.8", "ownerd.conf.5", "korvex-sim.1"}) {
    auto r = run_command("MANWIDTH=80 man --warnings -l " + source_path("man/") + page + " 2>&1 >/dev/null");
    EXPECT_EQ(exit_code(r.status), 0) << page;
    EXPECT_EQ(r.out, "") << page;
  }
}

// The sample /etc/ownerd.conf holds every key at its default: reading it must
// reject nothing.
TEST_F(Deploy, SampleOwnerdConfigurationIsAcceptedLineByLine) {
  SyslogCatcher log;
  auto r = run_command(build_path("ownerd/ownerd") + " -C " + source_path("deploy/ownerd.conf") + " -h");
  EXPECT_EQ(exit_code(r.status), 0);
  log.collect(std::chrono::milliseconds(300));
  for (const auto& line : log.lines()) ADD_FAILURE() << line.message;
}

// ExecStart= of a unit, with the installed path replaced by the build's.
std::string exec_start(const std::string& unit) {
  std::ifstream in(source_path("deploy/systemd/") + unit);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    line.erase(0, 10);
    for (const char* program : {"pop3-server", "ownerd"}) {
      const std::string installed = std::string("/usr/local/sbin/") + program;
      if (auto at = line.find(installed); at != std::string::npos)
        line.replace(at, installed.size(), build_path(std::string(program) + "/" + program));
    }
    return line;
  }
  return {};
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return -1;
}

std::string talk(int fd, const std::string& text) {
  if (!text.empty()) {
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // A reply line, or what came before a close or ten silent seconds.
  std::string out;
  char buf[512];
  while (out.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Activator {
  pid_t pid = -1;
  explicit Activator(const std::string& args) {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", ("exec systemd-socket-activate " + args + " >/dev/null 2>&1").c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Activator() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// pop3-server.socket (Accept=yes) with pop3-server@.service: one process per
// connection on its standard descriptors.
TEST_F(Deploy, Pop3SocketUnitServesEachConnection) {
  std::string cmd = exec_start("pop3-server@.service");
  ASSERT_FALSE(cmd.empty());
  Activator starter("-l 127.0.0.1:110 --accept --inetd " + cmd);
  for (int round = 0; round < 2; ++round) {
    int fd = connect_to(110);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(talk(fd, "").rfind("+OK ", 0), 0u);
    std::string bye = talk(fd, "QUIT\r\n");
    EXPECT_NE(bye.find("POP3 Server (Version 1.006d) shutdown.\r\n"), std::string::npos) << bye;
    ::close(fd);
  }
}

// The pop3s units, and the pop3s line of the sample inetd.conf under
// openbsd-inetd, each with the certificate and key where they name them:
// implicit TLS on 995, one process per connection.
TEST_F(Deploy, Pop3sSocketUnitAndInetdLineServeTls) {
  auto made = run_command(
      "mkdir -p /etc/ssl/certs /etc/ssl/private && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
      " -nodes -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout /etc/ssl/private/pop3.key"
      " -out /etc/ssl/certs/pop3.pem 2>&1 && chmod 600 /etc/ssl/private/pop3.key");
  ASSERT_EQ(exit_code(made.status), 0) << made.out;
  const auto session = [] {
    return run_command("printf 'CAPA\\r\\nQUIT\\r\\n' | openssl s_client -quiet -verify_return_error"
                       " -CAfile /etc/ssl/certs/pop3.pem -connect 127.0.0.1:995 2>&1");
  };
  const auto served = [](const CommandResult& r) {
    return r.out.find("\r\nIMPLEMENTATION pop3-server-1.006d\r\n.\r\n") != std::string::npos &&
           r.out.find("POP3 Server (Version 1.006d) shutdown.\r\n") != std::string::npos;
  };
  {
    std::string cmd = exec_start("pop3s@.service");
    ASSERT_NE(cmd.find(" -s -c /etc/ssl/certs/pop3.pem -k /etc/ssl/private/pop3.key"), std::string::npos) << cmd;
    Activator starter("-l 127.0.0.1:995 --accept --inetd " + cmd);
    int fd = connect_to(995);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (int round = 0; round < 2; ++round) {
      const auto r = session();
      EXPECT_TRUE(served(r)) << r.out;
    }
  }
  std::ifstream in(source_path("deploy/inetd.conf"));
  std::string line;
  while (std::getline(in, line) && line.rfind("pop3s ", 0) != 0) {
  }
  ASSERT_EQ(line.rfind("pop3s ", 0), 0u) << "no pop3s line";
  const std::string installed = "/usr/local/sbin/pop3-server";
  line.replace(line.find(installed), installed.size(), build_path("pop3-server/pop3-server"));
  write_file("/tmp/inetd.conf", "127.0.0.1:" + line + "\n");
  ASSERT_EQ(run_command("/usr/sbin/inetd /tmp/inetd.conf").status, 0);
  int fd = connect_to(995);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto r = session();
  EXPECT_TRUE(served(r)) << r.out;
}

// ownerd.socket (Accept=no) with ownerd.service: one ownerd in the "wait"
// style on the listening socket; ownerd-nowait.socket (Accept=yes) with
// ownerd-nowait@.service: one per connection.  Both name the owner of a
// connection.
TEST_F(Deploy, OwnerdSocketUnitsAnswerQueries) {
  struct Style {
    const char* service;
    const char* activator;
  } styles[] = {{"ownerd.service", "--inetd"}, {"ownerd-nowait@.service", "--accept --inetd"}};
  for (const Style& style : styles) {
    SCOPED_TRACE(style.service);
    std::string cmd = exec_start(style.service);
    ASSERT_FALSE(cmd.empty());
    Activator starter(std::string("-l 127.0.0.1:113 ") + style.activator + " " + cmd);

    // A connection of the test's own (root's), named by its two ports.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in mine{};
    len = sizeof mine;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
    std::string ports = std::to_string(ntohs(mine.sin_port)) + " , " + std::to_string(ntohs(a.sin_port));

    for (int round = 0; round < 2; ++round) {
      int fd = connect_to(113);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(talk(fd, ports + "\r\n"), ports + " : USERID : UNIX :root\r\n");
      ::close(fd);
    }
    ::close(client);
    ::close(listener);
  }
}

}  // namespace
