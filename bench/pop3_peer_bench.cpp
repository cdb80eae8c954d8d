// SPDX-License-Identifier: BSD-2-Clause
// pop3-server beside Dovecot on the file system mounted at /var/spool: the
// same generated spools, the same client, sessions paired one by one.  Our
// server gets each connection as the super-server would hand it over; the
// peers (bench/dovecot-peer) listen on loopback ports.  Run by
// bench/pop3-peers-run inside testing/sandbox, never by hand:
//   pop3_peer_bench FS-LABEL SERVER WARM-PORT COLD-PORT RUNS [SIZES]
// SIZES: "small" (100 MB / 10,000 only) or "all" (also 1 GB / 100,000 and a
// spool of one 1 GB message), or "poll-large" (only the unchanged-spool polls
// of 1 GB / 100,000).
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pop3_client.hpp"

namespace {

using namespace pop3_client;

const std::string SAVED = "/var/spool/pop/.bench-saved";  // the spool as generated, on the same file system

void write_file(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die(path.c_str());
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) die("write spool");
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) die("close spool");
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die(command.c_str());
}

// Back to the spool as first seen by both servers; delivery would have
// left it owned by the user, and long since written out (btrfs would
// otherwise commit the rewrite inside the next clone, ours or cp's).
void restore_spool() {
  run("cp --reflink=never " + SAVED + " " + SPOOL + " && chown bench:bench " + SPOOL + " && chmod 600 " + SPOOL +
      " && sync -f " + SPOOL);
}

const workload STAT{"login+STAT", [](long) { return std::string("STAT\r\n"); },
                    [](reader& in, long) { in.until("\r\n", 1); }};
const workload UIDL{"login+UIDL", [](long) { return std::string("UIDL\r\n"); },
                    [](reader& in, long) { in.until("\r\n.\r\n", 1); }};
const workload RETR{"RETR all", [](long n) { return numbered("RETR", 1, n); },
                    [](reader& in, long n) { in.until("\r\n.\r\n", n); }};
const workload DELE{"DELE half", [](long n) { return numbered("DELE", 1, std::max(1L, n / 2)); },
                    [](reader& in, long n) { in.until("\r\n", std::max(1L, n / 2)); }};

struct result {
  double seconds;  // connection to the server's close after QUIT
  long rss_kb;     // our server's peak resident set; 0 for a peer
};

// One session from connecting to the server's close: greeting, USER, PASS,
// the workload, QUIT.  port 0: our server, spawned on the connection.
result session(const std::string& server, int port, const workload& w, long messages, int cores,
               const std::vector<std::string>& options = {}) {
  // Every session finds the spool written out, as mail that arrived more
  // than a few seconds ago is; a clone would otherwise wait for it first.
  run("sync " + SPOOL);
  auto start = clock_type::now();
  int client;
  pid_t pid = -1;
  if (port == 0) {
    auto [server_fd, client_fd] = tcp_pair();
    client = client_fd;
    // The child inherits the cores it may use.
    cpu_set_t all, few;
    if (cores > 0) {
      if (::sched_getaffinity(0, sizeof all, &all) != 0) die("sched_getaffinity");
      CPU_ZERO(&few);
      for (int c = 0, got = 0; c < CPU_SETSIZE && got < cores; ++c)
        if (CPU_ISSET(c, &all)) {
          CPU_SET(c, &few);
          ++got;
        }
      if (::sched_setaffinity(0, sizeof few, &few) != 0) die("sched_setaffinity");
    }
    pid = spawn_server(server, server_fd, options);
    if (cores > 0 && ::sched_setaffinity(0, sizeof all, &all) != 0) die("sched_setaffinity");
  } else {
    client = connect_port(port, "connect to peer");
  }
  reader in(client);
  in.line();
  send_all(client, std::string("USER ").append(USER).append("\r\n"));
  in.line();
  send_all(client, std::string("PASS ").append(PASSWORD).append("\r\n"));
  std::string pass = in.line();
  if (pass.rfind("+OK", 0) != 0) {
    std::fprintf(stderr, "%s: login refused: %s\n", port == 0 ? "pop3-server" : "peer", pass.c_str());
    std::exit(2);
  }
  std::string commands = w.commands(messages);
  std::thread writer([&] { send_all(client, commands); });
  w.await(in, messages);
  writer.join();
  send_all(client, "QUIT\r\n");
  in.until_end();
  // The client is done once the server has closed the connection.
  result r{seconds_since(start), 0};
  if (pid > 0) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s: server ended with status %d\n", w.name, status);
      std::exit(2);
    }
    r.rss_kb = usage.ru_maxrss;
  }
  ::close(client);
  return r;
}

