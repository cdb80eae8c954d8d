// SPDX-License-Identifier: BSD-2-Clause
// The message commands, which serve from the work file and the message
// table, and QUIT, which ends every state.
#pragma once

#include <cstdio>

// Message commands; each leaves its reply, or the last line of it, in svr_buf.
void cmd_stat();
void cmd_list(int n);
void cmd_uidl(int n);
void cmd_retr(int n, int lines);  // lines -1: the whole message (RETR)
void cmd_dele(int n);
void cmd_rset();

// Sends entry index's rcpt_line and text, CR LF ended and dot-stuffed; with
// lines >= 0 only the header and that many body lines.
void send_message(int index, int lines);
// MD5 of length bytes of stream from offset, as 32 hex digits and a NUL.
void message_uid(FILE* stream, long offset, long length, char* out);
// QUIT in every state: the write-back, then the farewell.  Returns ST_DONE.
[[nodiscard]] int cmd_quit();
