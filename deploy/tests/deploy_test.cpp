// SPDX-License-Identifier: BSD-2-Clause
// The installed tree, the manual pages and the sample configuration, used as
// an administrator would use them.
#include "support.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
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
                        "share/doc/mailhost-components/LICENSE",
                        "lib/systemd/system/pop3-server.socket", "lib/systemd/system/pop3s.socket",
                        "lib/systemd/system/pop3s@.service", "lib/systemd/system/ownerd.service",
                        "share/doc/mailhost-components/examples/pam.d/pop3",
                        "share/doc/mailhost-components/examples/fail2ban/filter.d/pop3-server.conf",
                        "share/doc/mailhost-components/examples/fail2ban/jail.d/pop3-server.conf"})
    EXPECT_TRUE(file_exists(std::string("/tmp/root/") + p)) << p;
}

// The work files' parent, at its fixed path (under DESTDIR when one is given).
TEST_F(Deploy, InstallMakesTheWorkDirectoryRootsAndClosed) {
  for (const std::string destdir : {"", "/tmp/stage"}) {
    SCOPED_TRACE(destdir.empty() ? "no DESTDIR" : destdir);
    ASSERT_EQ(exit_code(run_command("rm -rf /var/spool/pop").status), 0);
    auto r = run_command("DESTDIR=" + destdir + " cmake --install " + build_path("") + " --prefix /tmp/root 2>&1");
    ASSERT_EQ(exit_code(r.status), 0) << r.out;
    struct stat st {};
    ASSERT_EQ(::stat((destdir + "/var/spool/pop").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
  }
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

// ExecStart= of a unit as the build wrote it, with the installed path
// replaced by the build's.  A leading "@" names argv[0] in the next word,
// which is the program's own name here.
std::string exec_start(const std::string& unit) {
  std::ifstream in(build_path("deploy/systemd/") + unit);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    line.erase(0, 10);
    if (line.rfind('@', 0) == 0) {
      const auto path_end = line.find(' ');
      const auto name_end = line.find(' ', path_end + 1);
      line = line.substr(1, path_end - 1) + (name_end == std::string::npos ? "" : line.substr(name_end));
    }
    for (const char* program : {"pop3-server", "ownerd"}) {
      const std::string installed = std::string("/usr/local/sbin/") + program;
      if (auto at = line.find(installed); at != std::string::npos)
        line.replace(at, installed.size(), build_path(std::string(program) + "/" + program));
    }
    return line;
  }
  return {};
}

// The value of a unit's ListenStream=, as the unit says it.
std::string listen_stream(const std::string& unit) {
  std::ifstream in(build_path("deploy/systemd/") + unit);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("ListenStream=", 0) == 0) return line.substr(13);
  return {};
}

// Both loopback addresses: what is tested must answer over IPv4 and IPv6.
constexpr const char* loopbacks[] = {"127.0.0.1", "::1"};

struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
Endpoint endpoint(const char* ip, uint16_t port) {
  Endpoint e;
  if (std::strchr(ip, ':')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
    e.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    e.length = sizeof *a;
  }
  return e;
}

uint16_t port_of(int fd) {
  sockaddr_in6 a{};  // the port lies at the same place in either family
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

int connect_to(int port, const char* ip = "127.0.0.1") {
  const Endpoint a = endpoint(ip, static_cast<uint16_t>(port));
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, a.sa(), a.length) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// A connection of the test's own (root's) over `ip`, named by its two ports.
struct RootConnection {
  int listener = -1, client = -1;
  std::string ports;
  explicit RootConnection(const char* ip) {
    const Endpoint a = endpoint(ip, 0);
    listener = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, a.sa(), a.length) < 0 || ::listen(listener, 1) < 0) return;
    const Endpoint to = endpoint(ip, port_of(listener));
    client = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, to.sa(), to.length) < 0) return;
    ports = std::to_string(port_of(client)) + " , " + std::to_string(port_of(listener));
  }
  ~RootConnection() {
    ::close(client);
    ::close(listener);
  }
};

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

