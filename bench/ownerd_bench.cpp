// SPDX-License-Identifier: BSD-2-Clause
// ownerd under load: Ident queries per second, their latency and the
// server's CPU time per query at several numbers of concurrent clients and
// of other connections in the kernel's TCP tables, over IPv4 and IPv6,
// beside (a) a trivial server on the same loopback that answers every line
// at once with a fixed reply, the ceiling of the clients and the network,
// (b) oidentd, a peer run as a black box, on the same questions, and (c) one
// full read of /proc/net/tcp, the floor of a design that reads the table per
// query.  Runs as root inside testing/sandbox:
//   ownerd_bench OWNERD [SECONDS_PER_POINT] [SIZES] [MODES] [FAMILIES] [OIDENTD]
// SIZES is a comma list of other-connection counts (default 0,1000,10000),
// half of them IPv4 and half IPv6; MODES a comma list of "table" and
// "netlink" (default table), or "grants" (netlink with per-user replies
// granted to everyone, root's file absent, or present and choosing the
// name OWNERD_USER_FILE gives, in a home closed to the server unless
// OWNERD_ROOT_OPEN is set); FAMILIES of "4" and "6" (default 4), the family
// of the questions and of the connection they ask about.  OWNERD_BEFORE in
// the environment names an earlier build to run beside (IPv4 questions), in
// the mode OWNERD_BEFORE_MODE names (default netlink).
#include "csv.hpp"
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
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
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

// A loopback address of the family: 4 or 6.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address loopback(int family, uint16_t port) {
  Address a;
  if (family == 6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    a.length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof *in;
  }
  return a;
}

uint16_t port_of(int fd) {
  sockaddr_in6 a{};  // the port lies at the same place in either family
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) die("getsockname");
  return ntohs(a.sin6_port);
}

// A listener on the loopback of the family, or (family 0) a dual-stack one
// on every address.
int listen_on(int family, uint16_t port, int backlog) {
  const int fd = socket(family == 4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  const int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  Address a = loopback(family == 0 ? 6 : family, port);
  if (family == 0) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_addr = in6addr_any;
  }
  if (fd < 0 || bind(fd, a.sa(), a.length) < 0 || listen(fd, backlog) < 0) die("listen");
  return fd;
}

