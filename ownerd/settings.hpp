// SPDX-License-Identifier: BSD-2-Clause
// The one process-wide settings record.  The main thread fills it during
// start-up (defaults, then /etc/ownerd.conf, then the command line); every
// other thread only reads it.
#pragma once

#include <cstdint>

struct server_settings {
  const char* program_name = "ownerd";  // syslog ident, name in messages
  int debug = 0;                        // -d count; >0 traces to stderr, >3 every format
  int uid = -1;                         // user to run as; -1: not set (nobody)
  int gid = 0;                          // group to run as; 0: keep
  const char* pid_file = "/etc/ownerd.pid";  // null: no pid file
  int listen_fd = -1;                   // -1: create a socket, 0: inetd's descriptor 0
  int port = 113;
  std::uint32_t listen_addr = 0;        // host order; 0 is any address
  int listen_ipv6 = 1;                  // standalone and init: one socket for IPv6 and IPv4
  int backlog = 256;
  int reuse_addr = 1;                   // value for SO_REUSEADDR
  int extensions = 0;                   // accept "version" and "quit"
  int multiquery = 0;                   // several queries per connection
  int timeout = 120;                    // seconds per request; <=0: none
  int max_requests = 0;                 // concurrent request threads; <=0: no cap
  int kernel_threads = 4;               // lookup threads
  int kernel_buffers = 16;              // lookup queue slots; the pool holds twice as many
  int kernel_attempts = 5;              // table reads per query
  int kernel_netlink = 1;               // ask the kernel for the one socket before reading the table
  int uid_only = 0;                     // reply with the uid number
  int noident = 0;                      // honour ~/.noident
  int reply_level = -1;                 // syslog level of "reply to" lines; -1: none
  const char* charset = nullptr;        // null: no charset in USERID replies
  const char* opsys = "UNIX";           // operating-system field of USERID replies
  int forward_uid = -1;                 // account whose queries go to its own responder; -1: none
  int forward_port = 0;                 // that responder's port on 127.0.0.1; 0: none
  int forward_timeout = 5;              // seconds the responder has to answer
  const char* token_secret = nullptr;   // key file for tokens in place of names; null: names
  const char* user_grants = nullptr;    // the grant file for users' own replies; null: none
  int nat_conntrack = 0;                // answer for connections masqueraded for hosts behind us
  int nat_forward = 0;                  // ask those hosts' own Ident servers
  int nat_timeout = 5;                  // seconds such a host has to answer
};

extern server_settings settings;
