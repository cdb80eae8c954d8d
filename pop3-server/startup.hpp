// SPDX-License-Identifier: BSD-2-Clause
// Start-up (host and peer, signals, the time stamp) and the abnormal
// shutdown.
#pragma once

#include "session.hpp"

// Options (scan_args).
extern int nice_incr;    // -n: the nice increment of a logged-in session
extern bool debug_mode;  // -d: the debug log

void svr_init();
// The greeting's time stamp, also the APOP challenge, into sess.svr_stamp.
char* svr_timestamp();
// Sends what is queued and "-ERR POP3 Server Abnormal Shutdown: TEXT"
// without waiting on the client, and exits with the code.
[[noreturn]] void svr_abort(abort_code code);
// The text svr_abort shows for a code.
[[nodiscard]] const char* abort_text(abort_code code);
