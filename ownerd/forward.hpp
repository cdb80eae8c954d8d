// SPDX-License-Identifier: BSD-2-Clause
// Forwarding: the connections of one account (a bouncer's, which connects
// on behalf of its own users) are answered by that program's own Ident
// responder on this host's loopback.
#pragma once

#include <cstddef>

#include "wrappers.hpp"

struct kernel_request;

// Whether the connection's owner is the account whose queries go on.
[[nodiscard]] bool forward_applies(long uid);

// Asks the responder about the request's ports.  1 with the name it gave
// in name (at most size - 1 bytes), 0 when it says the user is hidden, -1
// when it gave no answer that can be passed on: it is not listening, is
// not the account's own, says nothing in time, answers out of form, or
// names another local user.
[[nodiscard]] int forward_query(const kernel_request* request, char* name, size_t size);

// Asks the Ident responder at `at` about the ports, within `seconds`;
// `vet`, when given, must accept the end reached before the query goes.
// 1 with the name it gave, 0 for HIDDEN-USER, -1 for anything else.
[[nodiscard]] int responder_query(const sock_address& at, int local_port, int remote_port, int seconds,
                                  bool (*vet)(int fd, const sock_address& at), char* name, size_t size);
