// SPDX-License-Identifier: BSD-2-Clause
#include "kernel.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "buffer.hpp"
#include "settings.hpp"
#include "wrappers.hpp"

namespace {

bounded_buffer kernel_queue;  // records waiting for a lookup thread
bounded_buffer kernel_pool;   // free records

constexpr char tcp_table[] = "/proc/net/tcp";
constexpr char tcp6_table[] = "/proc/net/tcp6";
constexpr char row_format[] = "%d: %lX:%x %lX:%x %x %lX:%lX %x:%lX %lx %u %ld %d";
// The IPv6 table prints each of the address's four 32-bit words as the
// IPv4 table prints its one.
constexpr char row6_format[] =
    "%d: %8lX%8lX%8lX%8lX:%x %8lX%8lX%8lX%8lX:%x %x %lX:%lX %x:%lX %lx %u %ld %d";
constexpr size_t table_buffer_size = 64 * 1024;
constexpr int row_fields_needed = 12;   // up to and including the uid
constexpr int row6_fields_needed = 18;  // the same columns, with four words per address

// TCP states as the kernel numbers them in its tables and diagnostics answers.
constexpr unsigned tcp_state_syn_recv = 3;
constexpr unsigned tcp_state_time_wait = 6;
constexpr unsigned tcp_state_listen = 10;
// The timer kind of a time-wait leftover, whatever state it shows.
constexpr unsigned timer_time_wait = 3;

// A closed connection's leftover: the kernel keeps the pair, no socket, no
// owner (its uid reads 0).
bool no_owner(unsigned state, unsigned timer) { return state == tcp_state_time_wait || timer == timer_time_wait; }

void* lookup_thread_main(void* source) {
  kernel_thread(static_cast<kernel_source*>(source));
  return nullptr;
}

// An address as four 32-bit words in the order the kernel keeps them: an
// IPv4 address as its IPv4-mapped IPv6 form.
struct address_words {
  std::uint32_t w[4];
  bool operator==(const address_words&) const = default;
};

address_words words_of(const sock_address& a) {
  address_words words{};
  if (a.family() == AF_INET6) {
    std::memcpy(words.w, &a.in6.sin6_addr, sizeof words.w);
  } else {
    words.w[2] = htonl(0xffff);
    words.w[3] = a.in.sin_addr.s_addr;
  }
  return words;
}

address_words words_of(const std::uint32_t (&w)[4]) { return {{w[0], w[1], w[2], w[3]}}; }

struct diag_request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

ssize_t diag_send(int fd, const diag_request& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return retry([&] {
    return sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  });
}

// The next whole message of a datagram, or null at its end.
const nlmsghdr* next_message(const char* buffer, size_t size, size_t* offset) {
  if (*offset + sizeof(nlmsghdr) > size) return nullptr;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + *offset);
  if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - *offset) return nullptr;
  *offset += NLMSG_ALIGN(h->nlmsg_len);
  return h;
}

ssize_t diag_receive(int fd, void* buffer, size_t size) {
  return retry([&] { return recv(fd, buffer, size, 0); });
}

// Whether the kernel answers socket-diagnostics requests for TCP: a dump
// asking for no states at all costs nothing and ends at once when it does.
bool diag_answers(int fd) {
  diag_request probe{};
  probe.header.nlmsg_len = sizeof probe;
  probe.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  probe.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  probe.header.nlmsg_seq = 1;
  probe.body.sdiag_family = AF_INET;
  probe.body.sdiag_protocol = IPPROTO_TCP;
  probe.body.idiag_states = 0;
  if (diag_send(fd, probe) != static_cast<ssize_t>(sizeof probe)) return false;
  for (;;) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got = diag_receive(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    size_t offset = 0;
    while (const nlmsghdr* h = next_message(buffer, static_cast<size_t>(got), &offset)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
          errno = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return false;
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        int status = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof status))
          std::memcpy(&status, NLMSG_DATA(h), sizeof status);
        if (status < 0) errno = -status;
        return status >= 0;
      }
    }
  }
}

