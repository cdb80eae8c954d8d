// SPDX-License-Identifier: BSD-2-Clause
// The client connection as the session sees it: command lines in, replies
// and message text out, every wait on the client done where a caught signal
// is acted on.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// Reads one line with fgets semantics; an over-long line is cut to size-2
// characters and a line feed, and its rest is read and dropped.  Returns buf,
// or null at end of input or on an error before any character.
[[nodiscard]] char* get_line(char* buf, int size, FILE* stream);
// Steps over white space; the argument text of a command starts there.
[[nodiscard]] char* skip_space(char* p);
// Folds the command word to lower case and ends the line before its line end
// and the blanks in front of it.
void clean_line(char* line);
// Whether a cleaned line starts with the command word (lower case), the
// match of every state's dispatch: what follows the word is not looked at.
[[nodiscard]] bool is_command(const char* line, const char* word);
// Makes stdin the client's command stream: reads of the connection that wait
// in wait_ready.
void conn_open_input();
// Input read ahead by the pre-login process: the command stream returns it
// before anything more from the connection.
void conn_preload_input(const char* text, std::size_t length);

// The connection's writer: waits in wait_ready, then sends what it can, in
// the clear or through TLS once that is active.  Returns what write(2)
// would, errno set on failure.
[[nodiscard]] ssize_t conn_write(const char* text, std::size_t length);
// Ends the connection for the client once the last reply is out: TLS's
// close_notify, then the end of the stream.  Nothing is sent after it.
void conn_close();

// Client output.  svr_data_out queues one line of a multi-line reply and
// svr_write any text; what is queued goes out in large writes, each under the
// 120-second limit.  Once a write has failed, every further call logs it.
void svr_data_out(const char* text);
void svr_write(const char* text, std::size_t length);
// Sends everything queued, under the 120-second limit.  False once a write
// to the client has failed (errno tells why); the failure sticks.
[[nodiscard]] bool svr_flush();
// Queues and sends the reply in svr_buf; `timed` puts the write under the
// 120-second limit (the greeting goes without one).  False as svr_flush.
[[nodiscard]] bool svr_send_reply(bool timed);
// Hands whatever is still queued to send and empties the queue (for the
// abnormal shutdown, which must not wait on the client).
void svr_drain_output(void (*send)(const char* text, std::size_t length));

// Formats a one-line reply into svr_buf and returns `next`, the state that
// follows it.
int svr_reply(int next, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats a line of a multi-line reply into svr_buf and queues it.
void svr_send_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
