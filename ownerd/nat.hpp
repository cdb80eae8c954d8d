// SPDX-License-Identifier: BSD-2-Clause
// NAT: on a gateway, a query about a connection that is no socket of ours
// but one the kernel masqueraded for a host behind us is answered for that
// host, from the kernel's connection tracking.
#pragma once

#include <cstddef>
#include <cstdio>

#include "wrappers.hpp"

struct kernel_request;

// One "nat:map" line, "ADDRESS[/BITS] NAME": 0, or -1 when out of form.
[[nodiscard]] int nat_map_add(const char* text);
// Forgets every line, as a fresh read of the files starts.
void nat_map_clear();
// The map's lines as "nat:map = ..." lines, readable back.
void nat_map_print(FILE* out);

// Starts the helper that reads the tracking table with the privilege it
// needs, when "nat:conntrack" is on and the server starts as root; 0, or
// -1 (logged).
[[nodiscard]] int nat_start();

// Whether queries for connections that are not ours are looked up.
[[nodiscard]] bool nat_applies();

// The host behind us and its port for a connection masqueraded from it to
// theirs, seen from outside as ours: the tracked entry whose answering
// direction runs from theirs to ours.  1 with lan set, 0 when there is no
// such entry, -1 when the table could not be asked.
[[nodiscard]] int conntrack_original(int fd, const sock_address& ours, const sock_address& theirs, sock_address* lan);

// Answers for a masqueraded connection: 1 with the name (at most size - 1
// bytes), 0 when the host behind says its user is hidden, -1 when nobody
// can be named (no such entry, no map line, no usable answer in time).
[[nodiscard]] int nat_query(const kernel_request* request, char* name, size_t size);
