// SPDX-License-Identifier: BSD-2-Clause
// Whole-session workloads of pop3-server on generated spools, each beside a
// baseline measured in the same run: cp of the spool, one large write of
// the same bytes over a loopback TCP connection, OpenSSL's MD5 of them.
// Runs as root inside testing/sandbox (fixed paths, a real account):
//   bench/pop3-run BUILD_DIR
// Its TLS mode (bench/pop3-run BUILD_DIR RUNS tls) sets RETR of every message
// over TLS beside the same over plain TCP and beside Dovecot over TLS; its
// base mode (bench/pop3-run BUILD_DIR RUNS base OTHER-SERVER) sets login+QUIT
// beside another build's server.
#include "csv.hpp"
#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "pop3_client.hpp"

namespace {

using namespace pop3_client;

constexpr uid_t UID = 3001;

void append(const char* path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
  if (!out) die(path);
}

void add_account() {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) die("crypt_gensalt");
  const char* hash = crypt(PASSWORD, salt);
  append("/etc/passwd", std::string(USER) + ":x:" + std::to_string(UID) + ":" + std::to_string(UID) + "::/tmp:/bin/sh");
  append("/etc/shadow", std::string(USER) + ":" + hash + ":19000:0:99999:7:::");
}

void write_spool(const std::string& content) {
  std::ofstream out(SPOOL, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out || ::chown(SPOOL.c_str(), UID, UID) != 0 || ::chmod(SPOOL.c_str(), 0600) != 0) die("spool");
}

// Over TLS where `ssl` is given, else in the clear.
reader tls_reader(int fd, SSL* ssl) {
  if (!ssl) return reader(fd);
  return reader(fd, [ssl](char* buf, std::size_t size) -> ssize_t {
    return SSL_read(ssl, buf, static_cast<int>(size));
  });
}

struct timing {
  double total;    // connection to exit
  double command;  // the commands between login and QUIT
};

timing run_session(const std::string& server, const workload& w, int messages) {
  auto start = clock_type::now();
  auto [server_fd, client_fd] = tcp_pair();
  int client = client_fd;
  pid_t pid = spawn_server(server, server_fd);
  reader in(client);
  in.until("\r\n", 1);
  // One command at a time, as clients log in: two small replies in a row
  // would otherwise wait out the client's delayed acknowledgement.
  send_all(client, std::string("USER ") + USER + "\r\n");
  in.until("\r\n", 1);
  send_all(client, std::string("PASS ") + PASSWORD + "\r\n");
  in.until("\r\n", 1);
  auto begin = clock_type::now();
  std::string commands = w.commands(messages);
  // A writer of its own, so neither side can block the other on a full buffer.
  std::thread writer([&] { send_all(client, commands); });
  w.await(in, messages);
  double command = seconds_since(begin);
  writer.join();
  send_all(client, "QUIT\r\n");
  in.until_end();
  int status = 0;
  ::waitpid(pid, &status, 0);
  double total = seconds_since(start);
  ::close(client);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: server ended with status %d\n", w.name, status);
    std::exit(2);
  }
  return {total, command};
}

double time_cp(const std::string& spool) {
  auto start = clock_type::now();
  std::string command = "cp " + spool + " /tmp/cp-copy";
  if (std::system(command.c_str()) != 0) die("cp");
  double t = seconds_since(start);
  ::unlink("/tmp/cp-copy");
  return t;
}

// The same number of bytes in CR LF lines with a terminating line, read and
// scanned as the sessions' replies are.
double time_wire(std::size_t bytes) {
  std::string data;
  data.reserve(bytes + 80);
  std::string line(70, 'w');
  line += "\r\n";
  while (data.size() < bytes) data += line;
  data += ".\r\n";
  auto start = clock_type::now();
  auto [a, b] = tcp_pair();
  std::thread writer([&, fd = a] {
    send_all(fd, data);
    ::close(fd);
  });
  reader in(b);
  in.until("\r\n.\r\n", 1);
  writer.join();
  double t = seconds_since(start);
  ::close(b);
  return t;
}

double time_md5(const std::string& data) {
  auto start = clock_type::now();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return seconds_since(start);
}

template <typename F>
auto best_of(int runs, F f) {
  auto best = f();
  for (int i = 1; i < runs; ++i) {
    auto t = f();
    if constexpr (std::is_same_v<decltype(t), timing>) {
      best.total = std::min(best.total, t.total);
      best.command = std::min(best.command, t.command);
    } else {
      best = std::min(best, t);
    }
  }
  return best;
}

// ---- TLS mode ---------------------------------------------------------------

