// SPDX-License-Identifier: BSD-2-Clause
// Start-up (options, host and peer, signals) and the abnormal shutdown.
#pragma once

#include "session.hpp"

// -n: the nice increment of a logged-in session.
extern int nice_incr;

void scan_args(int argc, char** argv);
void svr_init();
// The greeting's time stamp, also the APOP challenge, into sess.svr_stamp.
char* svr_timestamp();
// Sends what is queued and "-ERR POP3 Server Abnormal Shutdown: TEXT"
// without waiting on the client, and exits with the code.
[[noreturn]] void svr_abort(abort_code code);
// The text svr_abort shows for a code.
[[nodiscard]] const char* abort_text(abort_code code);