void trace_address(const char* which, const sock_address& addr) {
  char text[address_text_size];
  const char* shown = s_inet_ntoa(&addr, text, sizeof text);
  std::fprintf(stderr, "%s = %s:%d\n", which, shown ? shown : "?", addr.port());
}

int table_open(const char* path, FILE** stream_out, bool missing_is_fine) {
  FILE* stream = retry([&] { return std::fopen(path, "r"); });
  if (!stream) {
    if (missing_is_fine && errno == ENOENT) return 0;
    syslog(LOG_ERR, "fopen(\"%s\", \"r\"): %m", path);
    return -1;
  }
  // A large table read a page at a time costs a system call per page.
  (void)setvbuf(stream, nullptr, _IOFBF, table_buffer_size);
  *stream_out = stream;
  return 0;
}

// A lookup thread answers every query waiting when it takes one, the
// misses of a busy table costing one read of it for all, not one each.
constexpr int batch_size = 32;

// The queries one read of a table answers: those not yet found.
struct table_batch {
  kernel_request* requests[batch_size];
  int count = 0;
};

// The hexadecimal port at text, if four hex digits stand there before a
// blank; -1 otherwise.
int port_at(const char* text, const char* end) {
  if (end - text < 5 || text[4] != ' ') return -1;
  int port = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    port = port * 16 + digit;
  }
  return port;
}

// Whether a row may be one of the batch's, from its local port alone,
// read where the kernel's fixed layout puts it: most rows are passed over
// without being scanned.  A row that does not have that layout is scanned.
bool may_match(const char* line, size_t length, const table_batch& batch, size_t address_digits) {
  const char* colon = std::strchr(line, ':');
  if (!colon) return false;
  const char* port_text = colon + 2 + address_digits + 1;
  const int port = port_at(port_text, line + length);
  if (port < 0) return true;
  for (int i = 0; i < batch.count; ++i)
    if (batch.requests[i]->status != lookup_found && batch.requests[i]->local_addr.port() == port) return true;
  return false;
}

// The rows of the IPv4 table: for each query, the first row of its pair
// with an owner.
void read_table(FILE* stream, table_batch& batch) {
  std::rewind(stream);
  char line[512];
  if (!std::fgets(line, sizeof line - 1, stream)) return;  // the header
  while (std::fgets(line, sizeof line - 1, stream)) {
    if (!may_match(line, std::strlen(line), batch, 8)) continue;
    int slot, inode;
    unsigned uid;
    unsigned long row_local, row_remote, txq, rxq, expiry, retransmits;
    unsigned row_local_port, row_remote_port, state, timer;
    long timeout;
    int fields = std::sscanf(line, row_format, &slot, &row_local, &row_local_port, &row_remote,
                             &row_remote_port, &state, &txq, &rxq, &timer, &expiry, &retransmits,
                             &uid, &timeout, &inode);
    if (fields < row_fields_needed || no_owner(state, timer)) continue;
    for (int i = 0; i < batch.count; ++i) {
      kernel_request* request = batch.requests[i];
      // The table prints the address word as stored, so compare it unconverted.
      if (request->status != lookup_found && request->local_addr.family() == AF_INET &&
          static_cast<std::uint32_t>(row_local) == request->local_addr.in.sin_addr.s_addr &&
          row_local_port == request->local_addr.port() &&
          static_cast<std::uint32_t>(row_remote) == request->remote_addr.in.sin_addr.s_addr &&
          row_remote_port == request->remote_addr.port()) {
        request->euid = static_cast<long>(uid);
        request->status = lookup_found;
      }
    }
  }
}

