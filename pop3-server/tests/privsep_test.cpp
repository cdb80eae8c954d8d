// SPDX-License-Identifier: BSD-2-Clause
// The pre-login process and its monitor: what the process that reads the
// client before a login can do (as /proc shows it), what the user's session
// holds afterwards, and what the monitor makes of requests it did not expect.
#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "monitor_wire.hpp"
#include "pop3_fixtures.hpp"
#include "seccomp_filter.hpp"

using namespace testing_support;
using namespace pop3_fixtures;

namespace {

const std::string CERT = "/tmp/privsep-cert.pem";
const std::string KEY = "/tmp/privsep-key.pem";
// The tests write no spool for alice, so a login that works reports 0 messages.
const std::string READY = "+OK 0 messages ready for alice in /var/spool/mail/alice\r\n";

// Returns one value from /proc/PID/status. A field that is absent gives the same "" as a field
// with no value.
std::string status_field(pid_t pid, const std::string& field) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) {
      // The value starts after the colon and one tab: for "Uid" that is index 5. The kernel ends
      // the Groups list with a space, which is trimmed below so that a process with no groups
      // gives "".
      std::string value = line.substr(field.size() + 2);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      return value;
    }
  return "";
}

// The path names the process's main thread, and the kernel lists there only the children that
// thread started.
std::vector<pid_t> children(pid_t pid) {
  std::istringstream list(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> out;
  for (pid_t child; list >> child;) out.push_back(child);
  return out;
}

// The descriptors of process pid that are sockets, duplicated into this one.
std::vector<int> sockets_of(pid_t pid) {
  // The caller owns the copies and must close them. A process that cannot be opened gives an empty
  // list, so callers have to check for that themselves.
  std::vector<int> out;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return out;
  // Only descriptors 0 to 63 are looked at.
  for (int fd = 0; fd < 64; ++fd) {
    // readlink() adds no terminator; the zeroed buffer and the size less one supply it.
    char link[64] = {};
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (::readlink(path.c_str(), link, sizeof link - 1) <= 0 || std::strncmp(link, "socket:", 7) != 0) continue;
    // The copy refers to the same open socket as the original, so what is sent on it looks to the
    // peer as if process pid had sent it. It also keeps the socket open after that process has
    // closed its own.
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (copy >= 0) out.push_back(copy);
  }
  ::close(pidfd);
  return out;
}

// Tells a local socket pair from a network connection; -1, which matches no family, when fd has no
// socket name to ask for.
int socket_family(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 ? addr.ss_family : -1;
}

// Everything root had is gone from process pid: the account, the groups,
// the capabilities, the root directory, new privileges, tracing and core
// dumps; and the system-call filter where this build installs one.
void expect_confined(pid_t pid) {
  // A failed ASSERT in this helper leaves the helper only; the calling test goes on.
  const passwd* pw = ::getpwnam("pop3-login");
  ASSERT_NE(pw, nullptr);
  const std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
  // The four numbers are the real, effective, saved and file system ids. All must have changed: a
  // saved id still 0 would let the process become root again.
  EXPECT_EQ(status_field(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(status_field(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(status_field(pid, "Groups"), "");
  // The bounding set counts too, since it limits what a later execve could gain.
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
    EXPECT_EQ(status_field(pid, set), "0000000000000000") << set;
  EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
  // The kernel shows 2 for a process under a seccomp filter and 0 for one without seccomp.
  EXPECT_EQ(status_field(pid, "Seccomp"), prelogin_filter_built() ? "2" : "0");
  const std::string proc = "/proc/" + std::to_string(pid);
  char root[256] = {};
  ASSERT_GT(::readlink((proc + "/root").c_str(), root, sizeof root - 1), 0);
  EXPECT_STREQ(root, "/run/pop3-server");
  // A path through /proc/PID/root is looked up from that process's own root, so this asks what the
  // process itself could reach.
  EXPECT_NE(::access((proc + "/root/etc/shadow").c_str(), F_OK), 0) << "the shadow file is in its reach";
  struct stat st {};
  // The kernel gives the /proc entries of a dumpable process to its effective user, so an owner of
  // 0 here, with the uid checked above, shows the process is not dumpable.
  ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "not dumpable: its /proc entries stay root's";
}

// Returns -1 when there is no child. Callers must check for that before they signal the result,
// because kill() takes -1 to mean every process it may signal.
pid_t only_child(pid_t pid) {
  const std::vector<pid_t> list = children(pid);
  EXPECT_EQ(list.size(), 1u);
  return list.empty() ? -1 : list[0];
}

void make_key_pair() {
  const auto made = run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                "-subj /CN=localhost -keyout " + KEY + " -out " + CERT + " 2>&1");
  ASSERT_EQ(exit_code(made.status), 0) << made.out;
  ASSERT_EQ(::chmod(KEY.c_str(), 0600), 0);
}

class Privsep : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    // The password hashed below, "secret", is the one the tests log in with.
    add_group("alice", 2001);
    add_account({.name = "alice", .uid = 2001, .gid = 2001, .passwd_field = "x",
                 .shadow_field = make_hash("secret"), .home = "", .shell = "/bin/sh"});
  }
};

}  // namespace

TEST_F(Privsep, PreLoginProcessIsConfinedAndTheSessionIsTheUsersAlone) {
  Launched s = start_server();
  s.read_line();
  EXPECT_EQ(status_field(s.pid, "Uid"), "0\t0\t0\t0") << "the monitor";
  const pid_t prelogin = only_child(s.pid);
  ASSERT_GT(prelogin, 0);
  expect_confined(prelogin);
  command(s, "USER alice");
  EXPECT_EQ(command(s, "PASS secret"), READY);
  // The launched pid is the root monitor before the login and the user's own session after it, so
  // the same pid is checked for uid 0 above and 2001 below.
  EXPECT_TRUE(children(s.pid).empty()) << "without TLS the pre-login process is gone after the login";
  EXPECT_EQ(status_field(s.pid, "Uid"), "2001\t2001\t2001\t2001");
  EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);
  EXPECT_EQ(exit_code(s.wait()), 0);
}

