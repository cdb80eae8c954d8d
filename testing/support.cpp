// SPDX-License-Identifier: BSD-2-Clause
#include "support.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <cstddef>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it. It throws, so a broken setup ends the test with the call's name and reason.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Positive when fd has something to report, 0 on timeout, negative on error. A hang-up counts as
// ready too, so callers learn of it from the recv that follows. An interrupted poll starts again
// with the full limit.
int poll_in(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// Needs both root and the variable; SANDBOX set to an empty value still counts.
bool in_sandbox() { return std::getenv("SANDBOX") != nullptr && ::geteuid() == 0; }

// ---- syslog ---------------------------------------------------------------

SyslogLine parse_syslog(std::string_view raw) {
  // Peels the text from the left, and each part is optional: one that is missing leaves its field
  // as it was. "<30>Dec 21 09:00:00 pop3[42]: hello" gives priority 30, ident "pop3", pid 42 and
  // message "hello"; raw keeps the datagram untouched.
  SyslogLine line;
  line.raw = std::string(raw);
  std::string_view s = raw;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.remove_suffix(1);
  if (s.size() > 2 && s[0] == '<') {
    auto close = s.find('>');
    if (close != std::string_view::npos) {
      line.priority = std::atoi(std::string(s.substr(1, close - 1)).c_str());
      s.remove_prefix(close + 1);
    }
  }
  // "Mmm dd hh:mm:ss " as glibc writes it.
  if (s.size() >= 16 && s[3] == ' ' && s[6] == ' ' && s[9] == ':' && s[12] == ':') s.remove_prefix(16);
  // The first ": " ends the tag. A text without one becomes the message whole.
  auto colon = s.find(": ");
  if (colon != std::string_view::npos) {
    std::string_view tag = s.substr(0, colon);
    auto bracket = tag.find('[');
    if (bracket != std::string_view::npos && tag.back() == ']') {
      // The substring still ends in "]", where atoi stops.
      line.pid = std::atoi(std::string(tag.substr(bracket + 1)).c_str());
      tag = tag.substr(0, bracket);
    }
    line.ident = std::string(tag);
    s.remove_prefix(colon + 2);
  }
  line.message = std::string(s);
  return line;
}

SyslogCatcher::SyslogCatcher(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  ::unlink(path_.c_str());
  // bind refuses a path that exists, hence the unlink before it. The chmod after it lets programs
  // running as another user log here as well.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind " + path_);
  ::chmod(path_.c_str(), 0666);
  // Asks for 4 MiB, so that a burst of datagrams can queue until the next collect; the kernel may
  // grant less.
  int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

SyslogCatcher::~SyslogCatcher() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

// Waits only for the first datagram, then takes whatever else is queued without waiting. Lines
// pile up over the catcher's life, and the returned reference shows later additions too.
const std::vector<SyslogLine>& SyslogCatcher::collect(std::chrono::milliseconds wait) {
  char buf[8192];
  bool first = true;
  for (;;) {
    if (poll_in(fd_, first ? wait : std::chrono::milliseconds(0)) <= 0) break;
    first = false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    lines_.push_back(parse_syslog(std::string_view(buf, static_cast<size_t>(n))));
  }
  return lines_;
}

// Searches only what collect has already taken in and returns a copy of the earliest match; it
// never reads the socket.
std::optional<SyslogLine> SyslogCatcher::find(std::string_view needle) const {
  for (const auto& l : lines_)
    if (l.message.find(needle) != std::string::npos) return l;
  return std::nullopt;
}

// A line collected earlier satisfies this at once, so a needle must tell the awaited line from
// older ones. Each round waits just for the time left, and lines that do not match are kept for
// later searches.
std::optional<SyslogLine> SyslogCatcher::wait_for(std::string_view needle, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    collect();
    if (auto l = find(needle)) return l;
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::nullopt;
    collect(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
  }
}

// ---- launcher -------------------------------------------------------------

Launched& Launched::operator=(Launched&& o) noexcept {
  if (this != &o) {
    this->~Launched();
    fd = o.fd; pid = o.pid; pending = std::move(o.pending);
    // The source gives up both handles, so its destructor neither closes the socket nor kills the
    // program that now belongs here.
    o.fd = -1; o.pid = -1;
  }
  return *this;
}

// Closes the connection, then reaps the program. waitpid gives 0 only while it still runs; it is
// then killed and waited for, so no test leaves a process or a zombie behind.
Launched::~Launched() {
  if (fd >= 0) ::close(fd);
  if (pid > 0) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
}

void Launched::send(std::string_view text) const {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program. A send may take only part of the text, so the loop goes on with the rest.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the program has gone; the test sees it in what it reads
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns one line with its "\n". One recv may bring several: after "+OK a\r\n+OK b\r\n" the first
// call returns "+OK a\r\n" and the second line stays in pending for the next call.
std::string Launched::read_line(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // On timeout the result is empty, but a half-received line stays in pending and a later call
    // can complete it.
    if (left.count() <= 0 || poll_in(fd, left) <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // At the end of the stream the unfinished last line is handed out once; after that the
      // result is empty.
      std::string rest;
      rest.swap(pending);
      return rest;
    }
    pending.append(buf, static_cast<size_t>(n));
  }
}

// Starts with what read_line left over and reads until the stream ends, fails or the limit passes.
// The result does not tell which of these happened.
std::string Launched::read_all(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string out;
  out.swap(pending);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll_in(fd, left) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Ends only the sending side: the program sees end of input, while its replies can still be read.
void Launched::shutdown_write() const { ::shutdown(fd, SHUT_WR); }

// Returns the raw wait status, which exit_code decodes. Once the program is reaped pid becomes -1,
// so neither a second call nor the destructor can signal a process that has since been given the
// same number; a second call returns -1.
int Launched::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = -1;
  while (pid > 0) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) { pid = -1; return status; }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = -1;
      ADD_FAILURE() << "program did not end in time; killed";
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

Launched launch_inetd_style(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  // The port stays 0, so the kernel picks a free one and getsockname reports it. Tests can
  // therefore run side by side without agreeing on ports.
  int lsock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lsock < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  socklen_t len = sizeof addr;
  ::getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (::listen(lsock, 1) < 0) die("listen");
  // The connection completes in the listen queue, so one thread can connect first and accept
  // afterwards.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("connect");
  int server = ::accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) die("accept");
  ::close(lsock);

  // The pointers refer to argv's own strings, which outlive the fork; execv needs the null at the
  // end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    for (int i = 0; i < 3; ++i) ::dup2(server, i);  // dup2 clears close-on-exec
    // Blocked and ignored signals survive exec. Both are reset, so that the program starts with
    // defaults whatever the test runner had set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) std::signal(s, SIG_DFL);
    // putenv keeps the pointer rather than a copy, which holds here because the strings live until
    // execv. A failed execv shows as exit code 127.
    for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(server);
  Launched l;
  // The parent keeps only the client end, so reading it reaches end of stream once the program has
  // let go of the other.
  l.fd = client;
  l.pid = pid;
  return l;
}

// Follows the shell's convention: a program killed by SIGKILL (9) gives 137. The -1 that
// Launched::wait returns without a program stays -1.
int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// ---- accounts -------------------------------------------------------------

std::string make_hash(std::string_view password, std::string_view prefix) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  std::string pfx(prefix);
  // Count 0 takes the method's default cost, and the null random bytes let the library draw its
  // own, so two hashes of one password differ.
  if (!crypt_gensalt_rn(pfx.c_str(), 0, nullptr, 0, salt, sizeof salt)) die("crypt_gensalt " + pfx);
  crypt_data data{};
  std::string pw(password);
  const char* h = crypt_r(pw.c_str(), salt, &data);
  // Failure may come back as a string starting with "*" instead of null. A good result points into
  // data, so it is copied into the returned string before data goes.
  if (!h || h[0] == '*') die("crypt");
  return h;
}