const std::string CERT = "/tmp/bench-cert.pem";
const std::string KEY = "/tmp/bench-key.pem";
constexpr int PEER_PORT = 1995;
// RETR commands in flight at once: one thread may use a TLS connection, so
// the next batch goes out before the replies of the last are read.
constexpr int BATCH = 64;

// The client's end of one connection, in the clear or over TLS.
struct client_conn {
  int fd = -1;
  SSL* ssl = nullptr;
  void send(std::string_view text) const {
    if (!ssl) return send_all(fd, text);
    if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) die("SSL_write");
  }
};

SSL_CTX* client_ctx() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c || SSL_CTX_load_verify_locations(c, CERT.c_str(), nullptr) != 1) die("client TLS context");
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Whole socket reads, not a record header and then its body.
    SSL_CTX_set_read_ahead(c, 1);
    SSL_CTX_set_default_read_buffer_len(c, 1 << 20);
    return c;
  }();
  return ctx;
}

// The handshake on a connected socket; its duration goes to *seconds.
SSL* tls_connect(int fd, double* seconds, std::string* cipher) {
  auto start = clock_type::now();
  SSL* ssl = SSL_new(client_ctx());
  if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1) die("SSL_connect");
  *seconds = seconds_since(start);
  *cipher = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
  return ssl;
}

struct tls_timing {
  double total = 0;      // connection to the end of the session
  double command = 0;    // the RETRs
  double handshake = 0;  // SSL_connect
};

// Login, RETR 1..n in batches (none for n = 0), QUIT, on an open connection.
void drive(client_conn c, reader& in, int messages, tls_timing& t) {
  in.until("\r\n", 1);
  c.send(std::string("USER ") + USER + "\r\n");
  in.until("\r\n", 1);
  c.send(std::string("PASS ") + PASSWORD + "\r\n");
  in.until("\r\n", 1);
  auto begin = clock_type::now();
  if (messages > 0) c.send(numbered("RETR", 1, std::min(BATCH, messages)));
  for (int from = 1; from <= messages; from += BATCH) {
    int next = from + BATCH;
    if (next <= messages) c.send(numbered("RETR", next, std::min(next + BATCH - 1, messages)));
    in.until("\r\n.\r\n", std::min(BATCH, messages - from + 1));
  }
  t.command = seconds_since(begin);
  c.send("QUIT\r\n");
  in.until_end();
}

// Our server, started per connection as the super-server would, with `args`.
tls_timing ours(const std::string& server, const std::vector<std::string>& args, bool tls, int messages,
                std::string* cipher) {
  tls_timing t;
  auto start = clock_type::now();
  auto [server_fd, client_fd] = tcp_pair();
  pid_t pid = spawn_server(server, server_fd, args);
  client_conn c{client_fd, tls ? tls_connect(client_fd, &t.handshake, cipher) : nullptr};
  reader in = tls_reader(client_fd, c.ssl);
  drive(c, in, messages, t);
  int status = 0;
  ::waitpid(pid, &status, 0);
  t.total = seconds_since(start);
  SSL_free(c.ssl);
  ::close(client_fd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pop3-server ended with status %d\n", status);
    std::exit(2);
  }
  return t;
}

// Dovecot on PEER_PORT, implicit TLS with the same certificate.
tls_timing peer(int messages, std::string* cipher) {
  tls_timing t;
  auto start = clock_type::now();
  int fd = connect_port(PEER_PORT, "connect to dovecot");
  client_conn c{fd, tls_connect(fd, &t.handshake, cipher)};
  reader in = tls_reader(fd, c.ssl);
  drive(c, in, messages, t);
  t.total = seconds_since(start);
  SSL_free(c.ssl);
  ::close(fd);
  return t;
}

template <typename F>
tls_timing best_tls(int runs, F f) {
  tls_timing best = f();
  for (int i = 1; i < runs; ++i) {
    tls_timing t = f();
    best.total = std::min(best.total, t.total);
    best.command = std::min(best.command, t.command);
    best.handshake = std::min(best.handshake, t.handshake);
  }
  return best;
}

