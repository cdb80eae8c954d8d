// SPDX-License-Identifier: BSD-2-Clause
// Feeds arbitrary query lines to the request handler over real loopback
// connections, with the lookup threads and the timer thread running as the
// server runs them, and checks every reply against what the query asks for.
//
// The first byte of an input picks the settings and the way in:
//   bit 0 extensions, bit 1 multiquery, bit 2 uid_only, bit 3 noident,
//   bit 4 a charset, bit 5 replies logged;
//   bit 6 clear: each '\n'-separated piece goes straight to handle_request;
//   bit 6 set: the bytes are one client's stream, served by request_start.
// Needs root and the sandbox: it adds accounts to /etc and binds fixed ports.
// A longer run by hand: testing/sandbox BUILD/ownerd/ownerd_request_fuzz
//   -max_total_time=600 ownerd/fuzz/corpus/request_fuzz
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "kernel.hpp"
#include "request.hpp"
#include "settings.hpp"
#include "timeout.hpp"

namespace {

enum : uint8_t {
  USE_EXTENSIONS = 1 << 0,
  USE_MULTIQUERY = 1 << 1,
  USE_UID_ONLY = 1 << 2,
  USE_NOIDENT = 1 << 3,
  USE_CHARSET = 1 << 4,
  USE_REPLY_LOG = 1 << 5,
  USE_STREAM = 1 << 6,
};

// Connections the queries can name: each end's port and its owner.
struct Owner {
  uint16_t port;
  uid_t uid;
};
struct Pair {
  Owner a, b;
};
constexpr Pair fixtures[] = {
    {{7001, 0}, {7002, 4242}},     // root and a plain user
    {{7003, 4243}, {7004, 4999}},  // a user hiding behind .noident, and a uid with no name
};
constexpr uint16_t reply_port = 7010, reply_client_port = 7011;
constexpr uint16_t stream_port = 7020;  // the stream connections' ephemeral ends come and go

// Ends the run with the fault shown, line ends and control bytes escaped.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) {
  std::string shown;
  for (unsigned char c : detail) {
    if (c == '\r' || c == '\n') {
      shown += c == '\r' ? "\\r" : "\\n";
    } else if (c < 32 || c > 126) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  std::fprintf(stderr, "request_fuzz: %.*s: %s\n", static_cast<int>(what.size()), what.data(), shown.c_str());
  std::abort();
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

[[noreturn]] void fail_call(const char* call) { fail(call, std::strerror(errno)); }

// libFuzzer's timeout alarm interrupts this thread's calls now and then.
int wait_for(int fd, short events, int wait_ms) {
  pollfd p{fd, events, 0};
  int ready;
  do ready = poll(&p, 1, wait_ms);
  while (ready < 0 && errno == EINTR);
  if (ready < 0) fail_call("poll");
  return ready;
}

ssize_t receive(int fd, char* buf, size_t size) {
  ssize_t n;
  do n = recv(fd, buf, size, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

int tcp_socket(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_call("socket");
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) fail_call("SO_REUSEADDR");
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) fail_call("bind");
  return fd;
}

int listener(uint16_t port) {
  int fd = tcp_socket(port);
  if (listen(fd, 16) < 0) fail_call("listen");
  return fd;
}

// Connects from `from` (0: any port) to the listener; the client's end.
int dial(uint16_t from, uint16_t to) {
  int fd = from ? tcp_socket(from) : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_call("socket");
  sockaddr_in a = loopback(to);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno != EINTR) fail_call("connect");
  // An interrupted connect goes on by itself.
  int error = 0;
  socklen_t length = sizeof error;
  if (wait_for(fd, POLLOUT, 10000) == 0) fail("connect", "no answer");
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) fail_call("SO_ERROR");
  if (error != 0) fail("connect", std::strerror(error));
  return fd;
}

