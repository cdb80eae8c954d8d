// SPDX-License-Identifier: BSD-2-Clause
// Test support shared by the suites: the sandbox guard, the syslog catcher,
// the inetd-style launcher, account fixtures and small file helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

// True inside testing/sandbox.  Tests that touch the fixed system paths call
// SANDBOX_REQUIRED() first: outside the sandbox they skip, or fail under CI.
bool in_sandbox();
#define SANDBOX_REQUIRED()                                                   \
  do {                                                                       \
    if (!::testing_support::in_sandbox()) {                                  \
      if (std::getenv("CI")) FAIL() << "not in the sandbox, and CI is set";  \
      GTEST_SKIP() << "needs the sandbox (run through testing/sandbox)";     \
    }                                                                        \
  } while (0)

// One message received on /dev/log.
struct SyslogLine {
  int priority = -1;  // facility | level, as sent
  std::string ident;  // the tag before "[pid]:" or ":"
  pid_t pid = 0;      // 0 when the line carries none
  std::string message;
  std::string raw;
};

// Binds /dev/log (a Unix datagram socket) for as long as it lives and keeps
// every line received.
class SyslogCatcher {
public:
  explicit SyslogCatcher(std::string path = "/dev/log");
  ~SyslogCatcher();
  SyslogCatcher(const SyslogCatcher&) = delete;
  SyslogCatcher& operator=(const SyslogCatcher&) = delete;

  // Reads what has arrived so far, waiting up to `wait` for the first line.
  const std::vector<SyslogLine>& collect(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Waits until a line whose message contains `needle` arrives.
  std::optional<SyslogLine> wait_for(std::string_view needle,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool contains(std::string_view needle) { collect(); return find(needle).has_value(); }
  std::optional<SyslogLine> find(std::string_view needle) const;
  const std::vector<SyslogLine>& lines() const { return lines_; }
  void clear() { collect(); lines_.clear(); }

private:
  std::string path_;
  int fd_ = -1;
  std::vector<SyslogLine> lines_;
};

SyslogLine parse_syslog(std::string_view raw);

// A program started as the super-server starts a "nowait" service: its
// standard input, output and error are one accepted TCP connection on
// loopback.  `fd` is the client's end.
struct Launched {
  int fd = -1;
  pid_t pid = -1;
  Launched() = default;
  Launched(Launched&& o) noexcept : fd(o.fd), pid(o.pid) { o.fd = -1; o.pid = -1; }
  Launched& operator=(Launched&& o) noexcept;
  ~Launched();

  // Sends text to the program.
  void send(std::string_view text) const;
  // Reads one line (up to and including "\n"); empty at end of input or after `limit`.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads everything until the program closes the connection.
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Closes the client's sending side (the program sees end of input).
  void shutdown_write() const;
  // Waits for the program; returns its wait status.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::string pending;  // bytes read past the last line
};
Launched launch_inetd_style(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extra_env = {});

// Exit code of a wait status, or 128 + signal for a killed process.
int exit_code(int status);

// Account fixtures in the sandbox's /etc.
std::string make_hash(std::string_view password, std::string_view prefix = "$y$");
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string passwd_field = "x";                    // second field of /etc/passwd
  std::optional<std::string> shadow_field;           // second field of /etc/shadow, if any
  std::string home;                                  // default /home/NAME (created)
  std::string shell = "/bin/sh";
};
void add_account(const Account& account);
void add_group(std::string_view name, gid_t gid, std::string_view members = "");

// Files.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Runs a shell command; returns its wait status and stdout.
struct CommandResult { int status = -1; std::string out; };
CommandResult run_command(const std::string& command);

// Waits until the thread of this process whose id the thread stores in
// `tid` (gettid(), 0 until it has started) sleeps in the kernel, blocked on a
// lock, a condition, a read...; false when it has ended or still runs after
// `limit`.  Tests use it to see that a thread waits, in place of a pause
// that may be too short on a busy machine.
bool wait_asleep(const std::atomic<pid_t>& tid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Makes the kernel answer system call `call` with `error` whenever its
// first argument is `first_arg`, for this process and what it executes
// (seccomp).  For a fault the real system gives only rarely: a close cut
// short by a signal, a host without IPv6.  False when the filter was refused.
bool fail_syscall(long call, unsigned long first_arg, int error);
// The same for every call of `call`, whatever its arguments.  Error 0 makes
// it return 0: a copy or a read that ends at once.
bool fail_syscall_always(long call, int error);

// Polls `done` every millisecond until it holds or `limit` has passed: its
// last answer.  For a state that can only be watched, not waited on.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits until process pid is blocked in the system call numbered `call`
// (from /proc/PID/syscall); false when it ended first or after `limit`.
bool wait_in_syscall(pid_t pid, long call, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits for child pid for at most `limit`: its wait status, or nothing (the
// child is then killed and reaped).
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Directory of the build's binaries, from the environment CTest sets (BUILD_DIR).
std::string build_path(std::string_view relative);
std::string source_path(std::string_view relative);
// A new, empty directory for one test's files under the build tree, never
// the host's /tmp: suites outside the sandbox write only there.  Empty when
// it could not be made.
[[nodiscard]] std::string scratch_dir(std::string_view name);

}  // namespace testing_support
