#include "kernel.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <new>
#include <pthread.h>
#include <syslog.h>

#include "buffer.hpp"
#include "settings.hpp"
#include "wrappers.hpp"

namespace {

bounded_buffer kernel_queue;  // records waiting for a lookup thread
bounded_buffer kernel_pool;   // free records

constexpr char tcp_table[] = "/proc/net/tcp";
constexpr char row_format[] = "%d: %lX:%x %lX:%x %x %lX:%lX %x:%lX %lx %d %ld %d";
constexpr int row_fields_needed = 12;  // up to and including the uid

void* lookup_thread_main(void* stream) {
  kernel_thread(static_cast<FILE*>(stream));
  return nullptr;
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
  for (int i = 0; i < settings.kernel_threads; ++i) {
    FILE* stream = nullptr;
    if (tcp_table_open(&stream) < 0) return -1;
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, lookup_thread_main, stream);
    if (rc != 0) {
      errno = rc;
      syslog(LOG_ERR, "pthread_create(kernel_thread) failed: %m");
      std::fclose(stream);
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

void kernel_thread(FILE* stream) {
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
      request->status = ka_lookup(stream, request);
      if (settings.debug) std::fprintf(stderr, "ka_lookup(), status = %d\n", request->status);
      if (request->status > 0 || ++attempts >= settings.kernel_attempts) break;
    }
    done_post(request);
  }
}

int ka_lookup(FILE* stream, kernel_request* request) {
  const unsigned local_port = ntohs(request->local_addr.sin_port);
  const unsigned remote_port = ntohs(request->remote_addr.sin_port);
  // The table prints the address word as stored, so compare it unconverted.
  const std::uint32_t local = request->local_addr.sin_addr.s_addr;
  const std::uint32_t remote = request->remote_addr.sin_addr.s_addr;
  request->ruid = -1;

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
