// SPDX-License-Identifier: BSD-2-Clause
// Caught signals.  The handlers only note the signal; the session acts on it
// where it waits on the client and around the copy and write-back of the
// mailbox, so that no handler re-enters malloc, stdio or syslog.
#pragma once

#include <csignal>

// Catches every signal that can be caught.
void set_signals();
// What ends the session for a caught signal (the write-back, the reply, the
// log lines, the exit status); set once by the command loop.
void set_signal_ending(void (*end)(int sig));
// Whether a caught signal waits to be acted on.
[[nodiscard]] bool signal_waiting();
// Ends the session for the signal caught, if one waits; returns at once when
// none waits or one is being acted on already.
void act_on_signal();
// Waits until fd is ready for `events` (POLLIN, POLLOUT), acting on a signal
// caught before or during the wait: the check and the wait are one step, so
// no signal is left waiting behind a block.  False on a poll error.
[[nodiscard]] bool wait_ready(int fd, short events);
// Whether sig, sent by another process, ends the session as a fault (its own
// faults always do, without waiting to be acted on).
[[nodiscard]] bool fault_when_sent(int sig);
// From the start of a TLS handshake on, a fault of the process's own sends
// no reply: it would go out in the clear.
void fault_reply_off();
// The signal caught, cleared: the monitor hands it on to the process that
// serves the client instead of acting on it.  0 for none.
[[nodiscard]] int take_signal();
