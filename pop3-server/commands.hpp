// SPDX-License-Identifier: BSD-2-Clause
// The command loop and the TRANSACTION and HALTED states' dispatch.
#pragma once

// Each takes the state and the cleaned line, leaves its reply in
// sess.svr_buf and returns the next state.
[[nodiscard]] int cmd_trans_state(int state, char* line);
[[nodiscard]] int cmd_halt_state(int state, char* line);
void cmd_last();

// The command loop of main, after start-up: greeting to the end.
[[noreturn]] void svr_session();
// The command loop from `state` on; with reply_waiting, the reply in svr_buf
// goes out first, as if the command that made it had just run.
[[noreturn]] void svr_command_loop(int state, bool reply_waiting);