// The same in the IPv6 table, where an IPv4 pair shows as IPv4-mapped.
void read_table6(FILE* stream, table_batch& batch) {
  std::rewind(stream);
  char line[512];
  if (!std::fgets(line, sizeof line - 1, stream)) return;  // the header
  while (std::fgets(line, sizeof line - 1, stream)) {
    if (!may_match(line, std::strlen(line), batch, 32)) continue;
    int slot, inode;
    unsigned uid;
    unsigned long l[4], r[4], txq, rxq, expiry, retransmits;
    unsigned row_local_port, row_remote_port, state, timer;
    long timeout;
    int fields = std::sscanf(line, row6_format, &slot, &l[0], &l[1], &l[2], &l[3], &row_local_port, &r[0], &r[1],
                             &r[2], &r[3], &row_remote_port, &state, &txq, &rxq, &timer, &expiry, &retransmits,
                             &uid, &timeout, &inode);
    if (fields < row6_fields_needed || no_owner(state, timer)) continue;
    const address_words row_local{{static_cast<std::uint32_t>(l[0]), static_cast<std::uint32_t>(l[1]),
                                   static_cast<std::uint32_t>(l[2]), static_cast<std::uint32_t>(l[3])}};
    const address_words row_remote{{static_cast<std::uint32_t>(r[0]), static_cast<std::uint32_t>(r[1]),
                                    static_cast<std::uint32_t>(r[2]), static_cast<std::uint32_t>(r[3])}};
    for (int i = 0; i < batch.count; ++i) {
      kernel_request* request = batch.requests[i];
      if (request->status != lookup_found && row_local_port == request->local_addr.port() &&
          row_remote_port == request->remote_addr.port() && row_local == words_of(request->local_addr) &&
          row_remote == words_of(request->remote_addr)) {
        request->euid = static_cast<long>(uid);
        request->status = lookup_found;
      }
    }
  }
}

// The queries the socket diagnostics could not settle, from the tables:
// an IPv6 pair from the IPv6 table, an IPv4 pair from the IPv4 one and
// then, as a dual-stack socket's, from the IPv6 one.
void read_tables(FILE* stream, FILE* stream6, table_batch& batch) {
  bool any_ipv4 = false;
  for (int i = 0; i < batch.count; ++i) any_ipv4 |= batch.requests[i]->local_addr.family() == AF_INET;
  if (any_ipv4) read_table(stream, batch);
  bool open = false;
  for (int i = 0; i < batch.count; ++i) open |= batch.requests[i]->status != lookup_found;
  if (open && stream6) read_table6(stream6, batch);
}

// One lookup of each query of the batch: found or missing.
void lookup_batch(kernel_request* const* requests, int count, FILE* stream, int diag_fd, FILE* stream6) {
  table_batch from_table;
  for (int i = 0; i < count; ++i) {
    kernel_request* request = requests[i];
    request->ruid = -1;
    request->status = lookup_missing;
    if (diag_fd >= 0) {
      const lookup_status answer = diag_lookup(diag_fd, request);
      if (answer != lookup_unsettled) {
        request->status = answer;
        continue;
      }
    }
    if (link_of(request->local_addr) == 0) from_table.requests[from_table.count++] = request;
  }
  if (from_table.count > 0) read_tables(stream, stream6, from_table);
}

}  // namespace

int kernel_init() {
  // No thread or no record would leave every query waiting for ever.
  if (settings.kernel_threads < 1) {
    syslog(LOG_ERR, "kernel:threads must be at least 1, not %d", settings.kernel_threads);
    return -1;
  }
  if (settings.kernel_buffers < 1) {
    syslog(LOG_ERR, "kernel:buffers must be at least 1, not %d", settings.kernel_buffers);
    return -1;
  }
  // The pool holds twice as many records, counted in an int.
  if (settings.kernel_buffers > INT_MAX / 2) {
    syslog(LOG_ERR, "kernel:buffers must be at most %d, not %d", INT_MAX / 2, settings.kernel_buffers);
    return -1;
  }
  if (buffer_create(&kernel_queue, settings.kernel_buffers) < 0) {
    syslog(LOG_ERR, "buffer_create(%d) failed: %m", settings.kernel_buffers);
    return -1;
  }
  const int records = 2 * settings.kernel_buffers;
  if (buffer_create(&kernel_pool, records) < 0) {
    syslog(LOG_ERR, "buffer_create(%d) failed: %m", records);
    return -1;
  }
  // The records and the sources live as long as the process: lookup
  // threads use them until it ends, and nothing joins those threads.
  auto* pool = new kernel_request[static_cast<size_t>(records)];
  for (int i = 0; i < records; ++i) buffer_put(&kernel_pool, &pool[i]);
  auto* sources = new kernel_source[static_cast<size_t>(settings.kernel_threads)];
  bool netlink = settings.kernel_netlink != 0;
  for (int i = 0; i < settings.kernel_threads; ++i) {
    kernel_source* source = &sources[i];
    if (tcp_table_open(&source->table) < 0 || tcp6_table_open(&source->table6) < 0) return -1;
    if (netlink && (source->diag_fd = diag_open()) < 0) {
      syslog(LOG_WARNING, "socket diagnostics over netlink unavailable (%m): reading /proc/net/tcp");
      netlink = false;
    }
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, lookup_thread_main, source);
    if (rc != 0) {
      errno = rc;
      syslog(LOG_ERR, "pthread_create(kernel_thread) failed: %m");
      return -1;
    }
    pthread_detach(thread);
  }
  return 0;
}

