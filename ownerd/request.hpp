// Ident connections: one request thread per client reads query lines,
// looks each connection up through the kernel lookup and writes the reply.
#pragma once

#include <netinet/in.h>

struct kernel_request;

struct connection {
  int fd = -1;
  sockaddr_in peer{};  // the client's address and port
  int peer_len = sizeof(sockaddr_in);
};

// Once, before the first connection.
void request_init();
// Serves fd in the calling thread when run_here is set, else in a new
// detached thread.  0, or 1 when the connection could not be taken on (the
// socket is then closed).
int request_start(int fd, int run_here);
void request_thread(connection* conn);
// 0: the connection may stay open; -1: it must be closed.
int handle_request(int fd, char* line, const sockaddr_in* peer);

void send_error(int fd, int local_port, int remote_port, const char* token, const sockaddr_in* peer);
void send_result(int fd, const kernel_request* request);
void send_version(int fd, const sockaddr_in* peer);
// 1: home/.noident exists; 0: it does not; -1: no home text, or too long.
int check_noident(const char* home);
void timeout_handler(void* conn);