// With TLS the pre-login process keeps the connection and the key after the
// login and relays; the user's session holds no descriptor of the
// connection.
TEST_F(Privsep, UnderTlsTheSessionNeverHoldsTheConnection) {
  make_key_pair();
  // With -s the handshake comes before the greeting, so nothing is read from s directly here.
  Launched s = start_server({"-s", "-c", CERT, "-k", KEY});
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s.fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  // Sends a line and reads one reply line, a byte at a time so that nothing after the newline is
  // consumed. An empty line sends nothing, which is how the greeting is read; a closed connection
  // gives what had arrived.
  auto exchange = [&](const std::string& line) {
    if (!line.empty()) SSL_write(ssl, line.data(), static_cast<int>(line.size()));
    std::string reply;
    char ch;
    while (SSL_read(ssl, &ch, 1) == 1) {
      reply += ch;
      if (ch == '\n') break;
    }
    return reply;
  };
  EXPECT_EQ(exchange("").rfind("+OK sandbox POP3 Server", 0), 0u);
  const pid_t prelogin = only_child(s.pid);
  ASSERT_GT(prelogin, 0);
  expect_confined(prelogin);
  exchange("USER alice\r\n");
  EXPECT_EQ(exchange("PASS secret\r\n"), READY);
  // The pid must be the one from before the login: the process is kept, not replaced, and is still
  // confined.
  EXPECT_EQ(only_child(s.pid), prelogin) << "the relay";
  expect_confined(prelogin);
  const std::vector<int> held = sockets_of(s.pid);
  // Without this check an empty list, which sockets_of() also gives on failure, would let the loop
  // below pass with nothing tested.
  EXPECT_FALSE(held.empty());
  for (int fd : held) {
    EXPECT_EQ(socket_family(fd), AF_UNIX) << "the session holds the client's connection";
    ::close(fd);
  }
  EXPECT_EQ(exchange("QUIT\r\n"), SHUTDOWN);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  EXPECT_EQ(exit_code(s.wait()), 0);
}