int tcp_table_open(FILE** stream_out) { return table_open(tcp_table, stream_out, false); }

int tcp6_table_open(FILE** stream_out) { return table_open(tcp6_table, stream_out, true); }

int diag_open() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  if (!diag_answers(fd)) {
    const int saved = errno;
    s_close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

namespace {

// One exact request, for the sockets bound to interface `link` or to none.
lookup_status diag_ask(int fd, kernel_request* request, unsigned link) {
  // One question at a time per socket; the number tells a late answer to
  // an earlier question from this one's.
  thread_local unsigned sequence = 1;
  const bool v6 = request->local_addr.family() == AF_INET6;
  diag_request message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence;
  message.body.sdiag_family = v6 ? AF_INET6 : AF_INET;
  message.body.sdiag_protocol = IPPROTO_TCP;
  message.body.idiag_states = ~0u;
  message.body.id.idiag_sport = htons(request->local_addr.port());
  message.body.id.idiag_dport = htons(request->remote_addr.port());
  if (v6) {
    std::memcpy(message.body.id.idiag_src, &request->local_addr.in6.sin6_addr, 16);
    std::memcpy(message.body.id.idiag_dst, &request->remote_addr.in6.sin6_addr, 16);
  } else {
    message.body.id.idiag_src[0] = request->local_addr.in.sin_addr.s_addr;
    message.body.id.idiag_dst[0] = request->remote_addr.in.sin_addr.s_addr;
  }
  message.body.id.idiag_if = link;
  message.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (diag_send(fd, message) != static_cast<ssize_t>(sizeof message)) return lookup_unsettled;

  for (;;) {
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t got = diag_receive(fd, buffer, sizeof buffer);
    if (got <= 0) return lookup_unsettled;
    size_t offset = 0;
    while (const nlmsghdr* h = next_message(buffer, static_cast<size_t>(got), &offset)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return lookup_unsettled;
        return static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT ? lookup_missing : lookup_unsettled;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return lookup_unsettled;
      const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const inet_diag_sockid& id = answer->id;
      const inet_diag_sockid& asked = message.body.id;
      // An IPv4 pair may belong to a dual-stack socket, which the kernel
      // answers for as IPv6 with IPv4-mapped addresses.
      const bool same_pair =
          answer->idiag_family == AF_INET6
              ? words_of(id.idiag_src) == words_of(request->local_addr) &&
                    words_of(id.idiag_dst) == words_of(request->remote_addr)
              : !v6 && answer->idiag_family == AF_INET && id.idiag_src[0] == asked.idiag_src[0] &&
                    id.idiag_dst[0] == asked.idiag_dst[0];
      // A link-local pair is that link's connection alone.
      const bool same_link = link_of(request->local_addr) == 0 || id.idiag_if == link;
      if (same_pair && same_link && id.idiag_sport == asked.idiag_sport && id.idiag_dport == asked.idiag_dport) {
        if (no_owner(answer->idiag_state, answer->idiag_timer)) return lookup_missing;
        // A half-open connection is answered with no owner (uid 0); the
        // table names its listener's.
        if (answer->idiag_state == tcp_state_syn_recv) return lookup_unsettled;
        request->euid = static_cast<long>(answer->idiag_uid);
        return lookup_found;
      }
      // With no connection of that address pair the kernel names the
      // port's listener instead: the table has no row for the pair either.
      if (answer->idiag_state == tcp_state_listen && id.idiag_sport == asked.idiag_sport) return lookup_missing;
      return lookup_unsettled;
    }
  }
}

// The interfaces of this host, read again at most once a second.
const std::vector<unsigned>& interfaces() {
  thread_local std::vector<unsigned> known;
  thread_local std::chrono::steady_clock::time_point read_at;
  thread_local bool read = false;
  const auto now = std::chrono::steady_clock::now();
  if (read && now - read_at < std::chrono::seconds(1)) return known;
  if (struct if_nameindex* list = if_nameindex()) {
    known.clear();
    for (const struct if_nameindex* i = list; i->if_index != 0; ++i) known.push_back(i->if_index);
    if_freenameindex(list);
    read = true;
    read_at = now;
  }
  return known;
}

}  // namespace

unsigned link_of(const sock_address& addr) {
  return addr.family() == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&addr.in6.sin6_addr) ? addr.in6.sin6_scope_id : 0;
}