int take(int listen_fd) {
  int fd;
  do fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) fail_call("accept");
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail_call("send");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Sockets belong to the effective uid that creates them.
void as_uid(uid_t uid) {
  if (seteuid(0) < 0 || (uid != 0 && seteuid(uid) < 0)) fail_call("seteuid");
}

void add_account(const char* name, uid_t uid, const std::string& home, bool hidden) {
  if (!getpwnam(name)) {
    FILE* f = std::fopen("/etc/passwd", "a");
    if (!f) fail("/etc/passwd");
    std::fprintf(f, "%s:x:%u:%u::%s:/bin/sh\n", name, uid, uid, home.c_str());
    if (std::fclose(f) != 0) fail("/etc/passwd");
  }
  mkdir("/tmp/fuzz-home", 0755);
  mkdir(home.c_str(), 0755);
  if (hidden) {
    FILE* f = std::fopen((home + "/.noident").c_str(), "w");
    if (!f || std::fclose(f) != 0) fail(".noident");
  }
}

struct Known {
  uid_t uid = 0;
  std::optional<std::string> name;  // none: no password entry
  bool hidden = false;
};
Known known_uid(uid_t uid) {
  Known k;
  k.uid = uid;
  if (const passwd* pw = getpwuid(uid)) {
    k.name = pw->pw_name;
    struct stat st;
    k.hidden = lstat((std::string(pw->pw_dir) + "/.noident").c_str(), &st) == 0;
  }
  return k;
}

int reply_server = -1, reply_client = -1, stream_listener = -1;
sock_address reply_peer;
std::vector<std::pair<uint32_t, Known>> owners;  // (local port << 16 | remote port) -> owner

void learn_owner(uint16_t local, uint16_t remote, uid_t uid) {
  owners.push_back({uint32_t{local} << 16 | remote, known_uid(uid)});
}

// A connection from `b` to `a`, each end made by its owner, held for good.
void hold_connection(const Owner& a, const Owner& b) {
  as_uid(a.uid);
  const int listen_fd = listener(a.port);
  as_uid(b.uid);
  (void)dial(b.port, a.port);
  as_uid(a.uid);
  (void)take(listen_fd);
  as_uid(0);
  learn_owner(a.port, b.port, a.uid);
  learn_owner(b.port, a.port, b.uid);
}

void set_up() {
  if (!std::getenv("SANDBOX") || geteuid() != 0) {
    std::fprintf(stderr, "request_fuzz: run me as root inside testing/sandbox\n");
    std::exit(77);
  }
  add_account("fuzzer", 4242, "/tmp/fuzz-home/plain", false);
  add_account("hidden", 4243, "/tmp/fuzz-home/hidden", true);
  for (const Pair& p : fixtures) hold_connection(p.a, p.b);

  const int reply_listener = listener(reply_port);
  reply_client = dial(reply_client_port, reply_port);
  reply_server = take(reply_listener);
  reply_peer = loopback(reply_client_port);
  learn_owner(reply_port, reply_client_port, 0);
  learn_owner(reply_client_port, reply_port, 0);
  stream_listener = listener(stream_port);

  // As the server starts: lookup threads first, then the timer thread.
  if (kernel_init() < 0) fail("kernel_init");
  if (timeout_init() < 0) fail("timeout_init");
  request_init();
  signal(SIGPIPE, SIG_IGN);
}