// The monitor takes nothing but one well-formed request at a time: anything
// else ends the session, with no login.
TEST_F(Privsep, ForgedOrOversizedRequestsEndTheSession) {
  // Gives the raw bytes of a request that make_request() accepts, so each case below can spoil one
  // thing and leave the rest valid.
  auto request = [](request_kind kind, const char* name, const char* secret) {
    monitor_request r{};
    EXPECT_TRUE(make_request(r, kind, kind == REQ_PASS ? REQ_RENICE : 0, name, secret));
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
  };
  const std::string good = request(REQ_PASS, "alice", "secret");
  struct Case { const char* what; std::string bytes; };
  std::vector<Case> cases = {
      {"oversized", good + std::string(100, 'x')},
      {"short", good.substr(0, 10)},
      {"unknown kind", std::string(1, '\x09') + good.substr(1)},
      {"handover before any login", request(REQ_HANDOVER, nullptr, "")},
  };
  std::string padded = good;
  // "alice" takes offsets 0 to 4 of the field, so offset 10 lies beyond it while the request keeps
  // its right size.
  padded[offsetof(monitor_request, name) + 10] = 'x';  // past the name's length
  cases.push_back({"bytes after the name", padded});
  std::string long_name = good;
  // Written into the string's own buffer: the size stays right and only the stated length is
  // wrong.
  reinterpret_cast<monitor_request*>(long_name.data())->name_length = 300;
  cases.push_back({"name length past the field", long_name});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new catcher for each case, made before its server starts, so a line logged for an earlier
    // case cannot satisfy this one.
    SyslogCatcher syslog;
    Launched s = start_server();
    const pid_t server = s.pid;
    s.read_line();
    const pid_t prelogin = only_child(server);
    ASSERT_GT(prelogin, 0);
    int control = -1;
    // The control channel is the SOCK_SEQPACKET socket. The other copies are closed at once: a
    // copy of the client's connection held here would keep read_all() from seeing its end.
    for (int fd : sockets_of(prelogin)) {
      int type = 0;
      socklen_t length = sizeof type;
      if (control < 0 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET)
        control = fd;
      else
        ::close(fd);
    }
    ASSERT_GE(control, 0);
    // A SOCK_SEQPACKET socket keeps message boundaries, so one send() arrives as one request,
    // whether short or oversized.
    ASSERT_EQ(::send(control, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    ::close(control);
    EXPECT_EQ(s.read_all(), "-ERR POP3 Server Abnormal Shutdown: Complete confusion!\r\n");
    EXPECT_EQ(exit_code(s.wait()), 51);
    const auto line = syslog.wait_for("Malformed request from the pre-login process for 127.0.0.1; session ended");
    ASSERT_TRUE(line);
    // The line must come from the monitor, not from the pre-login process the request seemed to
    // come from.
    EXPECT_EQ(line->pid, server);
    EXPECT_FALSE(syslog.contains("Servicing"));
  }
}

// A pre-login process killed (as the system-call filter kills) ends the
// session through the fault's reply and status.
TEST_F(Privsep, KilledPreLoginProcessEndsAsAFault) {
  Launched s = start_server();
  s.read_line();
  const pid_t prelogin = only_child(s.pid);
  ASSERT_GT(prelogin, 0);
  ASSERT_EQ(::kill(prelogin, SIGKILL), 0);
  EXPECT_EQ(s.read_all(), "-ERR POP3 Server Abnormal Shutdown: Fatal program error!\r\n");
  // A killed process gives 56, where a malformed request gives 51.
  EXPECT_EQ(exit_code(s.wait()), 56);
}

// Once STLS's handshake has begun, the connection is TLS's: the monitor
// sends the fault's reply no more in the clear.
TEST_F(Privsep, KilledPreLoginProcessAfterStlsSendsNothingInTheClear) {
  make_key_pair();
  Launched s = start_server({"-c", CERT, "-k", KEY});
  s.read_line();
  EXPECT_EQ(command(s, "STLS"), "+OK Begin TLS negotiation\r\n");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, s.fd);
  // The handshake is completed before the kill, so the connection already belongs to TLS when the
  // fault occurs.
  ASSERT_EQ(SSL_connect(ssl), 1);
  const pid_t prelogin = only_child(s.pid);
  ASSERT_GT(prelogin, 0);
  ASSERT_EQ(::kill(prelogin, SIGKILL), 0);
  // Whatever arrives is TLS records the handshake left, never the reply.
  EXPECT_EQ(s.read_all().find("Abnormal Shutdown"), std::string::npos);
  // The status is the same as without TLS; only the reply is withheld.
  EXPECT_EQ(exit_code(s.wait()), 56);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST_F(Privsep, MissingAccountRefusesToStart) {
  SyslogCatcher syslog;
  Launched s = start_server({"-U", "no-such-account"});
  // The client gets not even a greeting; the reason goes to the log alone.
  EXPECT_EQ(s.read_all(), "");
  EXPECT_EQ(exit_code(s.wait()), 1);
  EXPECT_TRUE(syslog.wait_for("Pre-login account no-such-account does not exist; create it (see pop3-server(8))"));
}

// The filter itself, in a child of the test: what it refuses with an error,
// and what ends the process.
TEST(PreloginFilter, RefusesOpensAndKillsForTheRest) {
  // Without a filter in the build, installing it must still report success.
  if (!prelogin_filter_built()) {
    // Sanitizer builds: their run-time's calls cannot be listed.
    EXPECT_TRUE(install_prelogin_filter());
    return;
  }
  struct Case { const char* what; std::function<int()> call; int status; };
  // A call returns 7 when it did what its case names and 1 when not; 7 cannot be confused with the
  // 2 of a failed set-up. Where the filter should kill, the child dies of SIGSYS before it can
  // return, which exit_code() gives as 128 plus the signal. Signal 0 delivers nothing, so those
  // cases test only whether kill() may be called.
  const std::vector<Case> cases = {
      {"read and write", [] { return ::write(STDERR_FILENO, "", 0) == 0 ? 7 : 1; }, 7},
      {"open refused", [] { return ::open("/etc/passwd", O_RDONLY) < 0 && errno == EACCES ? 7 : 1; }, 7},
      {"socket refused", [] { return ::socket(AF_INET, SOCK_STREAM, 0) < 0 && errno == EACCES ? 7 : 1; }, 7},
      {"signal to itself", [] { return ::kill(::getpid(), 0) == 0 ? 7 : 1; }, 7},
      {"signal to another", [] { return ::kill(::getppid(), 0) == 0 ? 7 : 1; }, 128 + SIGSYS},
      {"fork", [] { return ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) >= 0 ? 7 : 1; }, 128 + SIGSYS},
      {"execve", [] { return ::execl("/bin/true", "true", nullptr) == 0 ? 7 : 1; }, 128 + SIGSYS},
      {"ptrace", [] { return ::syscall(SYS_ptrace, 0, 0, 0, 0) == 0 ? 7 : 1; }, 128 + SIGSYS},
      {"parent-death signal off", [] { return ::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0) == 0 ? 7 : 1; }, 7},
      {"any other prctl", [] { return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 ? 7 : 1; }, 128 + SIGSYS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A filter cannot be removed once installed, so each case gets its own child and the test
    // process stays unfiltered.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The kernel lets a process without CAP_SYS_ADMIN install a filter only after
      // no-new-privileges is set, hence the order. _exit() skips the exit handlers and buffered
      // output the child inherited from the test.
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !install_prelogin_filter()) ::_exit(2);
      ::_exit(c.call());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(exit_code(status), c.status);
  }
}