int tls_main(const std::string& server, int runs, const std::string& dovecot_peer) {
  std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                          " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " + KEY +
                          " -out " + CERT + " 2>/dev/null && chmod 600 " + KEY;
  if (std::system(make_cert.c_str()) != 0) die("openssl req");
  const std::vector<std::string> plain_args;
  const std::vector<std::string> tls_args{"-s", "-c", CERT, "-k", KEY};
  std::string cipher, peer_cipher;

  // A short session: what the handshake adds to login and QUIT.
  ::unlink(SPOOL.c_str());
  tls_timing short_plain = best_tls(runs, [&] { return ours(server, plain_args, false, 0, &cipher); });
  tls_timing short_tls = best_tls(runs, [&] { return ours(server, tls_args, true, 0, &cipher); });

  const int messages = 10000;
  std::string content = generate(messages, std::size_t{100} << 20);
  write_spool(content);
  std::string label = std::to_string(content.size() >> 20) + "MB/" + std::to_string(messages);
  tls_timing plain = best_tls(runs, [&] { return ours(server, plain_args, false, messages, &cipher); });
  tls_timing tls = best_tls(runs, [&] { return ours(server, tls_args, true, messages, &cipher); });

  std::string start_peer = dovecot_peer + " start " + std::to_string(PEER_PORT) + " " + USER + " warm " + CERT +
                           " " + KEY;
  bool have_peer = std::system(start_peer.c_str()) == 0;
  tls_timing dovecot;
  if (have_peer) {
    peer(messages, &peer_cipher);  // Dovecot builds its index on the first session
    dovecot = best_tls(runs, [&] { return peer(messages, &peer_cipher); });
    std::system((dovecot_peer + " stop " + std::to_string(PEER_PORT)).c_str());
  }

  std::printf("TLS mode, %u cores, best of %d; ours %s, Dovecot %s\n", std::thread::hardware_concurrency(), runs,
              cipher.c_str(), have_peer ? peer_cipher.c_str() : "not run");
  std::printf("%-8s %-36s %10s %10s %10s\n", "spool", "session", "total s", "RETR s", "handshake");
  auto row = [&](const char* what, const tls_timing& t, const std::string& spool) {
    std::printf("%-8s %-36s %10.4f %10.4f %10.4f\n", spool.c_str(), what, t.total, t.command, t.handshake);
  };
  row("ours, plain TCP, login+QUIT", short_plain, "none");
  row("ours, implicit TLS, login+QUIT", short_tls, "none");
  row("ours, plain TCP, RETR all", plain, label);
  row("ours, implicit TLS, RETR all", tls, label);
  if (have_peer) row("Dovecot, implicit TLS, RETR all", dovecot, label);
  std::printf("ratio RETR all, ours TLS / ours plain TCP:   %.2f (goal <= 1.6)\n", tls.command / plain.command);
  if (have_peer)
    std::printf("ratio RETR all, ours TLS / Dovecot TLS:      %.2f (goal <= 0.3)\n", tls.command / dovecot.command);
  std::printf("short session: TLS adds %.2f ms to %.2f ms (%.0f%% of the TLS session); SSL_connect %.2f ms (%.0f%%)\n",
              1000 * (short_tls.total - short_plain.total), 1000 * short_plain.total,
              100 * (short_tls.total - short_plain.total) / short_tls.total, 1000 * short_tls.handshake,
              100 * short_tls.handshake / short_tls.total);
  return 0;
}

// This build beside another (today's main, say) on the same spools, their
// sessions taken by turns so that both see the same machine: the best of
// `runs` each, and ours as a ratio to it.
int versus_main(const std::string& server, const std::string& baseline, int runs) {
  const workload stat{"login+STAT+QUIT", [](long) { return std::string("STAT\r\n"); },
                      [](reader& in, long) { in.until("\r\n", 1); }};
  const workload dele{"login+DELE half+QUIT", [](long n) { return numbered("DELE", 1, n / 2); },
                      [](reader& in, long n) { in.until("\r\n", n / 2); }};
  std::printf("%-10s %-22s %10s %10s %7s\n", "spool", "workload", "ours s", "base s", "ratio");
  for (auto [count, bytes] : {std::pair{10, std::size_t{10} << 10}, std::pair{1000, std::size_t{10} << 20}}) {
    int messages = count;
    const std::string content = generate(messages, bytes);
    const std::string label = std::to_string(content.size() >> 10) + "KB/" + std::to_string(messages);
    for (const workload* w : {&stat, &dele}) {
      double ours = 1e9, base = 1e9;
      for (int i = 0; i < runs; ++i) {
        write_spool(content);
        ours = std::min(ours, run_session(server, *w, messages).total);
        write_spool(content);
        base = std::min(base, run_session(baseline, *w, messages).total);
      }
      std::printf("%-10s %-22s %10.5f %10.5f %7.3f\n", label.c_str(), w->name, ours, base, ours / base);
    }
  }
  return 0;
}

