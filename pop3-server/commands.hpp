// The command loop and the TRANSACTION and HALTED states' dispatch.
#pragma once

// Each takes the state and the cleaned line, leaves its reply in
// sess.svr_buf and returns the next state.
int cmd_trans_state(int state, char* line);
int cmd_halt_state(int state, char* line);
void cmd_last();

// What ends the session for a caught signal, as its handler did before
// handlers only noted signals: the write-back, the reply, the log lines, the
// exit status (set_signal_ending).
[[noreturn]] void svr_end_for_signal(int sig);

// The command loop of main, after start-up: greeting to the end.
[[noreturn]] void svr_session();
