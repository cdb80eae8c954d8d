// SPDX-License-Identifier: BSD-2-Clause
// The command loop and the TRANSACTION and HALTED states' dispatch.
#pragma once

// Each takes the state and the cleaned line, leaves its reply in
// sess.svr_buf and returns the next state.
[[nodiscard]] int cmd_trans_state(int state, char* line);
[[nodiscard]] int cmd_halt_state(int state, char* line);
void cmd_last();

// Ends the session for a caught signal (set_signal_ending): the write-back,
// the reply, the log lines and the exit status that signal calls for.
[[noreturn]] void svr_end_for_signal(int sig);

// The end of a session that ends without a signal (QUIT, the client's end of
// input, a failed reply): the write-back, the end of the connection (TLS's
// close_notify), then the freeing of the spent work file; status 0.
[[noreturn]] void svr_end_session();

// The command loop of main, after start-up: greeting to the end.
[[noreturn]] void svr_session();
// The command loop from `state` on; with reply_waiting, the reply in svr_buf
// goes out first, as if the command that made it had just run.
[[noreturn]] void svr_command_loop(int state, bool reply_waiting);
