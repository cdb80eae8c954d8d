// SPDX-License-Identifier: BSD-2-Clause
#include "forward.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "homes.hpp"
#include "kernel.hpp"
#include "request.hpp"
#include "settings.hpp"
#include "wrappers.hpp"

namespace {

using deadline = std::chrono::steady_clock::time_point;

class owned_fd {
public:
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() {
    if (fd_ >= 0) s_close(fd_);
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Waits for the events until the deadline: false when it has passed.
bool wait_for(int fd, short events, deadline until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Whether the end we reached belongs to the account: a responder any
// other local user started on the port must not answer for its users.
bool owned_by_account(int fd, const sock_address& responder) {
  kernel_request probe;
  socklen_t length = sizeof probe.remote_addr;
  if (s_getsockname(fd, &probe.remote_addr.sa, &length) < 0) return false;
  probe.local_addr = responder;
  FILE* table = nullptr;
  FILE* table6 = nullptr;
  if (tcp_table_open(&table) < 0) return false;
  if (tcp6_table_open(&table6) < 0) {
    std::fclose(table);
    return false;
  }
  const int diag = diag_open();
  const bool found = ka_lookup(table, &probe, diag, table6) == lookup_found;
  if (diag >= 0) s_close(diag);
  std::fclose(table);
  if (table6) std::fclose(table6);
  return found && probe.euid == settings.forward_uid;
}

bool responder_is_the_accounts(int fd, const sock_address& responder) {
  if (owned_by_account(fd, responder)) return true;
  syslog(LOG_WARNING, "forward: the responder on port %d is not the account's", settings.forward_port);
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The next field up to a colon, the colon taken.
bool take_field(std::string_view* rest, std::string_view* field) {
  const size_t colon = rest->find(':');
  if (colon == std::string_view::npos) return false;
  *field = trimmed(rest->substr(0, colon));
  rest->remove_prefix(colon + 1);
  return true;
}

// Reads "L , R : USERID : OPSYS :NAME" or "L , R : ERROR : TOKEN" for the
// asked ports.  1 with the name, 0 for HIDDEN-USER, -1 otherwise.
int parse_reply(std::string_view line, int local_port, int remote_port, std::string_view* name) {
  std::string_view ports, kind;
  if (!take_field(&line, &ports) || !take_field(&line, &kind)) return -1;
  // The responder may space the ports as it likes.
  std::string squeezed;
  for (char c : ports)
    if (!is_blank(c)) squeezed += c;
  char bare[32];
  std::snprintf(bare, sizeof bare, "%d,%d", local_port, remote_port);
  if (squeezed != bare) return -1;
  if (kind == "ERROR") return trimmed(line) == "HIDDEN-USER" ? 0 : -1;
  std::string_view opsys;
  if (kind != "USERID" || !take_field(&line, &opsys)) return -1;
  *name = trimmed(line);
  if (name->empty() || name->size() > longest_name) return -1;
  // A name goes into our own reply and the IRC server's records.
  for (char c : *name)
    if (c <= ' ' || c > '~' || c == ':') return -1;
  return 1;
}

}  // namespace

bool forward_applies(long uid) {
  // A port out of range forwards nothing rather than to a port it wraps to.
  return settings.forward_uid >= 0 && settings.forward_port > 0 && settings.forward_port <= 65535 &&
         uid == settings.forward_uid;
}

int responder_query(const sock_address& at, int local_port, int remote_port, int seconds,
                    bool (*vet)(int fd, const sock_address& at), char* name, size_t size) {
  const deadline until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const owned_fd fd(socket(at.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  const socklen_t at_length = at.family() == AF_INET6 ? sizeof at.in6 : sizeof at.in;
  if (connect(fd.get(), &at.sa, at_length) < 0) {
    if (errno != EINPROGRESS || !wait_for(fd.get(), POLLOUT, until)) return -1;
    int failure = 0;
    socklen_t length = sizeof failure;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length) < 0 || failure != 0) return -1;
  }
  if (vet && !vet(fd.get(), at)) return -1;
  char query[64];
  const int query_length = s_snprintf(query, sizeof query, "%d , %d\r\n", local_port, remote_port);
  if (query_length < 0 || send(fd.get(), query, static_cast<size_t>(query_length), MSG_NOSIGNAL) != query_length)
    return -1;

  char reply[reply_size];
  size_t held = 0;
  for (;;) {
    // The line ends at its first CR or LF.
    const std::string_view seen(reply, held);
    if (const size_t end = seen.find_first_of("\r\n"); end != std::string_view::npos) {
      held = end;
      break;
    }
    if (held == sizeof reply || !wait_for(fd.get(), POLLIN, until)) return -1;
    const ssize_t got = recv(fd.get(), reply + held, sizeof reply - held, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return -1;
    held += static_cast<size_t>(got);
  }
  std::string_view given;
  const int parsed = parse_reply(std::string_view(reply, held), local_port, remote_port, &given);
  if (parsed <= 0) return parsed;
  if (given.size() >= size) return -1;
  std::memcpy(name, given.data(), given.size());
  name[given.size()] = '\0';
  return 1;
}

int forward_query(const kernel_request* request, char* name, size_t size) {
  sockaddr_in responder{};
  responder.sin_family = AF_INET;
  responder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  responder.sin_port = htons(static_cast<uint16_t>(settings.forward_port));
  const int r = responder_query(responder, request->local_addr.port(), request->remote_addr.port(),
                                settings.forward_timeout, responder_is_the_accounts, name, size);
  if (r <= 0) return r;
  // The bouncer's users are its own, never another local account.
  account_entry other;
  const int known = account_named(name, &other);
  if (known != 0 && (known < 0 || static_cast<long>(other.entry.pw_uid) != settings.forward_uid)) return -1;
  return 1;
}
