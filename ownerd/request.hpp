// SPDX-License-Identifier: BSD-2-Clause
// Ident connections: one request thread per client reads query lines,
// looks each connection up through the kernel lookup and writes the reply.
#pragma once

#include <cstddef>

#include "wrappers.hpp"

struct kernel_request;

constexpr int reply_size = 1024;
constexpr size_t longest_name = 895;  // longer names are answered by number
// The longest "result:opsys" and "result:charset" texts for which a USERID
// reply with the longest ports and name still fits its buffer: the other
// parts of "%d , %d : USERID : %s , %s :%s\r\n" take 32 bytes, the
// terminator one.
constexpr size_t longest_reply_text = (reply_size - 1 - 32 - longest_name) / 2;
static_assert(longest_reply_text == 48);

struct connection : s_allocated {
  int fd = -1;
  sock_address peer;  // the client's address and port, an IPv4-mapped one unmapped
  int peer_len = sizeof(sock_address);
};

// The detached attributes every request thread starts with; 0, or -1.
[[nodiscard]] int request_attr_init();
// Once, before the first connection.
void request_init();
// Serves fd in the calling thread when run_here is set, else in a detached
// thread of its own (an idle one when there is one, else a new one).  0, or 1 when the connection could not be taken on (the
// socket is then closed).
[[nodiscard]] int request_start(int fd, int run_here);
void request_thread(connection* conn);
// 0: the connection may stay open; -1: it must be closed.
[[nodiscard]] int handle_request(int fd, char* line, const sock_address* peer);

// The ports as the query gave them, which may lie far outside a port's range.
void send_error(int fd, long long local_port, long long remote_port, const char* token, const sock_address* peer);
void send_result(int fd, const kernel_request* request);
// Answers for a connection that is no socket of ours from the tracking table.
void send_masqueraded(int fd, const kernel_request* request);
void send_version(int fd, const sock_address* peer);
// 1: home/.noident exists; 0: it does not; -1: no home text, too long, or
// the file's presence cannot be seen (a home closed to this user).
[[nodiscard]] int check_noident(const char* home);
void timeout_handler(void* conn);
