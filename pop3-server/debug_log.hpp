// SPDX-License-Identifier: BSD-2-Clause
// The debug log "/var/log/pop3.log" (-d).
#pragma once

#include <cstdio>

// Null unless -d was given and the log could be opened, and again once it
// has been closed.
extern FILE* debug_log;
// Opens the log and notes the process id its lines carry.
void debug_open();
// Writes "[pid] " and the formatted text to the debug log, if it is open;
// flushes when asked.
void debug_printf(bool flush, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debug_close();