namespace {
void append_line(const std::string& path, const std::string& line, mode_t mode) {
  // The mode matters only when the file is created; an existing one keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) die("open " + path);
  std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("write " + path);
  ::close(fd);
}
}  // namespace

// Only appends, so adding the same name twice leaves two entries. Without a shadow_field no shadow
// line is written.
void add_account(const Account& a) {
  std::string home = a.home.empty() ? "/home/" + a.name : a.home;
  std::ostringstream pw;
  pw << a.name << ':' << a.passwd_field << ':' << a.uid << ':' << a.gid << "::" << home << ':' << a.shell;
  append_line("/etc/passwd", pw.str(), 0644);
  if (a.shadow_field) append_line("/etc/shadow", a.name + ":" + *a.shadow_field + ":19000:0:99999:7:::", 0640);
  // Only a home made here becomes the account's: one that exists already
  // belongs to someone else.
  if (home.rfind("/home/", 0) == 0 && ::mkdir(home.c_str(), 0755) == 0 && ::chown(home.c_str(), a.uid, a.gid) < 0)
    die("chown " + home);
}

void add_group(std::string_view name, gid_t gid, std::string_view members) {
  append_line("/etc/group", std::string(name) + ":x:" + std::to_string(gid) + ":" + std::string(members), 0644);
}

