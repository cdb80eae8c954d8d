// SPDX-License-Identifier: BSD-2-Clause
// The session's ends: for a caught signal, and for every other way out.
#pragma once

// Ends the session for a caught signal (set_signal_ending): the write-back,
// the reply, the log lines and the exit status that signal calls for.
[[noreturn]] void svr_end_for_signal(int sig);

// The end of a session that ends without a signal (QUIT, the client's end of
// input, a failed reply): the write-back, the end of the connection (TLS's
// close_notify), then the freeing of the spent work file; status 0.
[[noreturn]] void svr_end_session();
