// SPDX-License-Identifier: BSD-2-Clause
// The client side shared by the pop3-server benchmarks: the account, the
// spool generator, loopback connections, our server started on one of them,
// and a reader that counts reply ends.  No TLS here, so that a benchmark
// without OpenSSL can use it; a TLS client passes its own read function.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pop3_client {

using clock_type = std::chrono::steady_clock;

constexpr const char* USER = "bench";
constexpr const char* PASSWORD = "bench-pw";
inline const std::string SPOOL = std::string("/var/spool/mail/") + USER;

[[noreturn]] inline void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

inline double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Messages of a few header lines and 72-character body lines.
inline std::string generate(long messages, std::size_t bytes) {
  std::string spool;
  spool.reserve(bytes + 4096);
  std::size_t per = bytes / static_cast<std::size_t>(messages);
  std::string line(71, 'b');
  line += '\n';
  for (long i = 0; i < messages; ++i) {
    std::size_t start = spool.size();
    std::string n = std::to_string(i);
    spool.append("From sender").append(n).append("@example.org Mon Dec 21 09:00:00 2026\n");
    spool.append("From: sender").append(n).append("@example.org\nSubject: message ").append(n).append("\n\n");
    while (spool.size() - start < per) spool += line;
  }
  return spool;
}

// A loopback connection: the accepted end for the server, the other for us.
inline std::pair<int, int> tcp_pair() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listener, 1) != 0)
    die("listen");
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) die("accept");
  ::close(listener);
  return {server, client};
}

// A connection to a server listening on a loopback port; `what` names it
// should the connection fail.
inline int connect_port(int port, const char* what) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die(what);
  return fd;
}

// Our server on the accepted end `fd` as its standard input, output and
// error, as the super-server starts it; `fd` is closed here.  posix_spawn,
// as the benchmark's own memory would make a fork costly.
inline pid_t spawn_server(const std::string& server, int fd, const std::vector<std::string>& args = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, fd, i);
  std::vector<char*> argv{const_cast<char*>("pop3-server")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, server.c_str(), &actions, nullptr, argv.data(), environ) != 0) die("posix_spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  return pid;
}

inline void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) die("send");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string numbered(const char* verb, long from, long to) {
  std::string s;
  for (long i = from; i <= to; ++i) s.append(verb).append(" ").append(std::to_string(i)).append("\r\n");
  return s;
}

// Reads the server's output and counts reply ends as they arrive.
class reader {
public:
  // Reads as read(2) does: into the buffer, at most its size.
  using source = std::function<ssize_t(char*, std::size_t)>;

  // From `fd` with read(2), or through `from` where given (a TLS client).
  explicit reader(int fd, source from = {}) : fd_(fd), from_(std::move(from)), buf_(1 << 20) {}

  // Reads until `count` more occurrences of `mark` have been seen.
  void until(std::string_view mark, long count) {
    for (;;) {
      std::size_t at = 0;
      for (std::size_t found; count > 0 && (found = tail_.find(mark, at)) != std::string::npos; --count)
        at = found + mark.size();
      if (count == 0) {
        tail_.erase(0, at);
        return;
      }
      // Keep only what a mark split across two reads needs.
      std::size_t carry = std::min(tail_.size() - at, mark.size() - 1);
      tail_.erase(0, tail_.size() - carry);
      fill();
    }
  }
  // The first reply line, for a check that it is positive.
  std::string line() {
    for (;;) {
      std::size_t nl = tail_.find("\r\n");
      if (nl != std::string::npos) {
        std::string l = tail_.substr(0, nl);
        tail_.erase(0, nl + 2);
        return l;
      }
      fill();
    }
  }
  void until_end() {
    while (next() > 0) {
    }
  }

private:
  ssize_t next() { return from_ ? from_(buf_.data(), buf_.size()) : ::read(fd_, buf_.data(), buf_.size()); }
  void fill() {
    ssize_t n = next();
    if (n <= 0) die("server output ended early");
    tail_.append(buf_.data(), static_cast<std::size_t>(n));
  }
  int fd_;
  source from_;
  std::vector<char> buf_;
  std::string tail_;
};

struct workload {
  const char* name;
  std::function<std::string(long)> commands;  // after the login, before QUIT
  std::function<void(reader&, long)> await;   // reads their replies
};

}  // namespace pop3_client