// ---- files and commands ---------------------------------------------------

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  // The mode given to open is cut by the umask and ignored for an existing file, so fchmod sets it
  // at the end: 0666 under umask 022 would otherwise become 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) die("open " + path);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) { if (errno == EINTR) continue; die("write " + path); }
    content.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// A file that cannot be opened reads as empty and does not throw; wait_asleep relies on this.
// Reading to the end also suits /proc files, whose reported size is 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Captures standard output only, and reads it to the end before pclose, so a talkative command
// cannot block on a full pipe. status is the raw wait status.
CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) die("popen");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// A tid of 0 means the thread has not yet published its id, so the wait goes on. Only threads of
// this process can be watched.
bool wait_asleep(const std::atomic<pid_t>& tid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pid_t id = tid.load(); id != 0) {
      // The state follows the command name, which may hold ") ".
      const std::string stat = read_file("/proc/self/task/" + std::to_string(id) + "/stat");
      // The thread has ended and can no longer fall asleep.
      if (stat.empty()) return false;
      // The last ")" ends the name: in "12 (a) b) S 1" the state is two characters after it.
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // One last look, in case the condition came true between the check and the clock reading. done
    // may thus run again after the limit.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool wait_in_syscall(pid_t pid, long call, std::chrono::milliseconds limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  bool gone = false;
  bool in = wait_until(
      [&] {
        // "running" while the process runs; nothing once it has ended.
        std::ifstream f(path);
        // The first field is the number of the call the process is blocked in. An unreadable file
        // sets gone, which ends the wait early and makes the result false.
        std::string first;
        if (!(f >> first)) gone = true;
        return gone || first == std::to_string(call);
      },
      limit);
  return in && !gone;
}

// The successful waitpid reaps the child, so its pid must not be waited for again. An empty result
// means it was killed at the limit.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::string build_path(std::string_view relative) {
  const char* dir = std::getenv("BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + std::string(relative);
}

std::string scratch_dir(std::string_view name) {
  const std::string parent = build_path("test-scratch");
  // Open to all: some tests look at their files as another user.
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return "";
  // mkdtemp replaces the X's inside path itself, so path then holds the real name. Failure gives
  // an empty string, which callers must check.
  std::string path = parent + "/" + std::string(name) + "-XXXXXX";
  return ::mkdtemp(path.data()) != nullptr ? path : "";
}

std::string source_path(std::string_view relative) {
  const char* dir = std::getenv("SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + std::string(relative);
}

// Makes the call fail with error when its first argument matches, without running it. The filter
// cannot be removed and passes to children and across exec, so install it in a process meant to
// end with the test.
bool fail_syscall(long call, unsigned long first_arg, int error) {
  // The jump counts skip instructions: another call number skips 3 and another argument skips 1,
  // both landing on ALLOW. The comparison covers 32 bits of the argument, enough for a descriptor.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(first_arg), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // The kernel accepts a filter from an unprivileged process only after no_new_privs is set, so
  // the order matters.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool fail_syscall_always(long call, int error) {
  // With no argument test, a different call number skips just the one ERRNO instruction to reach
  // ALLOW.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace testing_support