// A program started through the shell, ended with its children when the
// test is done.
struct Started {
  pid_t pid = -1;
  explicit Started(const std::string& command) {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", ("exec " + command + " >/dev/null 2>&1").c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Started() {
    // A "wait"-style server that inetd started would outlive it.
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid_text, name, state;
      pid_t parent = 0;
      if (stat >> pid_text >> name >> state >> parent && parent == pid) children.push_back(std::stoi(pid_text));
    }
    for (pid_t child : children) ::kill(child, SIGKILL);
    // The next server binds the same port: a killed child must have closed
    // its copy of the listening socket.  Its threads share the descriptors,
    // and the first of them to die leaves a zombie while the others still
    // hold them: it is done once it is gone, or a zombie with no thread left.
    for (pid_t child : children) {
      const std::string dir = "/proc/" + std::to_string(child);
      EXPECT_TRUE(wait_until([&] {
        std::ifstream stat(dir + "/stat");
        std::string pid_text, name, state;
        if (!(stat >> pid_text >> name >> state)) return true;
        if (state != "Z") return false;
        std::error_code error;
        auto threads = std::distance(std::filesystem::directory_iterator(dir + "/task", error),
                                     std::filesystem::directory_iterator());
        return error || threads <= 1;
      })) << "child " << child << " outlived SIGKILL";
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

struct Activator : Started {
  explicit Activator(const std::string& args) : Started("systemd-socket-activate " + args) {}
};

// pop3-server.socket (Accept=yes) with pop3-server@.service: one process per
// connection on its standard descriptors.
// Its ListenStream= makes a dual-stack socket: the log names each client by
// its own address, an IPv4 one as its dotted quad.
TEST_F(Deploy, Pop3SocketUnitServesEachConnection) {
  std::string cmd = exec_start("pop3-server@.service");
  ASSERT_FALSE(cmd.empty());
  Activator starter("-l " + listen_stream("pop3-server.socket") + " --accept --inetd " + cmd);
  SyslogCatcher log;
  for (const char* ip : loopbacks) {
    SCOPED_TRACE(ip);
    int fd = connect_to(110, ip);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(talk(fd, "").rfind("+OK ", 0), 0u);
    EXPECT_EQ(talk(fd, "APOP nosuch 0123456789abcdef0123456789abcdef\r\n").rfind("-ERR ", 0), 0u);
    std::string bye = talk(fd, "QUIT\r\n");
    EXPECT_NE(bye.find("POP3 Server (Version 1.006d) shutdown.\r\n"), std::string::npos) << bye;
    ::close(fd);
    EXPECT_TRUE(log.wait_for(std::string("Invalid user or password for \"nosuch\" from ") + ip));
  }
}

// Asks port 113 over both families about a connection of each, twice.
void ask_both_families() {
  for (const char* ip : loopbacks) {
    SCOPED_TRACE(ip);
    RootConnection c(ip);
    ASSERT_FALSE(c.ports.empty());
    for (int round = 0; round < 2; ++round) {
      int fd = connect_to(113, ip);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(talk(fd, c.ports + "\r\n"), c.ports + " : USERID : UNIX :root\r\n");
      ::close(fd);
    }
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
// connection, on the dual-stack socket their ListenStream= makes.
TEST_F(Deploy, OwnerdSocketUnitsAnswerQueries) {
  struct Style {
    const char* socket;
    const char* service;
    const char* activator;
  } styles[] = {{"ownerd.socket", "ownerd.service", "--inetd"},
                {"ownerd-nowait.socket", "ownerd-nowait@.service", "--accept --inetd"}};
  for (const Style& style : styles) {
    SCOPED_TRACE(style.service);
    std::string cmd = exec_start(style.service);
    ASSERT_FALSE(cmd.empty());
    Activator starter("-l " + listen_stream(style.socket) + " " + style.activator + " " + cmd);
    ask_both_families();
  }
}

// The ownerd lines of the sample inetd.conf, the commented ones too, each
// run by Debian's inetd as written, with the installed path replaced by
// the build's.
TEST_F(Deploy, OwnerdInetdLinesAnswerQueries) {
  std::ifstream in(source_path("deploy/inetd.conf"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.find("/usr/local/sbin/ownerd") == std::string::npos) continue;
    line.erase(0, line.find_first_not_of('#'));
    const std::string installed = "/usr/local/sbin/ownerd";
    line.replace(line.find(installed), installed.size(), build_path("ownerd/ownerd"));
    lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 2u);
  SyslogCatcher log;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    write_file("/etc/inetd-ownerd.conf", line + "\n");
    Started inetd("/usr/sbin/inetd -i /etc/inetd-ownerd.conf");
    ask_both_families();
  }
  if (HasFailure()) {
    log.collect(std::chrono::milliseconds(300));
    for (const auto& l : log.lines()) std::fprintf(stderr, "syslog: %s\n", l.raw.c_str());
  }
}

}  // namespace
