// SPDX-License-Identifier: BSD-2-Clause
// Start-up of the server: the command line, how it was started, the run
// modes, the listening socket and the accept loop.
#pragma once

#include <cstdio>

// What descriptor 0 is: 0 not a socket (shell or init), 1 an unconnected
// socket (inetd "wait"), 2 a connected one (inetd "nowait"), -1 unknown.
[[nodiscard]] int get_socktype(int fd);

void usage(FILE* out);
void print_version(FILE* out);

// Forks; the starter ends only when daemon_ready is called, with 0, or
// when the daemon ends, with its status.
void become_daemon();
// Start-up is complete: tell the starter, if it waits.
void daemon_ready();
// The new soft limit on open files, or -1.
[[nodiscard]] int raise_fd_limit();
// 0, or -1 (logged).
[[nodiscard]] int server_open();
// Returns only when accepting fails: -1.
[[nodiscard]] int server_run();
// Settles the account to run as: the default one, and a group for a uid
// without a passwd entry.  0, or -1 (logged) when it does not exist.
[[nodiscard]] int choose_account();
// Gives up root for settings.uid and settings.gid; 0, or -1 (logged).
[[nodiscard]] int drop_privileges();

// The whole program; returns its exit status.
[[nodiscard]] int server_main(int argc, char** argv);
