// Kernel lookup: finds the uid that owns a TCP connection by reading the
// kernel's TCP table, through a fixed pool of query records and a set of
// lookup threads fed by a bounded queue.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>

// One query record.  Records are allocated once by kernel_init and recycled
// through the pool for the life of the process.
struct kernel_request {
  sockaddr_in local_addr{};   // this host's end; port in network order
  sockaddr_in remote_addr{};  // the client's end; port in network order

  // The done flag: 0 while the lookup is pending, 1 once it has finished.
  std::mutex done_lock;
  std::condition_variable done_cond;
  int done = 0;

  int status = -1;  // 1 found, -1 not found (or not yet looked up)
  int euid = -1;    // uid column of the matching row
  int ruid = -1;    // real uid where the source knows one; the table does not
};

int kernel_init();
kernel_request* kernel_alloc();
void kernel_query(kernel_request* request);
void kernel_free(kernel_request* request);

// What one lookup thread reads: its own stream on the table and, unless
// turned off or unavailable (-1), its own socket-diagnostics socket.
struct kernel_source {
  FILE* table = nullptr;
  int diag_fd = -1;
};

void kernel_thread(kernel_source* source);
int tcp_table_open(FILE** stream_out);
// A netlink socket for exact socket-diagnostics requests, or -1.
int diag_open();
// 1 found (euid set), -1 no such connection; -2 when the request failed,
// or its answer names no owner, and only the table can tell.
int diag_lookup(int fd, kernel_request* request);
// Asks diag_fd first when it is 0 or more, and reads the table only when
// that request fails.  1 found, -1 not.
int ka_lookup(FILE* stream, kernel_request* request, int diag_fd = -1);

void done_init(kernel_request* request);
void done_post(kernel_request* request);
void done_wait(kernel_request* request);