// ----- what a reply must be

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "Jun 18 2000 23:37:53", as the compiler stamps a build.
bool is_stamp(std::string_view s) {
  constexpr std::string_view form = "AAA #9 9999 99:99:99";  // A letter, # blank or digit, 9 digit
  if (s.size() != form.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char f = form[i], c = s[i];
    const bool ok = f == 'A'   ? std::isalpha(static_cast<unsigned char>(c)) != 0
                    : f == '9' ? is_digit(c)
                    : f == '#' ? c == ' ' || is_digit(c)
                               : c == f;
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view version_head = "0 , 0 : X-VERSION : quorvid 3.0.10 for Linux 2.2.16 (";
bool is_version_reply(std::string_view r) {
  return r.size() > version_head.size() + 3 && r.substr(0, version_head.size()) == version_head &&
         r.substr(r.size() - 3) == ")\r\n" && is_stamp(r.substr(version_head.size(), r.size() - version_head.size() - 3));
}

struct Expected {
  std::string reply;  // "" for none; "version" for the X-VERSION reply
  int result = 0;     // handle_request's return
};

std::string ports_text(long long a, long long b) { return std::to_string(a) + " , " + std::to_string(b); }

std::string userid_reply(long long a, long long b, const Known& who) {
  if (settings.noident && who.name && who.hidden) return ports_text(a, b) + " : ERROR : HIDDEN-USER\r\n";
  if (!settings.uid_only && who.name) {
    std::string charset = settings.charset ? std::string(" , ") + settings.charset : "";
    return ports_text(a, b) + " : USERID : " + settings.opsys + charset + " :" + *who.name + "\r\n";
  }
  return ports_text(a, b) + " : USERID : OTHER :" + std::to_string(who.uid) + "\r\n";
}

// A pair that names a stream connection may still be in the table, owned
// by root; any other pair the fixtures do not hold is not.
bool may_be_stream_pair(long long a, long long b) { return a == stream_port || b == stream_port; }

std::optional<Known> fixture_owner(long long a, long long b) {
  for (const auto& [key, who] : owners)
    if (key == (uint32_t(a) << 16 | uint32_t(b))) return who;
  return std::nullopt;
}

// The first word of a line as a blank-delimited tokenizer finds it.
std::string_view first_word(std::string_view line) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  return line.substr(0, line.find(' '));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// " %d , %d" with numbers of any size, which the server keeps whole (a
// number past a long long stands as the largest one).
bool scan_pair(const char* line, long long* a, long long* b) {
  char* end = nullptr;
  *a = std::strtoll(line, &end, 10);
  if (end == line) return false;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != ',') return false;
  const char* rest = end + 1;
  *b = std::strtoll(rest, &end, 10);
  return end != rest;
}

// What handle_request must answer to `line` (a C string).
Expected expect(const char* line) {
  long long a = 0, b = 0;
  if (!scan_pair(line, &a, &b)) {
    const std::string_view word = first_word(line);
    if (settings.extensions && equals_ignoring_case(word, "version")) return {"version", 0};
    if (settings.extensions && equals_ignoring_case(word, "quit")) return {"", -1};
    return {"0 , 0 : ERROR : UNKNOWN-ERROR\r\n", -1};
  }
  if (a < 1 || a > 65535 || b < 1 || b > 65535) return {ports_text(a, b) + " : ERROR : INVALID-PORT\r\n", 0};
  if (auto who = fixture_owner(a, b)) return {userid_reply(a, b, *who), 0};
  return {ports_text(a, b) + " : ERROR : UNKNOWN-ERROR\r\n", 0};
}

bool matches(const Expected& e, std::string_view got, const char* line) {
  if (e.reply == "version") return is_version_reply(got);
  if (got == e.reply) return true;
  long long a = 0, b = 0;
  (void)scan_pair(line, &a, &b);
  return may_be_stream_pair(a, b) && got == userid_reply(a, b, known_uid(0));
}

// ----- reading replies

// One line up to CR LF from the reply connection, or what came before the
// limit ran out.
std::string read_reply(int wait_ms) {
  std::string got;
  while (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) {
    if (wait_for(reply_client, POLLIN, got.empty() ? wait_ms : 5000) == 0) break;
    char buf[2048];
    const ssize_t n = receive(reply_client, buf, sizeof buf);
    if (n <= 0) fail("the reply connection ended");
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Everything the server sends on a stream connection until it closes it.
std::string read_to_close(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    if (wait_for(fd, POLLIN, 10000) == 0) fail("no close from the server");
    const ssize_t n = receive(fd, buf, sizeof buf);
    // The server resets a connection it leaves with bytes unread; what it
    // sent before is still read first.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

void apply(uint8_t flags) {
  settings = server_settings{};
  settings.extensions = (flags & USE_EXTENSIONS) != 0;
  settings.multiquery = (flags & USE_MULTIQUERY) != 0;
  settings.uid_only = (flags & USE_UID_ONLY) != 0;
  settings.noident = (flags & USE_NOIDENT) != 0;
  settings.charset = flags & USE_CHARSET ? "US-ASCII" : nullptr;
  settings.reply_level = flags & USE_REPLY_LOG ? LOG_DEBUG : -1;
}

void direct(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    std::string_view piece = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    // Exactly the bytes of the line, so a read past its end is caught.
    std::vector<char> line(piece.begin(), piece.end());
    line.push_back('\0');
    const std::string text(line.data());
    const Expected e = expect(text.c_str());
    const int result = handle_request(reply_server, line.data(), &reply_peer);
    const std::string got = read_reply(e.reply.empty() ? 0 : 5000);
    if (result != e.result) fail("wrong result for", text);
    if (!matches(e, got, text.c_str())) fail("wrong reply \"" + got + "\" for", text);
  }
}

// The forms a reply can take, whatever line it answers.
bool well_formed(std::string_view r) {
  if (is_version_reply(r)) return true;
  int a, b, used = 0;
  const std::string text(r);
  if (std::sscanf(text.c_str(), "%d , %d : %n", &a, &b, &used) != 2 || used == 0) return false;
  const std::string_view rest = r.substr(static_cast<size_t>(used));
  for (std::string_view tail : {"ERROR : UNKNOWN-ERROR\r\n", "ERROR : INVALID-PORT\r\n", "ERROR : HIDDEN-USER\r\n"})
    if (rest == tail) return true;
  return rest.starts_with("USERID : ") && rest.substr(9).find(" :") != std::string_view::npos;
}

void stream(std::string_view bytes) {
  const int client = dial(0, stream_port);
  const int server = take(stream_listener);
  // No TIME_WAIT rows pile up in the table over a long run.
  linger abort_close{1, 0};
  if (setsockopt(server, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close) < 0) fail_call("SO_LINGER");
  send_all(client, bytes);
  if (shutdown(client, SHUT_WR) < 0) fail_call("shutdown");
  if (request_start(server, 1) != 0) fail("request_start");
  const std::string got = read_to_close(client);
  close(client);

  std::vector<std::string_view> replies;
  for (std::string_view rest = got; !rest.empty();) {
    const size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) fail("a reply without CR LF", got);
    replies.push_back(rest.substr(0, end + 2));
    rest.remove_prefix(end + 2);
  }
  for (std::string_view r : replies)
    if (r.substr(0, r.size() - 2).find_first_of("\r\n") != std::string_view::npos || !well_formed(r))
      fail("a malformed reply", r);

  // The first line is the same however the bytes were split into reads.
  const size_t line_end = bytes.find_first_of("\r\n");
  if (line_end == std::string_view::npos || line_end >= 1023) {
    if (!replies.empty()) fail("a reply without a whole line", got);
    return;
  }
  const std::string first(bytes.substr(0, line_end));
  const Expected e = expect(first.c_str());
  if (e.reply.empty()) {
    if (!replies.empty()) fail("a reply to quit", got);
    return;
  }
  if (replies.empty() || !matches(e, replies[0], first.c_str())) fail("wrong first reply", got);
  if ((e.result != 0 || !settings.multiquery) && replies.size() != 1) fail("replies after the last", got);
  size_t line_ends = 0;
  for (char c : bytes) line_ends += c == '\r' || c == '\n';
  if (replies.size() > line_ends) fail("more replies than lines", got);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Longer inputs find nothing new: the server holds 1023 bytes at a time.
  if (size > 8192) return -1;
  apply(data[0]);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & USE_STREAM)
    stream(bytes);
  else
    direct(bytes);
  return 0;
}
