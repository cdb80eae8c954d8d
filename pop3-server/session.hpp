// Process-wide state of one POP3 session: the response buffer, the protocol
// states, the user and host texts, the logs, the line reader and writer, and
// the abnormal shutdown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>

// Program identity, shown in the greeting, the QUIT reply and the debug log.
inline constexpr const char* SVR_VERSION = "1.006d";
inline constexpr const char* SVR_RELEASE = "January 18 1999";

// Protocol states; handlers take and return these values.
inline constexpr int ST_USER = 1;
inline constexpr int ST_PASS = 2;
inline constexpr int ST_TRANS = 3;
inline constexpr int ST_HALTED = 4;
inline constexpr int ST_DONE = -1;
using session_state = int;

// Abort codes, also the exit status of svr_abort.
enum abort_code : int {
  ABORT_CONFUSED = 51,
  ABORT_FILE_IO = 52,
  ABORT_LOST_CLIENT = 53,
  ABORT_TIMEOUT = 54,
  ABORT_NO_MEMORY = 55,
  ABORT_FAULT = 56,
  ABORT_PIPE = 57,
  ABORT_FOLDER_BUSY = 58,
};

// Replies are formatted into svr_buf with this limit, and file lines are read
// into it with this size; the spare room lets a line read at svr_buf + 1 grow
// its end to CR LF.
inline constexpr std::size_t SVR_BUF_LIMIT = 1024;
inline constexpr std::size_t CLI_LINE_SIZE = 128;

extern std::array<char, SVR_BUF_LIMIT + 4> svr_buf;
extern std::array<char, SVR_BUF_LIMIT> spare_buf;
extern std::array<char, CLI_LINE_SIZE> cli_user;  // lower case once a check has run
extern std::array<char, 46> cli_addr;             // the client's address: dotted quad, or IPv6 text
extern std::array<char, 256> svr_stamp;           // greeting time stamp, APOP challenge
extern char* svr_host;                            // local host name (heap)
extern int last_accessed;                         // highest accessed index, -1 for none

// Options (scan_args).
extern int debug_mode;
extern int nice_incr;
extern int listen_port;
extern int inetd_mode;

// The debug log "/var/log/pop3.log"; null unless debug_mode is set and it
// could be opened, and again once it has been closed.
extern FILE* debug_log;
extern int svr_pid;
// Writes "[pid] " and the formatted text to the debug log, if it is open;
// flushes when asked.
void debug_printf(bool flush, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Start-up and shutdown.
void scan_args(int argc, char** argv);
void svr_init();
void set_signals();
char* svr_timestamp();
[[noreturn]] void svr_abort(int code);
// The text svr_abort shows for a code.
const char* abort_text(int code);

// Reads one line with fgets semantics; an over-long line is cut to size-2
// characters and a line feed, and its rest is read and dropped.  Returns buf,
// or null at end of input or on an error before any character.
char* get_line(char* buf, int size, FILE* stream);
// Steps over white space; the argument text of a command starts there.
char* skip_space(char* p);
// Folds the command word to lower case and ends the line before its line end
// and the blanks in front of it.
void clean_line(char* line);

// Client output.  svr_data_out queues one line of a multi-line reply and
// svr_write any text; what is queued goes out in large writes, each under the
// 120-second limit.  Once a write has failed, every further call logs it.
void svr_data_out(const char* text);
void svr_write(const char* text, std::size_t length);
// Sends everything queued, under the 120-second limit.  False once a write
// to the client has failed (errno tells why); the failure sticks.
bool svr_flush();
// Hands whatever is still queued to send and empties the queue (for the
// abnormal shutdown, which must not wait on the client).
void svr_drain_output(void (*send)(const char* text, std::size_t length));

// The start of every state's invalid-command reply.
inline constexpr const char* INVALID_COMMAND = "-ERR Invalid command; valid commands:";

// Formats a one-line reply into svr_buf and returns `next`, the state that
// follows it.
int svr_reply(int next, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Command handlers: each takes the state and the cleaned line, leaves its
// reply in svr_buf and returns the next state.
int cmd_user_state(int state, char* line);
int cmd_pass_state(int state, char* line);
int cmd_trans_state(int state, char* line);
int cmd_halt_state(int state, char* line);
int cmd_quit();
void cmd_last();

// Login checks: 0 accepted (the process now runs as the user), -1 refused,
// -2 suspended.  Both fold name to lower case in place.
int check_password(char* name, const char* password);
int check_apop(char* name, const char* digest);
// USER's rule for the login name: the text before any "@", into cli_user.
void set_login_name(const char* arg);
// PASS's check of cli_user and password, with its log lines and delay, and
// on success the login; `code` leads the refusal texts ("" for PASS).  A
// null password is refused without a check.  Returns the next state.
int password_login(const char* password, const char* code);

// The command loop of main, after start-up: greeting to the end.
[[noreturn]] void svr_session();