int dial(int family, uint16_t port) {
  const Address a = loopback(family, port);
  int fd = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  while (connect(fd, a.sa(), a.length) < 0) {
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
// connections (5,000 descriptors) of one family open until it is killed.
std::vector<pid_t> holders;

void hold_connections(int count, int family) {
  constexpr int per_child = 2500;
  for (int left = count; left > 0; left -= per_child) {
    const int n = std::min(left, per_child);
    int ready[2];
    if (pipe(ready) < 0) die("pipe");
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(ready[0]);
      int listener = listen_on(family, 0, 4096);
      uint16_t port = port_of(listener);
      std::vector<int> fds;
      for (int i = 0; i < n; ++i) {
        int c = dial(family, port);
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
[[noreturn]] void trivial_server(int listener) {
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

double own_cpu_ms(pid_t pid);

// CPU time (user and system, every thread's, that of the children it has
// reaped, since a server may fork per connection, and that of the helpers
// it keeps running beside it) of a process so far, in ms.
double cpu_ms(pid_t pid) {
  if (pid <= 0) return 0;
  double total = own_cpu_ms(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; children >> child;) total += own_cpu_ms(child);
  return total;
}

double own_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 17 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);  // utime, stime, cutime, cstime
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Point {
  double qps = 0, p50_ms = 0, p99_ms = 0, cpu_ms = 0;
  long queries = 0, wrong = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One server's rounds beside the trivial server's and the peer's.
struct Summary {
  double qps = 0, p50_ms = 0, p99_ms = 0, cpu_per_query_ms = 0, x_trivial = 0, x_peer = 0;
  bool wrong = false;
};

Summary summarize(const std::vector<Point>& rounds, const std::vector<Point>& base,
                  const std::vector<Point>* peer = nullptr) {
  std::vector<double> qps, p50, p99, x_trivial, x_peer;
  double cpu = 0;
  long queries = 0;
  Summary s;
  for (size_t r = 0; r < rounds.size(); ++r) {
    const Point& p = rounds[r];
    qps.push_back(p.qps);
    p50.push_back(p.p50_ms);
    p99.push_back(p.p99_ms);
    if (base[r].qps > 0) x_trivial.push_back(p.qps / base[r].qps);
    if (peer && (*peer)[r].qps > 0) x_peer.push_back(p.qps / (*peer)[r].qps);
    cpu += p.cpu_ms;
    queries += p.queries;
    s.wrong = s.wrong || p.wrong;
  }
  s.qps = median(qps);
  s.p50_ms = median(p50);
  s.p99_ms = median(p99);
  s.cpu_per_query_ms = queries ? cpu / static_cast<double>(queries) : 0;
  s.x_trivial = median(x_trivial);
  s.x_peer = median(x_peer);
  return s;
}

// `clients` threads each ask one question per connection, for `seconds`;
// `server` is the process whose CPU time is counted.
Point drive(int family, uint16_t port, const std::string& query, const std::string& expect, int clients,
            double seconds, pid_t server) {
  std::atomic<long> wrong{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  const double cpu_before = cpu_ms(server);
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      auto& mine = latencies[static_cast<size_t>(t)];
      while (clock_type::now() < end) {
        auto begun = clock_type::now();
        int fd = dial(family, port);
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
  // Let the last request threads finish before their time is counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double cpu = cpu_ms(server) - cpu_before;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Point p;
  p.wrong = wrong;
  if (all.empty()) return p;
  std::sort(all.begin(), all.end());
  p.qps = static_cast<double>(all.size()) / seconds;
  p.p50_ms = all[all.size() / 2];
  p.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  p.cpu_ms = cpu;
  p.queries = static_cast<long>(all.size());
  return p;
}

// Median time of one full read of the table, in milliseconds.
double table_read_ms(const char* path) {
  std::vector<double> times;
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < 15; ++i) {
    auto begun = clock_type::now();
    int fd = open(path, O_RDONLY);
    if (fd < 0) die("open the TCP table");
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
    int fd = dial(4, port);
    if (fd >= 0) {
      close_hard(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t spawn(const std::vector<std::string>& argv, uint16_t port) {
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0 || !wait_listening(port)) die(("starting " + argv[0]).c_str());
  return pid;
}

pid_t start_ownerd(const std::string& ownerd, uint16_t port, const std::string& mode) {
  const std::string conf = "/etc/ownerd-bench-" + mode + ".conf";
  FILE* f = std::fopen(conf.c_str(), "w");
  if (!f) die("writing the configuration");
  std::fprintf(f, "kernel:netlink = %s\n", mode == "table" ? "off" : "on");
  // Per-user replies granted to everyone: each hit looks for root's file.
  if (mode == "grants") std::fprintf(f, "users:grants = /etc/ownerd-bench.users\n");
  std::fclose(f);
  if (mode == "grants") {
    FILE* grants = std::fopen("/etc/ownerd-bench.users", "w");
    if (!grants || std::fputs("* hide,name,random,numeric\n", grants) < 0 || std::fclose(grants) != 0)
      die("writing the grant file");
  }
  return spawn({ownerd, "-I", "-P", "/run/ownerd-bench.pid", "-p", std::to_string(port), "-C", conf}, port);
}

// oidentd as Debian ships it, in the foreground, quiet, as nobody.
pid_t start_oidentd(const std::string& oidentd, uint16_t port) {
  return spawn({oidentd, "-i", "-q", "-u", "nobody", "-g", "nogroup", "-p", std::to_string(port)}, port);
}

struct Server {
  std::string name;
  pid_t pid;
  uint16_t port;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ownerd_bench OWNERD [SECONDS_PER_POINT] [SIZES] [MODES] [FAMILIES] [OIDENTD]\n");
    return 2;
  }
  const std::string ownerd = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const auto sizes = split(argc > 3 ? argv[3] : "0,1000,10000");
  const auto modes = split(argc > 4 ? argv[4] : "table");
  const auto families = split(argc > 5 ? argv[5] : "4");
  const std::string oidentd = argc > 6 ? argv[6] : "";
  const char* before_mode_set = std::getenv("OWNERD_BEFORE_MODE");
  const std::string before_mode = before_mode_set ? before_mode_set : "netlink";
  const bool before_table = before_mode == "table";
  constexpr int rounds = 3;
  const double slice = seconds / rounds;
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // The "grants" mode looks into root's home: one of the sandbox's own,
  // holding a file that names a user when OWNERD_USER_FILE asks for one.
  const char* chosen = std::getenv("OWNERD_USER_FILE");
  const bool user_file = chosen != nullptr;
  if (std::find(modes.begin(), modes.end(), "grants") != modes.end()) {
    // 0700 as Debian makes homes, or open to the server with OWNERD_ROOT_OPEN.
    const char* mode = std::getenv("OWNERD_ROOT_OPEN") ? "mode=0755" : "mode=0700";
    if (mount("bench-root", "/root", "tmpfs", 0, mode) < 0) die("mounting /root");
    FILE* f = user_file ? std::fopen("/root/.ownerd", "w") : nullptr;
    if (user_file && (!f || std::fprintf(f, "name %s\n", chosen) < 0 || std::fclose(f) != 0)) die("writing ~/.ownerd");
  }

  // In a process of its own, so that its CPU time can be told apart.
  int trivial = listen_on(0, 0, 4096);
  const uint16_t trivial_port = port_of(trivial);
  const pid_t trivial_pid = fork();
  if (trivial_pid < 0) die("fork");
  if (trivial_pid == 0) trivial_server(trivial);
  close(trivial);

  csv_file csv({"others", "family", "server", "query", "clients", "qps", "p50_ms", "p99_ms", "cpu_ms_per_query",
                "x_trivial", "x_oidentd", "trivial_qps", "trivial_cpu_ms_per_query", "wrong"});
  std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-7s %-3s %-8s %-5s %-4s %9s %8s %8s %9s %9s %9s %9s %9s\n", "others", "ip", "server", "query", "cl",
              "qps", "p50 ms", "p99 ms", "cpu ms/q", "x trivial", "x oidentd", "trivial", "triv cpu");
  uint16_t next_port = 2113;
  for (const auto& size_text : sizes) {
    const int others = std::atoi(size_text.c_str());
    hold_connections(others / 2, 4);
    hold_connections(others - others / 2, 6);
    std::printf("# %d other connections: one read of /proc/net/tcp %.3f ms, of /proc/net/tcp6 %.3f ms\n", others,
                table_read_ms("/proc/net/tcp"), table_read_ms("/proc/net/tcp6"));
    std::vector<Server> servers;
    for (const auto& mode : modes) {
      const uint16_t port = next_port++;
      servers.push_back({mode, start_ownerd(ownerd, port, mode), port});
    }
    // An earlier build of ownerd beside this one (IPv4 only), to show
    // what a change gained.
    if (const char* before = std::getenv("OWNERD_BEFORE")) {
      const uint16_t port = next_port++;
      servers.push_back({"before", start_ownerd(before, port, before_mode), port});
    }
    if (!oidentd.empty()) {
      const uint16_t port = next_port++;
      servers.push_back({"oidentd", start_oidentd(oidentd, port), port});
    }
    for (const auto& family_text : families) {
      const int family = std::atoi(family_text.c_str());
      // The connection every hit asks about: owned by root, the bench's user.
      int target_listener = listen_on(family, 0, 4);
      int target_client = dial(family, port_of(target_listener));
      int target_server = accept(target_listener, nullptr, nullptr);
      if (target_client < 0 || target_server < 0) die("the target connection");
      const std::string ports =
          std::to_string(port_of(target_listener)) + " , " + std::to_string(port_of(target_client));
      const std::string hit = ports + "\r\n";
      const std::string miss = std::to_string(port_of(target_listener)) + " , 1\r\n";
      for (const char* kind : {"hit", "miss"}) {
        const bool is_hit = std::strcmp(kind, "hit") == 0;
        for (int clients : {1, 16, 64}) {
          // Rounds of every server in turn, so that a change in the
          // machine's load falls on all of them alike; figures are the
          // medians of the rounds' figures, CPU time is over all rounds.
          std::vector<Point> base(rounds);
          std::vector<std::vector<Point>> points(servers.size(), std::vector<Point>(rounds));
          for (int round = 0; round < rounds; ++round) {
            base[round] = drive(family, trivial_port, hit, "USERID", clients, slice, trivial_pid);
            for (size_t i = 0; i < servers.size(); ++i) {
              const Server& server = servers[i];
              const bool reads_table = server.name == "table" || (server.name == "before" && before_table);
              if (!is_hit && reads_table && others > 10000) continue;  // 5 full reads each: minutes
              if (server.name == "before" && family == 6) continue;
              const bool ours = server.name != "oidentd";
              const char* name = server.name == "grants" && user_file ? chosen : "root";
              const std::string expect = !is_hit ? "ERROR" : ours ? ports + " : USERID : UNIX :" + name : "USERID";
              points[i][round] = drive(family, server.port, is_hit ? hit : miss, expect, clients, slice, server.pid);
            }
          }
          const Summary trivial_summary = summarize(base, base);
          const std::vector<Point>* peer = oidentd.empty() ? nullptr : &points.back();
          for (size_t i = 0; i < servers.size(); ++i) {
            const Summary p = summarize(points[i], base, peer);
            if (p.qps == 0 && !p.wrong) continue;
            std::printf("%-7d %-3d %-8s %-5s %-4d %9.0f %8.3f %8.3f %9.4f %9.3f %9.2f %9.0f %9.4f%s\n", others,
                        family, servers[i].name.c_str(), kind, clients, p.qps, p.p50_ms, p.p99_ms,
                        p.cpu_per_query_ms, p.x_trivial, p.x_peer, trivial_summary.qps,
                        trivial_summary.cpu_per_query_ms, p.wrong || trivial_summary.wrong ? "  (wrong replies!)" : "");
            csv.row("%d,%d,%s,%s,%d,%.0f,%.3f,%.3f,%.4f,%.3f,%.2f,%.0f,%.4f,%d", others, family, servers[i].name.c_str(),
                    kind, clients, p.qps, p.p50_ms, p.p99_ms, p.cpu_per_query_ms, p.x_trivial, p.x_peer,
                    trivial_summary.qps, trivial_summary.cpu_per_query_ms, p.wrong || trivial_summary.wrong ? 1 : 0);
          }
          std::fflush(stdout);
        }
      }
      close(target_server);
      close(target_client);
      close(target_listener);
    }
    for (const Server& server : servers) {
      kill(server.pid, SIGKILL);
      waitpid(server.pid, nullptr, 0);
    }
    release_connections();
  }
  kill(trivial_pid, SIGKILL);
  waitpid(trivial_pid, nullptr, 0);
  return 0;
}
