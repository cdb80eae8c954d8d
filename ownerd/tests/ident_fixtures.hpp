// SPDX-License-Identifier: BSD-2-Clause
// What the end-to-end suites of the Ident server share: running the
// program as a shell would, asking it Ident questions over TCP, and TCP
// connections owned by a chosen uid for it to find.
#pragma once

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace ident_test {

using namespace std::chrono_literals;
using testing_support::build_path;
using testing_support::read_file;

inline std::string ownerd() { return build_path("ownerd/ownerd"); }

// One connection served inetd-style with the given options: the bytes sent,
// then everything received until the server closes; the server must exit 0.
inline std::string inetd_exchange(std::vector<std::string> args, const std::string& bytes, bool close_input = false) {
  args.insert(args.begin(), ownerd());
  auto l = testing_support::launch_inetd_style(args);
  l.send(bytes);
  if (close_input) l.shutdown_write();
  std::string got = l.read_all(std::chrono::seconds(10));
  EXPECT_EQ(testing_support::exit_code(l.wait()), 0);
  return got;
}

// A program started from a shell: stdin from /dev/null, stdout and stderr
// into files of the sandbox's /tmp.
struct Process {
  pid_t pid = -1;
  std::string out_path, err_path;
  int status = -1;

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // A sanitizer's report in a server the test only talked to fails the test.
    const std::string text = err_path.empty() ? "" : err();
    for (const char* mark : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
      if (text.find(mark) != std::string::npos) ADD_FAILURE() << err_path << ":\n" << text;
  }

  // The wait status, or -1 when it is still running after `limit`.
  int wait(std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid > 0) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return status;
  }
  std::string out() const { return read_file(out_path); }
  std::string err() const { return read_file(err_path); }
};

