// SPDX-License-Identifier: BSD-2-Clause
#include "request.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include "forward.hpp"
#include "nat.hpp"
#include "homes.hpp"
#include "kernel.hpp"
#include "settings.hpp"
#include "timeout.hpp"
#include "token.hpp"
#include "users.hpp"
#include "version.hpp"
#include "wrappers.hpp"

namespace {

// Detached attributes shared by every request thread.
pthread_attr_t request_thread_attr;

constexpr int input_size = 1024;  // holds at most 1023 bytes and a terminator
constexpr auto reset_quiet = std::chrono::minutes(1);

// A request thread needs a few kilobytes of stack.  With the default 8 MiB,
// the C library keeps only five spare stacks, so most new threads map a
// fresh one and most ending ones unmap theirs, each unmapping flushing every
// processor's address translations: at a few thousand connections a second
// that cost more than all else a query does.  The sanitizers' builds need
// several times the room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t request_stack_size = 1024 * 1024;
#else
constexpr size_t request_stack_size = 256 * 1024;
#endif

// Concurrent request threads, counted only when max_requests caps them.
std::mutex count_lock;
std::condition_variable count_changed;
int request_count = 0;

void count_release() {
  if (settings.max_requests <= 0) return;
  {
    std::lock_guard<std::mutex> hold(count_lock);
    // Only the acceptor waits, and only while the count is at the cap.
    if (request_count == settings.max_requests) count_changed.notify_one();
    request_count -= 1;
  }
}

// A request thread that has served its connection waits a while for the
// next one instead of ending: starting and ending a thread cost more than
// all else a query does.  Each connection still has a thread of its own
// from start to end; only an idle thread is handed a new one.
struct idle_place {
  std::condition_variable wake;
  connection* conn = nullptr;  // set, under idle_lock, when it is handed one
};

constexpr int idle_threads_kept = 64;
// Long enough for a busy server never to start threads, short enough for
// an idle one to be back to its few threads soon.
constexpr auto idle_linger = std::chrono::seconds(10);

std::mutex idle_lock;
// The places live as long as the process, so that the acceptor may wake a
// place's thread after letting the lock go: the thread may by then have
// served the connection and ended, and a wake-up then finds the place free
// or taken by another thread, which looks at its own conn and waits again.
idle_place places[idle_threads_kept];
int places_used = 0;  // places[places_used] onwards have never been taken
idle_place* free_places[idle_threads_kept];
int free_count = 0;
idle_place* idle_threads[idle_threads_kept];  // the most recently idle last
int idle_count = 0;

// The next connection for this thread, or null when it is to end.
connection* wait_for_connection() {
  std::unique_lock<std::mutex> hold(idle_lock);
  if (free_count == 0 && places_used == idle_threads_kept) return nullptr;
  idle_place* place = free_count > 0 ? free_places[--free_count] : &places[places_used++];
  place->conn = nullptr;
  idle_threads[idle_count++] = place;
  const bool handed = place->wake.wait_for(hold, idle_linger, [place] { return place->conn != nullptr; });
  if (!handed)
    idle_count = static_cast<int>(std::remove(idle_threads, idle_threads + idle_count, place) - idle_threads);
  free_places[free_count++] = place;
  return place->conn;
}

// Whether an idle request thread took the connection.
bool hand_to_idle_thread(connection* conn) {
  idle_place* place;
  {
    std::lock_guard<std::mutex> hold(idle_lock);
    if (idle_count == 0) return false;
    place = idle_threads[--idle_count];
    place->conn = conn;
  }
  place->wake.notify_one();
  return true;
}

void* request_thread_main(void* conn) {
  for (auto* next = static_cast<connection*>(conn); next; next = wait_for_connection()) request_thread(next);
  return nullptr;
}

bool is_line_end(char c) { return c == '\r' || c == '\n'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Writes a reply line and, when replies are logged, logs it without its CR LF.
void send_reply(int fd, const char* reply, int length, const sock_address* client) {
  // A client that has gone away only loses its reply.
  (void)s_write(fd, reply, static_cast<size_t>(length));
  if (settings.reply_level < 0) return;
  char address[address_text_size];
  const char* shown = s_inet_ntoa(client, address, sizeof address);
  syslog(settings.reply_level, "reply to %s: %.*s", shown ? shown : "?", length - 2, reply);
}

// " %d , %d", but a number too large for an int is kept whole, not wrapped
// into a port: strtoll saturates, and the range check refuses it.
bool scan_ports(const char* line, long long* first, long long* second) {
  char* end = nullptr;
  errno = 0;
  *first = std::strtoll(line, &end, 10);
  if (end == line) return false;
  while (is_space(*end)) ++end;
  if (*end != ',') return false;
  const char* rest = end + 1;
  *second = std::strtoll(rest, &end, 10);
  return end != rest;
}

// A read that failed because the client reset the connection is the
// client's doing: said at most once a minute, with how many went unsaid.
void log_read_failure(int fd, int wanted) {
  if (errno != ECONNRESET) {
    syslog(LOG_ERR, "request_thread: read(%d, ..., %d) failed: %m", fd, wanted);
    return;
  }
  static std::mutex quiet_lock;
  static std::chrono::steady_clock::time_point said_at;
  static bool said = false;
  static long unsaid = 0;
  const auto now = std::chrono::steady_clock::now();
  long skipped;
  {
    std::lock_guard<std::mutex> hold(quiet_lock);
    if (said && now - said_at < reset_quiet) {
      ++unsaid;
      return;
    }
    said = true;
    said_at = now;
    skipped = unsaid;
    unsaid = 0;
  }
  errno = ECONNRESET;
  if (skipped == 0)
    syslog(LOG_ERR, "request_thread: read(%d, ..., %d) failed: %m", fd, wanted);
  else
    syslog(LOG_ERR, "request_thread: read(%d, ..., %d) failed: %m (%ld more since)", fd, wanted, skipped);
}

}  // namespace

int request_attr_init() {
  return pthread_attr_init(&request_thread_attr) == 0 &&
                 pthread_attr_setdetachstate(&request_thread_attr, PTHREAD_CREATE_DETACHED) == 0 &&
                 pthread_attr_setstacksize(&request_thread_attr, request_stack_size) == 0
             ? 0
             : -1;
}

void request_init() {
  std::lock_guard<std::mutex> hold(count_lock);
  request_count = 0;
}

int request_start(int fd, int run_here) {
  auto conn = std::make_unique<connection>();
  conn->fd = fd;
  conn->peer_len = sizeof conn->peer;
  socklen_t length = sizeof conn->peer;
  if (s_getpeername(fd, &conn->peer.sa, &length) < 0) {
    syslog(LOG_ERR, "s_getpeername(%d): %m", fd);
    s_close(fd);
    return 1;
  }
  conn->peer.unmap();
  if (run_here) {
    request_thread(conn.release());
    return 0;
  }
  if (settings.max_requests > 0) {
    std::unique_lock<std::mutex> hold(count_lock);
    count_changed.wait(hold, [] { return request_count < settings.max_requests; });
    request_count += 1;
  }
  if (hand_to_idle_thread(conn.get())) {
    (void)conn.release();  // the thread owns it now
    return 0;
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &request_thread_attr, request_thread_main, conn.get());
  if (rc != 0) {
    errno = rc;
    syslog(LOG_ERR, "pthread_create(request_thread) failed: %m");
    s_close(fd);
    count_release();
    return 1;
  }
  (void)conn.release();  // the thread owns it now
  return 0;
}

void request_thread(connection* owned) {
  const std::unique_ptr<connection> conn(owned);
  const int fd = conn->fd;
  if (settings.debug) std::fprintf(stderr, "request_thread: fd#%d: start\n", fd);
  timeout_entry* timer = nullptr;
  if (settings.timeout > 0) timer = timeout_create(settings.timeout, timeout_handler, conn.get());

  char buffer[input_size];
  int held = 0;
  int searched = 0;  // held bytes before this hold no line end
  for (;;) {
    char* end = nullptr;
    for (int i = searched; i < held; ++i)
      if (is_line_end(buffer[i])) {
        end = buffer + i;
        break;
      }
    if (!end) {
      searched = held;
      if (held > input_size - 2) {
        syslog(LOG_NOTICE, "request_thread: fd #%d: input buffer full: closing down", fd);
        break;
      }
      const int wanted = input_size - 1 - held;
      ssize_t got = s_read(fd, buffer + held, static_cast<size_t>(wanted));
      if (got < 0) {
        log_read_failure(fd, wanted);
        break;
      }
      if (got == 0) {
        if (settings.debug) std::fprintf(stderr, "s_read(%d, ...): returned 0\n", fd);
        break;
      }
      held += static_cast<int>(got);
      continue;
    }

    *end = '\0';
    // The time limit covers the whole connection, however many queries it
    // carries: restarting it per answer would let one client hold a
    // thread for ever.
    if (handle_request(fd, buffer, &conn->peer) != 0 || !settings.multiquery) break;
    int next = static_cast<int>(end - buffer) + 1;
    while (next < held && is_space(buffer[next])) ++next;
    held -= next;
    std::memmove(buffer, buffer + next, static_cast<size_t>(held));
    // Queries pipelined in one write are answered at once, in order.
    searched = 0;
  }

  if (timer) timeout_cancel(timer);
  if (settings.debug) std::fprintf(stderr, "request_thread: fd#%d: terminating\n", fd);
  s_close(fd);
  count_release();
}

int handle_request(int fd, char* line, const sock_address* peer) {
  if (settings.debug) std::fprintf(stderr, "handle_request: fd#%d: '%s'\n", fd, line);
  long long local_port = 0;
  long long remote_port = 0;
  if (!scan_ports(line, &local_port, &remote_port)) {
    if (settings.extensions) {
      char* cursor = nullptr;
      const char* word = s_strtok(line, " ", &cursor);
      if (word && strcasecmp(word, "version") == 0) {
        send_version(fd, peer);
        return 0;
      }
      if (word && strcasecmp(word, "quit") == 0) return -1;
    }
    send_error(fd, 0, 0, "UNKNOWN-ERROR", peer);
    return -1;
  }
  if (local_port < 1 || local_port > 65535 || remote_port < 1 || remote_port > 65535) {
    send_error(fd, local_port, remote_port, "INVALID-PORT", peer);
    return 0;
  }

  kernel_request* request = kernel_alloc();
  request->remote_addr = *peer;
  request->remote_addr.set_port(static_cast<uint16_t>(remote_port));
  socklen_t length = sizeof request->local_addr;
  if (s_getsockname(fd, &request->local_addr.sa, &length) < 0) {
    syslog(LOG_ERR, "s_getsockname(%d): %m", fd);
    kernel_free(request);
    return -1;
  }
  request->local_addr.unmap();
  request->local_addr.set_port(static_cast<uint16_t>(local_port));

  kernel_query(request);
  if (settings.debug) {
    std::fprintf(stderr, "kernel_query, status = %d\n", static_cast<int>(request->status));
    if (request->status == lookup_found) {
      if (request->ruid != -1) std::fprintf(stderr, "\truid = %ld\n", request->ruid);
      if (request->euid != -1) std::fprintf(stderr, "\teuid = %ld\n", request->euid);
    }
  }
  switch (request->status) {
    case lookup_found: send_result(fd, request); break;
    case lookup_missing:
    case lookup_unsettled:
      if (nat_applies())
        send_masqueraded(fd, request);
      else
        send_error(fd, local_port, remote_port, "UNKNOWN-ERROR", peer);
      break;
  }
  kernel_free(request);
  return 0;
}

namespace {

// Writes a USERID reply naming `name`.
void send_name(int fd, const kernel_request* request, const char* name) {
  const bool charset = settings.charset != nullptr;
  char reply[reply_size];
  const int length = s_snprintf(reply, sizeof reply, "%d , %d : USERID : %s%s%s :%s\r\n", request->local_addr.port(),
                                request->remote_addr.port(), settings.opsys, charset ? " , " : "",
                                charset ? settings.charset : "", name);
  send_reply(fd, reply, length, &request->remote_addr);
}

// The account's own responder answers; when it gives no answer that can
// be passed on, the account, which answers for others, is not named.
void send_forwarded(int fd, const kernel_request* request) {
  char name[longest_name + 1];
  const int r = forward_query(request, name, sizeof name);
  if (r == 1) {
    send_name(fd, request, name);
    return;
  }
  send_error(fd, request->local_addr.port(), request->remote_addr.port(), r == 0 ? "HIDDEN-USER" : "UNKNOWN-ERROR",
             &request->remote_addr);
}

}  // namespace

// Not ours, but perhaps a connection masqueraded for a host behind us.
void send_masqueraded(int fd, const kernel_request* request) {
  char name[longest_name + 1];
  const int r = nat_query(request, name, sizeof name);
  if (r == 1) {
    send_name(fd, request, name);
    return;
  }
  send_error(fd, request->local_addr.port(), request->remote_addr.port(), r == 0 ? "HIDDEN-USER" : "UNKNOWN-ERROR",
             &request->remote_addr);
}

namespace {

// The owner as a token only the administrator can read back.
void send_token(int fd, const kernel_request* request, long uid) {
  char token[token_text_size];
  token_now(static_cast<std::uint32_t>(uid), request->local_addr.port(), request->remote_addr.port(), token);
  const bool charset = settings.charset != nullptr;
  char reply[reply_size];
  const int length = s_snprintf(reply, sizeof reply, "%d , %d : USERID : OTHER%s%s :%s\r\n", request->local_addr.port(),
                                request->remote_addr.port(), charset ? " , " : "", charset ? settings.charset : "", token);
  send_reply(fd, reply, length, &request->remote_addr);
}

void send_number(int fd, const kernel_request* request, long uid) {
  char reply[reply_size];
  const int length = s_snprintf(reply, sizeof reply, "%d , %d : USERID : OTHER :%ld\r\n", request->local_addr.port(),
                                request->remote_addr.port(), uid);
  send_reply(fd, reply, length, &request->remote_addr);
}

// Answers as the user chose within the grant; false when they chose
// nothing for this connection.
bool send_users_choice(int fd, const kernel_request* request, long uid, const passwd& entry) {
  user_choice choice;
  const int r = user_choice_of(static_cast<uid_t>(uid), entry.pw_name, entry.pw_dir, request, &choice);
  const int local_port = request->local_addr.port(), remote_port = request->remote_addr.port();
  if (r < 0) {
    send_error(fd, local_port, remote_port, "UNKNOWN-ERROR", &request->remote_addr);
    return true;
  }
  switch (choice.reply) {
    case user_reply::as_before: return false;
    case user_reply::hide: send_error(fd, local_port, remote_port, "HIDDEN-USER", &request->remote_addr); break;
    case user_reply::numeric: send_number(fd, request, uid); break;
    case user_reply::name:
    case user_reply::random: send_name(fd, request, choice.name.c_str()); break;
  }
  return true;
}

}  // namespace

void send_result(int fd, const kernel_request* request) {
  if (settings.debug)
    std::fprintf(stderr, "send_result(%d) - ruid = %ld, euid = %ld\n", fd, request->ruid, request->euid);
  const long uid = request->ruid != -1 ? request->ruid : request->euid;
  const int local_port = request->local_addr.port();
  const int remote_port = request->remote_addr.port();

  if (forward_applies(uid)) {
    send_forwarded(fd, request);
    return;
  }

  account_entry account;
  int looked_up = 0;
  if (!settings.uid_only || settings.noident || settings.user_grants) looked_up = account_lookup(static_cast<uid_t>(uid), &account);

  // A lookup that failed says nothing of the user, not even that the uid
  // has no name; and a user who asked to be hidden is never named.
  const int hidden = looked_up < 0 ? -1 : settings.noident && looked_up == 1
                                              ? noident_of(static_cast<uid_t>(uid), account.entry.pw_dir)
                                              : 0;
  if (hidden < 0) {
    send_error(fd, local_port, remote_port, "UNKNOWN-ERROR", &request->remote_addr);
    return;
  }
  if (hidden == 1) {
    syslog(LOG_INFO, "User %s elected to use .noident", account.entry.pw_name);
    send_error(fd, local_port, remote_port, "HIDDEN-USER", &request->remote_addr);
    return;
  }

  if (settings.user_grants && looked_up == 1 && send_users_choice(fd, request, uid, account.entry)) return;

  if (tokens_on()) {
    send_token(fd, request, uid);
    return;
  }
  if (!settings.uid_only && looked_up == 1 && std::strlen(account.entry.pw_name) <= longest_name) {
    send_name(fd, request, account.entry.pw_name);
    return;
  }
  send_number(fd, request, uid);
}

void send_error(int fd, long long local_port, long long remote_port, const char* token, const sock_address* peer) {
  char reply[reply_size];
  int length = s_snprintf(reply, sizeof reply, "%lld , %lld : ERROR : %s\r\n", local_port, remote_port, token);
  (void)s_write(fd, reply, static_cast<size_t>(length));
  if (settings.reply_level < 0) return;
  char address[address_text_size];
  const char* shown = s_inet_ntoa(peer, address, sizeof address);
  syslog(settings.reply_level, "reply to %s: %lld , %lld : ERROR: %s", shown ? shown : "?", local_port, remote_port,
         token);
}

void send_version(int fd, const sock_address* peer) {
  char reply[reply_size];
  int length = s_snprintf(reply, sizeof reply, "0 , 0 : X-VERSION : quorvid %s for %s (%s %s)\r\n", server_version,
                          server_target, __DATE__, __TIME__);
  send_reply(fd, reply, length, peer);
}

int check_noident(const char* home) {
  if (!home) return -1;
  const size_t length = std::strlen(home);
  if (length > 1024) return -1;
  char path[1024 + sizeof "/.noident"];
  const bool slash = length == 0 || home[length - 1] == '/';
  s_snprintf(path, sizeof path, "%s%s.noident", home, slash ? "" : "/");
  struct stat st;
  if (lstat(path, &st) == 0) return 1;
  // Any failure but "not there" (a home closed to this user, above all)
  // cannot tell.
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

void timeout_handler(void* argument) {
  if (settings.debug) std::fprintf(stderr, "timeout_handler(%08lx)\n", reinterpret_cast<unsigned long>(argument));
  auto* conn = static_cast<connection*>(argument);
  if (conn) shutdown(conn->fd, SHUT_RDWR);
}
