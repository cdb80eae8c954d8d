// SPDX-License-Identifier: BSD-2-Clause
// Helpers for the pop3-server suites: starting the server as the super-server
// would, with the time shim preloaded, and reading its replies.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support.hpp"

namespace pop3_fixtures {

inline std::string server_path() { return testing_support::build_path("pop3-server/pop3-server"); }

// Where the preloaded time shim records the server's alarm() and sleep()
// requests.
inline constexpr const char* SHIM_LOG = "/tmp/time-shim.log";

// Replies several suites check, byte for byte.
inline const std::string SHUTDOWN = "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n";
inline const std::string INVALID_USER = "-ERR Invalid command; valid commands:  USER, APOP, QUIT\r\n";
inline const std::string INVALID_PASS = "-ERR Invalid command; valid commands:  PASS,  QUIT\r\n";
inline const std::string INVALID_TRANS =
    "-ERR Invalid command; valid commands:  DELE, LAST, LIST, NOOP, RETR, RSET, STAT, TOP, UIDL  or  QUIT\r\n";

inline std::vector<std::string> shim_env(int alarm_div, int sleep_div,
                                         const std::vector<std::string>& extra = {}) {
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + old;
  std::vector<std::string> env{"LD_PRELOAD=" + testing_support::build_path("pop3-server/libpop3_time_shim.so"),
                               "TIME_SHIM_LOG=" + std::string(SHIM_LOG),
                               "TIME_SHIM_ALARM_DIV=" + std::to_string(alarm_div),
                               "TIME_SHIM_SLEEP_DIV=" + std::to_string(sleep_div), asan};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the server with the options `args` on a fresh loopback connection;
// its alarms last N / alarm_div seconds and its delays N / sleep_div; `env`
// adds variables (TIME_SHIM_NOW=..., TZ=...).
inline testing_support::Launched start_server(const std::vector<std::string>& args = {},
                                              int alarm_div = 1, int sleep_div = 1,
                                              const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{server_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The server runs as the user after a login and must still reach the log.
  testing_support::write_file(SHIM_LOG, "", 0666);
  return testing_support::launch_inetd_style(argv, shim_env(alarm_div, sleep_div, env));
}

// Sends one command line and returns the reply line.
inline std::string command(testing_support::Launched& server, const std::string& line) {
  server.send(line + "\r\n");
  return server.read_line();
}

// Waits, up to `limit`, until a super-server serves POP3 (in the clear or
// implicit TLS) on loopback `port`: true once a probe connection has been
// served to its end.  The probe sends nothing and ends its side at once,
// so its server is over when this returns.
inline bool wait_for_pop3_port(int port = 110, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::shutdown(fd, SHUT_WR) == 0) {
      char buf[512];
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      }
    }
    ::close(fd);
    if (n == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace pop3_fixtures