// stdin_fd: a descriptor to pass as standard input, -1 for /dev/null, or
// closed_stdin for none at all.
constexpr int closed_stdin = -2;
inline void start(Process& p, std::vector<std::string> argv, int stdin_fd = -1) {
  static int serial = 0;
  ++serial;
  p.out_path = "/tmp/ownerd-out." + std::to_string(serial);
  p.err_path = "/tmp/ownerd-err." + std::to_string(serial);
  if (argv.empty() || argv[0].find('/') == std::string::npos) argv.insert(argv.begin(), ownerd());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  p.pid = ::fork();
  if (p.pid == 0) {
    int in = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY);
    int out = ::open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (stdin_fd == closed_stdin)
      ::close(0);
    else
      ::dup2(in, 0);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

// Runs the program to its end.
struct Finished {
  int code = -1;
  std::string out, err;
};
inline Finished run(std::vector<std::string> argv, int stdin_fd = -1) {
  Process p;
  start(p, std::move(argv), stdin_fd);
  Finished f;
  f.code = testing_support::exit_code(p.wait());
  f.out = p.out();
  f.err = p.err();
  return f;
}

inline sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A socket address of either family: IPv6 when the text has a colon.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
inline Endpoint endpoint(const char* ip, uint16_t port) {
  Endpoint e;
  if (std::string_view(ip).find(':') != std::string_view::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
    e.length = sizeof *a;
  } else {
    *reinterpret_cast<sockaddr_in*>(&e.storage) = address(ip, port);
    e.length = sizeof(sockaddr_in);
  }
  return e;
}

inline uint16_t local_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A connected TCP socket, or -1.
inline int dial(uint16_t port, const char* ip = "127.0.0.1") {
  const Endpoint to = endpoint(ip, port);
  int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, to.sa(), to.length) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Waits until something accepts connections on the port.
inline bool wait_listening(uint16_t port, std::chrono::milliseconds limit = 10s, const char* ip = "127.0.0.1") {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = dial(port, ip);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What the kernel's table shows waiting at the local end of a TCP socket:
// the unread bytes of the connection to remote_port, or for a listener
// (remote_port 0) the connections not yet accepted; -1 when there is none.
inline int receive_queue(uint16_t local_port, uint16_t remote_port = 0) {
  // A dual-stack listener shows in the IPv6 table only.
  const std::string table = read_file("/proc/net/tcp") + read_file("/proc/net/tcp6");
  char local[8], remote[8];
  std::snprintf(local, sizeof local, ":%04X", local_port);
  std::snprintf(remote, sizeof remote, ":%04X", remote_port);
  const char* state = remote_port == 0 ? "0A" : "01";
  for (size_t at = table.find('\n'); at != std::string::npos && at + 1 < table.size(); at = table.find('\n', at + 1)) {
    char l[64], r[64], st[8];
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(table.c_str() + at + 1, " %*s %63s %63s %7s %lx:%lx", l, r, st, &tx, &rx) != 5) continue;
    if (std::string_view(l).ends_with(local) && std::string_view(r).ends_with(remote) && std::string_view(st) == state)
      return static_cast<int>(rx);
  }
  return -1;
}

inline void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server sends until it closes, or until `limit`.
inline std::string read_to_close(int fd, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got + "<no close>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// One Ident exchange: the bytes sent, everything received up to the close.
inline std::string ask(uint16_t port, std::string_view bytes, std::chrono::milliseconds limit = 10s,
                       const char* ip = "127.0.0.1") {
  int fd = dial(port, ip);
  if (fd < 0) return "<no connection>";
  send_all(fd, bytes);
  std::string got = read_to_close(fd, limit);
  ::close(fd);
  return got;
}

// A loopback TCP connection whose listening (and accepted) end belongs to
// one uid and whose connecting end to another, as the kernel's table shows.
struct OwnedConnection {
  int listener = -1, server = -1, client = -1;
  uint16_t server_port = 0, client_port = 0;

  OwnedConnection(uid_t server_uid, uid_t client_uid, const char* ip = "127.0.0.1") {
    as(server_uid, [&] {
      const Endpoint a = endpoint(ip, 0);
      listener = ::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::bind(listener, a.sa(), a.length);
      ::listen(listener, 4);
      server_port = local_port(listener);
    });
    as(client_uid, [&] {
      const Endpoint from = endpoint(ip, 0);
      client = ::socket(from.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::bind(client, from.sa(), from.length);
      const Endpoint a = endpoint(ip, server_port);
      ::connect(client, a.sa(), a.length);
      client_port = local_port(client);
    });
    as(server_uid, [&] { server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
  }
  OwnedConnection(const OwnedConnection&) = delete;
  OwnedConnection& operator=(const OwnedConnection&) = delete;
  ~OwnedConnection() { close_all(); }
  void close_all() {
    for (int* fd : {&client, &server, &listener})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }
  bool ok() const { return listener >= 0 && server >= 0 && client >= 0; }

  // A socket's owner is the effective uid that created it.
  template <typename Body>
  static void as(uid_t uid, Body body) {
    if (uid != 0 && ::seteuid(uid) < 0) return;
    body();
    if (uid != 0 && ::seteuid(0) < 0) std::abort();
  }
};

// The uid, gid and group lines of a process, e.g. "65534 65534 65534 65534".
inline std::string status_field(pid_t pid, const std::string& field) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(field + ":\t");
  if (at == std::string::npos) return "<none>";
  auto start = at + field.size() + 2;
  std::string value = status.substr(start, status.find('\n', start) - start);
  for (char& c : value)
    if (c == '\t') c = ' ';
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

// True when text starts with prefix, then a build stamp in the compiler's
// forms ("Jun 18 2000 23:37:51"), then suffix.
inline bool stamped(std::string_view text, std::string_view prefix, std::string_view suffix) {
  constexpr std::string_view form = "AAA #9 9999 99:99:99";  // A letter, # blank or digit, 9 digit
  if (text.size() < prefix.size() + form.size() + suffix.size() || text.substr(0, prefix.size()) != prefix)
    return false;
  std::string_view stamp = text.substr(prefix.size(), form.size());
  for (size_t i = 0; i < form.size(); ++i) {
    const char f = form[i], c = stamp[i];
    const bool ok = f == 'A' ? std::isalpha(static_cast<unsigned char>(c)) != 0
                  : f == '9' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                  : f == '#' ? c == ' ' || std::isdigit(static_cast<unsigned char>(c)) != 0
                             : c == f;
    if (!ok) return false;
  }
  return text.substr(prefix.size() + form.size(), suffix.size()) == suffix;
}

}  // namespace ident_test