// Login and QUIT with no mail, this build beside another (today's, say),
// session by session in turn so that both see the same machine.
int base_main(const std::string& server, const std::string& other, int runs) {
  const workload none{"login+QUIT, no mail", [](long) { return std::string(); }, [](reader&, long) {}};
  ::unlink(SPOOL.c_str());
  double ours = 1e9, base = 1e9;
  for (int i = 0; i < runs * 20; ++i) {
    ours = std::min(ours, run_session(server, none, 0).total);
    base = std::min(base, run_session(other, none, 0).total);
  }
  std::printf("login+QUIT over plain TCP, best of %d each: this build %.4f ms, baseline %.4f ms\n", runs * 20,
              1000 * ours, 1000 * base);
  std::printf("ratio login+QUIT, this build / baseline: %.2f (goal <= 1.2)\n", ours / base);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-pop3-server [runs]\n", argv[0]);
    return 2;
  }
  std::string server = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  add_account();
  if (argc > 4 && std::string(argv[3]) == "tls") return tls_main(server, runs, argv[4]);
  if (argc > 4 && std::string(argv[3]) == "vs") return versus_main(server, argv[4], runs);
  if (argc > 4 && std::string(argv[3]) == "base") return base_main(server, argv[4], runs);

  const workload stat{"login+STAT+QUIT", [](long) { return std::string("STAT\r\n"); },
                      [](reader& in, long) { in.until("\r\n", 1); }};
  const workload uidl{"login+UIDL+QUIT", [](long) { return std::string("UIDL\r\n"); },
                      [](reader& in, long) { in.until("\r\n.\r\n", 1); }};
  const workload retr{"login+RETR all+QUIT", [](long n) { return numbered("RETR", 1, n); },
                      [](reader& in, long n) { in.until("\r\n.\r\n", n); }};
  const workload dele{"login+DELE half+QUIT", [](long n) { return numbered("DELE", 1, n / 2); },
                      [](reader& in, long n) { in.until("\r\n", n / 2); }};

  // What a session costs before any mail: start-up, login, QUIT.
  const workload none{"login+QUIT, no mail", [](long) { return std::string(); }, [](reader&, long) {}};
  ::unlink(SPOOL.c_str());
  timing t_none = best_of(runs, [&] { return run_session(server, none, 0); });
  std::printf("session overhead without mail: %.4f s\n", t_none.total);

  std::printf("%-8s %-22s %10s %10s   %-28s %10s %7s\n", "spool", "workload", "total s", "command s", "baseline",
              "base s", "ratio");
  csv_file csv({"spool", "workload", "total_s", "command_s", "baseline", "base_s", "ratio"});
  for (auto [count, bytes] : {std::pair{1000, std::size_t{10} << 20}, std::pair{10000, std::size_t{100} << 20}}) {
    int messages = count;
    std::string content = generate(messages, bytes);
    write_spool(content);
    std::string label = std::to_string(content.size() >> 20) + "MB/" + std::to_string(messages);
    double cp = best_of(runs, [&] { return time_cp(SPOOL); });
    double md5 = best_of(runs, [&] { return time_md5(content); });

    timing t_stat = best_of(runs, [&] { return run_session(server, stat, messages); });
    timing t_uidl = best_of(runs, [&] { return run_session(server, uidl, messages); });
    timing t_retr = best_of(runs, [&] { return run_session(server, retr, messages); });
    // What RETR of every message puts on the wire: the content with CR LF,
    // the header line and the status and end lines; measured as sent.
    std::size_t sent = content.size() + static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) +
                       static_cast<std::size_t>(messages) * 60;
    double wire = best_of(runs, [&] { return time_wire(sent); });
    timing t_dele{0, 0};
    for (int i = 0; i < runs; ++i) {
      write_spool(content);
      timing t = run_session(server, dele, messages);
      t_dele = i == 0 ? t : timing{std::min(t_dele.total, t.total), std::min(t_dele.command, t.command)};
    }
    write_spool(content);

    auto row = [&](const char* name, double total, double command, const char* base_name, double base, double measured) {
      std::printf("%-8s %-22s %10.4f %10.4f   %-28s %10.4f %7.2f\n", label.c_str(), name, total, command, base_name,
                  base, measured / base);
      csv.row("%s,%s,%.4f,%.4f,%s,%.4f,%.2f", label.c_str(), name, total, command, base_name, base, measured / base);
    };
    row(stat.name, t_stat.total, t_stat.command, "cp of the spool (total)", cp, t_stat.total);
    row(uidl.name, t_uidl.total, t_uidl.command, "OpenSSL MD5 (command)", md5, t_uidl.command);
    row(retr.name, t_retr.total, t_retr.command, "one large TCP write (command)", wire, t_retr.command);
    row(dele.name, t_dele.total, t_dele.command, "cp of the spool (total)", cp, t_dele.total);
  }
  return 0;
}
