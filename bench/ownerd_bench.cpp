// ownerd under load: Ident queries per second and their latency at several
// numbers of concurrent clients and of other connections in the kernel's
// TCP table, beside (a) a trivial server on the same loopback that answers
// every line at once with a fixed reply, the ceiling of the clients and the
// network, and (b) one full read of /proc/net/tcp, the floor of a design
// that reads the table per query.  Runs as root inside testing/sandbox:
//   ownerd_bench OWNERD [SECONDS_PER_POINT] [SIZES] [MODES]
// SIZES is a comma list of other-connection counts (default 0,1000,10000);
// MODES a comma list of "table" and "netlink" (default table).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ownerd_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) die("getsockname");
  return ntohs(a.sin_port);
}

int listen_on(uint16_t port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, backlog) < 0) die("listen");
  return fd;
}

int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (fd < 0) die("socket");
  while (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    if (errno == EINTR) continue;
    close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset, so that the bench leaves no time-wait rows behind to
// grow the table it measures.
void close_hard(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// Holders of the other connections: each child keeps up to 2,500 loopback
// connections (5,000 descriptors) open until it is killed.
std::vector<pid_t> holders;

void hold_connections(int count) {
  constexpr int per_child = 2500;
  for (int left = count; left > 0; left -= per_child) {
    const int n = std::min(left, per_child);
    int ready[2];
    if (pipe(ready) < 0) die("pipe");
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(ready[0]);
      int listener = listen_on(0, 4096);
      uint16_t port = port_of(listener);
      std::vector<int> fds;
      for (int i = 0; i < n; ++i) {
        int c = dial(port);
        int s = accept(listener, nullptr, nullptr);
        if (c < 0 || s < 0) die("holding a connection");
        fds.push_back(c);
        fds.push_back(s);
      }
      if (write(ready[1], "r", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) die("a holder failed");
    close(ready[0]);
    holders.push_back(pid);
  }
}

void release_connections() {
  for (pid_t pid : holders) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  holders.clear();
}

// The ceiling: answers each line at once, a thread per connection like
// the server.
void trivial_server(int listener) {
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      char buf[1024];
      size_t held = 0;
      while (held < sizeof buf) {
        ssize_t n = read(fd, buf + held, sizeof buf - held);
        if (n <= 0) break;
        held += static_cast<size_t>(n);
        if (std::memchr(buf, '\n', held)) {
          static const char reply[] = "1 , 1 : USERID : UNIX :root\r\n";
          (void)!write(fd, reply, sizeof reply - 1);
          break;
        }
      }
      close(fd);
    }).detach();
  }
}

struct Point {
  double qps = 0, p50_ms = 0, p99_ms = 0;
  long wrong = 0;
};

// `clients` threads each ask one question per connection, for `seconds`.
Point drive(uint16_t port, const std::string& query, const std::string& expect, int clients, double seconds) {
  std::atomic<long> wrong{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      auto& mine = latencies[static_cast<size_t>(t)];
      while (clock_type::now() < end) {
        auto begun = clock_type::now();
        int fd = dial(port);
        if (fd < 0) {
          ++wrong;
          continue;
        }
        (void)!write(fd, query.data(), query.size());
        std::string got;
        char buf[512];
        while (got.find('\n') == std::string::npos) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        close_hard(fd);
        mine.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - begun).count());
        if (!expect.empty() && got.find(expect) == std::string::npos) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Point p;
  p.wrong = wrong;
  if (all.empty()) return p;
  std::sort(all.begin(), all.end());
  p.qps = static_cast<double>(all.size()) / seconds;
  p.p50_ms = all[all.size() / 2];
  p.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return p;
}

// Median time of one full read of the table, in milliseconds.
double table_read_ms() {
  std::vector<double> times;
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < 15; ++i) {
    auto begun = clock_type::now();
    int fd = open("/proc/net/tcp", O_RDONLY);
    if (fd < 0) die("open /proc/net/tcp");
    while (read(fd, buf.data(), buf.size()) > 0) {}
    close(fd);
    times.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - begun).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

bool wait_listening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = dial(port);
    if (fd >= 0) {
      close_hard(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t start_server(const std::string& ownerd, uint16_t port, const std::string& mode) {
  const std::string conf = "/etc/ownerd-bench-" + mode + ".conf";
  FILE* f = std::fopen(conf.c_str(), "w");
  if (!f) die("writing the configuration");
  std::fprintf(f, "kernel:netlink = %s\n", mode == "netlink" ? "on" : "off");
  std::fclose(f);
  pid_t pid = fork();
  if (pid == 0) {
    const std::string p = std::to_string(port);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    execl(ownerd.c_str(), "ownerd", "-I", "-P", "/run/ownerd-bench.pid", "-p", p.c_str(), "-C", conf.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0 || !wait_listening(port)) die("starting ownerd");
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ownerd_bench OWNERD [SECONDS_PER_POINT] [SIZES] [MODES]\n");
    return 2;
  }
  const std::string ownerd = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const auto sizes = split(argc > 3 ? argv[3] : "0,1000,10000");
  const auto modes = split(argc > 4 ? argv[4] : "table");
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  int trivial = listen_on(0, 4096);
  const uint16_t trivial_port = port_of(trivial);
  std::thread(trivial_server, trivial).detach();

  // The connection every hit asks about: owned by root, the bench's user.
  int target_listener = listen_on(0, 4);
  int target_client = dial(port_of(target_listener));
  int target_server = accept(target_listener, nullptr, nullptr);
  if (target_client < 0 || target_server < 0) die("the target connection");
  const std::string ports = std::to_string(port_of(target_listener)) + " , " + std::to_string(port_of(target_client));
  const std::string hit = ports + "\r\n";
  const std::string miss = std::to_string(port_of(target_listener)) + " , 1\r\n";

  std::printf("%-8s %-8s %-7s %-5s %9s %9s %9s %11s %12s %9s %9s %12s\n", "others", "mode", "query", "clients",
              "qps", "p50 ms", "p99 ms", "trivial qps", "trivial p99", "qps/triv", "read ms", "p50/read");
  uint16_t next_port = 2113;
  for (const auto& size_text : sizes) {
    const int others = std::atoi(size_text.c_str());
    hold_connections(others);
    const double floor_ms = table_read_ms();
    for (const auto& mode : modes) {
      const uint16_t port = next_port++;
      pid_t server = start_server(ownerd, port, mode);
      for (const char* kind : {"hit", "miss"}) {
        const bool is_hit = std::strcmp(kind, "hit") == 0;
        if (!is_hit && mode == "table" && others > 10000) continue;  // 5 full reads each: minutes
        for (int clients : {1, 16, 64}) {
          Point base = drive(trivial_port, hit, "USERID", clients, seconds / 2);
          Point p = drive(port, is_hit ? hit : miss, is_hit ? ports + " : USERID : UNIX :root" : "UNKNOWN-ERROR",
                          clients, seconds);
          std::printf("%-8d %-8s %-7s %-5d %9.0f %9.3f %9.3f %11.0f %12.3f %9.3f %9.3f %12.2f%s\n", others,
                      mode.c_str(), kind, clients, p.qps, p.p50_ms, p.p99_ms, base.qps, base.p99_ms,
                      base.qps > 0 ? p.qps / base.qps : 0,
                      floor_ms, floor_ms > 0 ? p.p50_ms / floor_ms : 0,
                      p.wrong || base.wrong ? "  (wrong replies!)" : "");
          std::fflush(stdout);
        }
      }
      kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
    }
    release_connections();
  }
  return 0;
}