double time_cp() {
  auto start = clock_type::now();
  run("cp " + SPOOL + " /var/spool/pop/.bench-cp");
  double t = seconds_since(start);
  ::unlink("/var/spool/pop/.bench-cp");
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct options {
  std::string fs;
  std::string server;
  int warm_port;
  int cold_port;
  int runs;
};

void header() {
  std::printf("%-7s %-15s %-12s %9s %-12s %9s %7s %9s\n", "fs", "spool", "workload", "ours s", "baseline", "base s",
              "ratio", "RSS MB");
}

// Runs of one workload, our session and each baseline's in turn, and the
// medians of their times and of the pairs' ratios.
void measure(const options& o, const std::string& label, long messages, const workload& w, bool cold_too,
             bool with_cp, int cores, bool keep_ids = false) {
  std::vector<double> ours, warm, cold, cp, r_warm, r_cold, r_cp;
  long rss = 0;
  const std::vector<std::string> server_options =
      keep_ids ? std::vector<std::string>{"-u"} : std::vector<std::string>{};
  // With -u the first session keeps the ids that the measured ones reuse.
  if (keep_ids) {
    restore_spool();
    session(o.server, 0, w, messages, cores, server_options);
  }
  for (int i = 0; i < o.runs; ++i) {
    // Each session finds the spool as generated and as the peer's warm
    // index knows it.  Dovecot rewrites headers in place, which on XFS and
    // btrfs, where our clone shares the spool's blocks, would leave the
    // next session a spool in thousands of pieces; delivery only appends.
    // So our session gets the spool freshly written too, not after the
    // peer's visit: on btrfs every write in place makes a new piece, and a
    // clone of thousands of them takes a quarter of a second.
    auto ready = [&] {
      restore_spool();
      session(o.server, o.warm_port, STAT, messages, 0);
    };
    restore_spool();
    result us = session(o.server, 0, w, messages, cores, server_options);
    rss = std::max(rss, us.rss_kb);
    ours.push_back(us.seconds);
    ready();
    double dw = session(o.server, o.warm_port, w, messages, 0).seconds;
    warm.push_back(dw);
    r_warm.push_back(us.seconds / dw);
    if (cold_too) {
      ready();
      double dc = session(o.server, o.cold_port, w, messages, 0).seconds;
      cold.push_back(dc);
      r_cold.push_back(us.seconds / dc);
    }
    if (with_cp) {
      double c = time_cp();
      cp.push_back(c);
      r_cp.push_back(us.seconds / c);
    }
  }
  std::string name = w.name;
  if (cores > 0) name.append(" ").append(std::to_string(cores)).append("c");
  if (keep_ids) name.append(" -u");
  auto row = [&](const char* base, const std::vector<double>& b, const std::vector<double>& r) {
    std::printf("%-7s %-15s %-12s %9.4f %-12s %9.4f %7.2f %9.1f\n", o.fs.c_str(), label.c_str(), name.c_str(),
                median(ours), base, median(b), median(r), rss / 1024.0);
  };
  row("dovecot warm", warm, r_warm);
  if (cold_too) row("dovecot cold", cold, r_cold);
  if (with_cp) row("cp", cp, r_cp);
  std::fflush(stdout);
}

struct stat spool_stat() {
  struct stat st{};
  if (::stat(SPOOL.c_str(), &st) != 0) die("stat spool");
  return st;
}

bool same_spool(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void append_spool(const std::string& text) {
  int fd = ::open(SPOOL.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0 ||
      ::close(fd) != 0)
    die("append to spool");
}

// Polls with -u, the workload of clients that leave their mail on the
// server: each of our sessions finds the spool as our last session left it
// (unchanged, or with 1% of new mail appended since), and each of the warm
// peer's as its last visit did.
void measure_poll(const options& o, const std::string& label, long messages, std::size_t bytes, const workload& w,
                  bool appended, int cores) {
  const std::vector<std::string> keep{"-u"};
  const long added = std::max(1L, messages / 100);
  const std::string fresh = appended ? generate(added, bytes / 100) : std::string();
  std::vector<double> ours, warm, r_warm;
  long rss = 0;
  restore_spool();
  session(o.server, o.warm_port, STAT, messages, 0);
  // Our first session records the table, which is trusted by the spool's
  // times once they are a second old.
  session(o.server, 0, w, messages, cores, keep);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  session(o.server, 0, w, messages, cores, keep);
  bool changed = false;
  for (int i = 0; i < o.runs; ++i) {
    if (appended) {
      restore_spool();
      session(o.server, 0, w, messages, cores, keep);
      append_spool(fresh);
    }
    struct stat before = spool_stat();
    result us = session(o.server, 0, w, messages + (appended ? added : 0), cores, keep);
    changed |= !same_spool(before, spool_stat());
    rss = std::max(rss, us.rss_kb);
    ours.push_back(us.seconds);
    if (appended) {
      restore_spool();
      session(o.server, o.warm_port, STAT, messages, 0);
      append_spool(fresh);
    }
    before = spool_stat();
    double dw = session(o.server, o.warm_port, w, messages + (appended ? added : 0), 0).seconds;
    // A peer that writes the spool on a poll would leave ours a changed one.
    if (!appended && !same_spool(before, spool_stat())) {
      std::fprintf(stderr, "pop3_peer_bench: the peer rewrote the spool during a poll\n");
      changed = true;
    }
    warm.push_back(dw);
    r_warm.push_back(us.seconds / dw);
  }
  if (changed) std::fprintf(stderr, "pop3_peer_bench: %s: the spool changed between polls\n", label.c_str());
  std::string name = std::string("poll ") + (w.name + 6) + " -u" + (appended ? " +1%" : "");
  if (cores > 0) name.append(" ").append(std::to_string(cores)).append("c");
  std::printf("%-7s %-15s %-18s %9.4f %-12s %9.4f %7.2f %9.1f\n", o.fs.c_str(), label.c_str(), name.c_str(),
              median(ours), "dovecot warm", median(warm), median(r_warm), rss / 1024.0);
  std::fflush(stdout);
  restore_spool();
  ::unlink("/var/spool/pop/bench/table");
}

void spool_rows(const options& o, long messages, std::size_t bytes, bool big, bool polls_only = false) {
  // Made in a child: the spool must not count in the peak resident set
  // that our server, spawned from this process, inherits until its exec.
  pid_t maker = ::fork();
  if (maker < 0) die("fork");
  if (maker == 0) {
    write_file(SAVED, generate(messages, bytes));
    std::_Exit(0);
  }
  int status = 0;
  if (::waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("spool maker");
  restore_spool();
  // Dovecot marks up the spool on its first visit; from then on both
  // servers see that spool, and the warm index knows it.
  session(o.server, o.warm_port, STAT, messages, 0);
  run("cp --reflink=never " + SPOOL + " " + SAVED);
  std::string label = std::to_string(bytes >> 20) + "MB/" + std::to_string(messages);
  if (polls_only) {
    for (int cores : {0, 2}) measure_poll(o, label, messages, bytes, STAT, false, cores);
    measure_poll(o, label, messages, bytes, UIDL, false, 0);
    restore_spool();
    ::unlink(SAVED.c_str());
    return;
  }
  measure(o, label, messages, STAT, big, true, 0);
  measure(o, label, messages, UIDL, big, false, 0);
  if (!big) measure(o, label, messages, UIDL, false, false, 2);
  measure(o, label, messages, UIDL, big, false, 0, true);
  if (!big) measure(o, label, messages, UIDL, false, false, 2, true);
  for (int cores : {0, 2}) {
    measure_poll(o, label, messages, bytes, STAT, false, cores);
    measure_poll(o, label, messages, bytes, UIDL, false, cores);
    measure_poll(o, label, messages, bytes, UIDL, true, cores);
  }
  measure(o, label, messages, RETR, big, false, 0);
  measure(o, label, messages, DELE, big, false, 0);
  restore_spool();
  ::unlink(SAVED.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s FS-LABEL SERVER WARM-PORT COLD-PORT RUNS [small|all]\n", argv[0]);
    return 2;
  }
  options o{argv[1], argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::max(1, std::atoi(argv[5]))};
  bool all = argc > 6 && std::string_view(argv[6]) == "all";
  header();
  // The unchanged-spool polls of 1 GB / 100,000 alone, for work on that path.
  if (argc > 6 && std::string_view(argv[6]) == "poll-large") {
    spool_rows(o, 100000, std::size_t{1} << 30, true, true);
    return 0;
  }
  spool_rows(o, 10000, std::size_t{100} << 20, false);
  if (all) {
    options big = o;
    big.runs = std::max(1, o.runs / 2);
    spool_rows(big, 100000, std::size_t{1} << 30, true);
    spool_rows(big, 1, std::size_t{1} << 30, true);
  }
  return 0;
}
