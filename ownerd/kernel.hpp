// SPDX-License-Identifier: BSD-2-Clause
// Kernel lookup: finds the uid that owns a TCP connection by reading the
// kernel's TCP table, through a fixed pool of query records and a set of
// lookup threads fed by a bounded queue.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "wrappers.hpp"

// What a lookup found.  A plain enum on int rather than a scoped one: its
// values are the numbers the debug traces have always shown, and nothing
// but a lookup can make one.
enum lookup_status : int {
  lookup_found = 1,      // euid holds the owner
  lookup_missing = -1,   // no such connection (or not yet looked up)
  lookup_unsettled = -2  // the socket diagnostics could not tell; only the table can
};

// One query record.  Records are allocated once by kernel_init and recycled
// through the pool for the life of the process.  Both ends are of one
// family: IPv4 (an IPv4-mapped client already unmapped) or IPv6.
struct kernel_request : s_allocated {
  sock_address local_addr;   // this host's end
  sock_address remote_addr;  // the client's end

  // The done flag: 0 while the lookup is pending, 1 once it has finished.
  std::mutex done_lock;
  std::condition_variable done_cond;
  int done = 0;

  lookup_status status = lookup_missing;  // never lookup_unsettled once done
  // uids run to 2^32 - 2, more than an int holds; -1 is none.
  long euid = -1;   // uid column of the matching row
  long ruid = -1;   // real uid where the source knows one; the table does not
};

[[nodiscard]] int kernel_init();
[[nodiscard]] kernel_request* kernel_alloc();
void kernel_query(kernel_request* request);
void kernel_free(kernel_request* request);

// What one lookup thread reads: its own streams on the tables (the IPv6
// one null on a host without IPv6) and, unless turned off or unavailable
// (-1), its own socket-diagnostics socket.
struct kernel_source : s_allocated {
  FILE* table = nullptr;
  FILE* table6 = nullptr;
  int diag_fd = -1;
};

void kernel_thread(kernel_source* source);
[[nodiscard]] int tcp_table_open(FILE** stream_out);
// /proc/net/tcp6: 0 with the stream stored, or -1 (logged unless the host
// has no IPv6, when the stream stays null and the result is 0 as well).
[[nodiscard]] int tcp6_table_open(FILE** stream_out);
// The interface a link-local IPv6 address belongs to, from its scope; 0
// for any other address, which means the same on every link.
[[nodiscard]] unsigned link_of(const sock_address& addr);
// A netlink socket for exact socket-diagnostics requests, or -1.
[[nodiscard]] int diag_open();
// lookup_found (euid set), lookup_missing, or lookup_unsettled when the
// request failed or its answer names no owner.
[[nodiscard]] lookup_status diag_lookup(int fd, kernel_request* request);
// Asks diag_fd first when it is 0 or more, and reads the tables only when
// that request fails: an IPv6 pair in stream6, an IPv4 pair in stream and
// then, as a connection of a dual-stack socket, in stream6 as IPv4-mapped
// addresses.  A row left by a closed connection (time-wait, or the
// time-wait leftover of FIN-WAIT-2) has no owner and does not match.  The
// tables show no interface, so a link-local pair, which may stand for
// another connection on every link, is never answered from them.
// lookup_found or lookup_missing.
[[nodiscard]] lookup_status ka_lookup(FILE* stream, kernel_request* request, int diag_fd = -1, FILE* stream6 = nullptr);

void done_init(kernel_request* request);
void done_post(kernel_request* request);
void done_wait(kernel_request* request);
