#include "kernel.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <new>
#include <pthread.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "buffer.hpp"
#include "settings.hpp"
#include "wrappers.hpp"

namespace {

bounded_buffer kernel_queue;  // records waiting for a lookup thread
bounded_buffer kernel_pool;   // free records

constexpr char tcp_table[] = "/proc/net/tcp";
constexpr char row_format[] = "%d: %lX:%x %lX:%x %x %lX:%lX %x:%lX %lx %d %ld %d";
constexpr int row_fields_needed = 12;  // up to and including the uid

void* lookup_thread_main(void* source) {
  kernel_thread(static_cast<kernel_source*>(source));
  return nullptr;
}

// TCP states as the kernel numbers them in its diagnostics answers.
constexpr unsigned char tcp_state_syn_recv = 3;
constexpr unsigned char tcp_state_listen = 10;

struct diag_request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

ssize_t diag_send(int fd, const diag_request& message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do sent = sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  while (sent < 0 && errno == EINTR);
  return sent;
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
  ssize_t got;
  do got = recv(fd, buffer, size, 0);
  while (got < 0 && errno == EINTR);
  return got;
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

void trace_address(const char* which, const sockaddr_in& addr) {
  char text[32];
  const char* shown = s_inet_ntoa(&addr, text, sizeof text);
  std::fprintf(stderr, "%s = %s:%d\n", which, shown ? shown : "?", ntohs(addr.sin_port));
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
  for (int i = 0; i < records; ++i) {
    void* memory = s_malloc(sizeof(kernel_request));
    buffer_put(&kernel_pool, new (memory) kernel_request);
  }
  bool netlink = settings.kernel_netlink != 0;
  for (int i = 0; i < settings.kernel_threads; ++i) {
    auto* source = new (s_malloc(sizeof(kernel_source))) kernel_source{};
    if (tcp_table_open(&source->table) < 0) return -1;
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

int tcp_table_open(FILE** stream_out) {
  FILE* stream;
  do stream = std::fopen(tcp_table, "r");
  while (!stream && errno == EINTR);
  if (!stream) {
    syslog(LOG_ERR, "fopen(\"/proc/net/tcp\", \"r\"): %m");
    return -1;
  }
  *stream_out = stream;
  return 0;
}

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

int diag_lookup(int fd, kernel_request* request) {
  // One question at a time per socket; the number tells a late answer to
  // an earlier question from this one's.
  thread_local unsigned sequence = 1;
  diag_request message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence;
  message.body.sdiag_family = AF_INET;
  message.body.sdiag_protocol = IPPROTO_TCP;
  message.body.idiag_states = ~0u;
  message.body.id.idiag_sport = request->local_addr.sin_port;
  message.body.id.idiag_dport = request->remote_addr.sin_port;
  message.body.id.idiag_src[0] = request->local_addr.sin_addr.s_addr;
  message.body.id.idiag_dst[0] = request->remote_addr.sin_addr.s_addr;
  message.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (diag_send(fd, message) != static_cast<ssize_t>(sizeof message)) return -2;

  for (;;) {
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t got = diag_receive(fd, buffer, sizeof buffer);
    if (got <= 0) return -2;
    size_t offset = 0;
    while (const nlmsghdr* h = next_message(buffer, static_cast<size_t>(got), &offset)) {
      if (h->nlmsg_seq != sequence) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -2;
        return static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT ? -1 : -2;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return -2;
      const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const inet_diag_sockid& id = answer->id;
      const inet_diag_sockid& asked = message.body.id;
      if (answer->idiag_family == AF_INET && id.idiag_sport == asked.idiag_sport &&
          id.idiag_dport == asked.idiag_dport && id.idiag_src[0] == asked.idiag_src[0] &&
          id.idiag_dst[0] == asked.idiag_dst[0]) {
        // A half-open connection is answered with no owner (uid 0); the
        // table names its listener's.
        if (answer->idiag_state == tcp_state_syn_recv) return -2;
        request->euid = static_cast<int>(answer->idiag_uid);
        return 1;
      }
      // With no connection of that address pair the kernel names the
      // port's listener instead: the table has no row for the pair either.
      if (answer->idiag_state == tcp_state_listen && id.idiag_sport == asked.idiag_sport) return -1;
      return -2;
    }
  }
}

kernel_request* kernel_alloc() {
  auto* request = static_cast<kernel_request*>(buffer_get(&kernel_pool));
  done_init(request);
  request->status = -1;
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
    auto* request = static_cast<kernel_request*>(buffer_get(&kernel_queue));
    if (settings.debug) {
      trace_address("remote", request->remote_addr);
      trace_address("local", request->local_addr);
    }
    // The connection may be just being set up or torn down, so a miss is
    // read again straight away.
    int attempts = 0;
    for (;;) {
      request->status = ka_lookup(source->table, request, source->diag_fd);
      if (settings.debug) std::fprintf(stderr, "ka_lookup(), status = %d\n", request->status);
      if (request->status > 0 || ++attempts >= settings.kernel_attempts) break;
    }
    done_post(request);
  }
}

int ka_lookup(FILE* stream, kernel_request* request, int diag_fd) {
  const unsigned local_port = ntohs(request->local_addr.sin_port);
  const unsigned remote_port = ntohs(request->remote_addr.sin_port);
  // The table prints the address word as stored, so compare it unconverted.
  const std::uint32_t local = request->local_addr.sin_addr.s_addr;
  const std::uint32_t remote = request->remote_addr.sin_addr.s_addr;
  request->ruid = -1;
  if (diag_fd >= 0) {
    const int answer = diag_lookup(diag_fd, request);
    if (answer != -2) return answer;
  }

  std::rewind(stream);
  char line[512];
  if (!std::fgets(line, sizeof line - 1, stream)) return -1;  // the header
  while (std::fgets(line, sizeof line - 1, stream)) {
    int slot, uid, inode;
    unsigned long row_local, row_remote, txq, rxq, expiry, retransmits;
    unsigned row_local_port, row_remote_port, state, timer;
    long timeout;
    int fields = std::sscanf(line, row_format, &slot, &row_local, &row_local_port, &row_remote,
                             &row_remote_port, &state, &txq, &rxq, &timer, &expiry, &retransmits,
                             &uid, &timeout, &inode);
    if (fields < row_fields_needed) continue;
    if (static_cast<std::uint32_t>(row_local) == local && row_local_port == local_port &&
        static_cast<std::uint32_t>(row_remote) == remote && row_remote_port == remote_port) {
      request->euid = uid;
      return 1;
    }
  }
  return -1;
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