lookup_status diag_lookup(int fd, kernel_request* request) {
  const unsigned link = link_of(request->local_addr);
  const lookup_status answer = diag_ask(fd, request, link);
  if (answer != lookup_missing || link != 0) return answer;
  // A request names no interface, and the kernel then passes over the
  // sockets bound to one (SO_BINDTODEVICE): ask on each.
  for (const unsigned each : interfaces()) {
    const lookup_status on_link = diag_ask(fd, request, each);
    if (on_link != lookup_missing) return on_link;
  }
  return lookup_missing;
}

kernel_request* kernel_alloc() {
  auto* request = static_cast<kernel_request*>(buffer_get(&kernel_pool));
  done_init(request);
  request->status = lookup_missing;
  request->euid = -1;
  request->ruid = -1;
  return request;
}

void kernel_query(kernel_request* request) {
  buffer_put(&kernel_queue, request);
  done_wait(request);
}

void kernel_free(kernel_request* request) { buffer_put(&kernel_pool, request); }

void kernel_thread(kernel_source* source) {
  if (settings.debug) std::fprintf(stderr, "kernel_thread() started\n");
  for (;;) {
    kernel_request* batch[batch_size];
    int count = 0;
    batch[count++] = static_cast<kernel_request*>(buffer_get(&kernel_queue));
    while (count < batch_size)
      if (auto* more = static_cast<kernel_request*>(buffer_try_get(&kernel_queue)))
        batch[count++] = more;
      else
        break;
    if (settings.debug)
      for (int i = 0; i < count; ++i) {
        trace_address("remote", batch[i]->remote_addr);
        trace_address("local", batch[i]->local_addr);
      }
    // The connection may be just being set up or torn down, so a miss is
    // read again straight away.
    int open = count;
    for (int attempts = 0; open > 0;) {
      lookup_batch(batch, open, source->table, source->diag_fd, source->table6);
      const bool last = ++attempts >= settings.kernel_attempts;
      // The found, and at the last attempt all, are done; the rest move up.
      int kept = 0;
      for (int i = 0; i < open; ++i) {
        if (settings.debug) std::fprintf(stderr, "ka_lookup(), status = %d\n", static_cast<int>(batch[i]->status));
        if (batch[i]->status == lookup_found || last)
          done_post(batch[i]);
        else
          batch[kept++] = batch[i];
      }
      open = kept;
    }
  }
}

lookup_status ka_lookup(FILE* stream, kernel_request* request, int diag_fd, FILE* stream6) {
  lookup_batch(&request, 1, stream, diag_fd, stream6);
  return request->status;
}

void done_init(kernel_request* request) {
  std::lock_guard<std::mutex> hold(request->done_lock);
  request->done = 0;
}

void done_post(kernel_request* request) {
  {
    std::lock_guard<std::mutex> hold(request->done_lock);
    if (request->done) return;
    request->done = 1;
  }
  request->done_cond.notify_all();
}

void done_wait(kernel_request* request) {
  std::unique_lock<std::mutex> hold(request->done_lock);
  request->done_cond.wait(hold, [request] { return request->done != 0; });
}
