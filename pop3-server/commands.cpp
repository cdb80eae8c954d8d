// SPDX-License-Identifier: BSD-2-Clause
// The command loop: the transaction and halted states' dispatch, NOOP and
// LAST.
#include "commands.hpp"

#include "capa_auth.hpp"
#include "client_io.hpp"
#include "debug_log.hpp"
#include "limits.hpp"
#include "login.hpp"
#include "mailbox.hpp"
#include "messages.hpp"
#include "session.hpp"
#include "session_end.hpp"
#include "signals.hpp"
#include "startup.hpp"
#include "tls.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {

// The C library's atoi, but a number too large for an int stays out of range
// instead of wrapping into a valid one.
[[nodiscard]] int to_int(const char* text) {
  // strtol skips leading blanks and stops at the first character that is no digit, so "12abc"
  // gives 12 and "abc" gives 0. With a 64-bit long, 4294967297 becomes INT_MAX here, where a bare
  // cast would give 1.
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

// The reply is one more than the stored value, so -1 is reported as 0.
void cmd_last() { svr_reply(0, "+OK %d\r\n", sess.last_accessed + 1); }

// Words match by prefix and the argument is taken at a fixed offset behind them, so "dele5" works
// like "dele 5". Only QUIT can change the state.
int cmd_trans_state(int state, char* line) {
  if (is_command(line, "quit")) return cmd_quit();
  if (is_command(line, "dele")) {
    char* arg = skip_space(line + 4);
    if (!*arg) return svr_reply(state, "-ERR message number required (e.g.  DELE 1)\r\n");
    cmd_dele(to_int(arg));
    return state;
  }
  if (is_command(line, "last")) {
    cmd_last();
    return state;
  }
  if (is_command(line, "list")) {
    char* arg = skip_space(line + 4);
    cmd_list(*arg ? to_int(arg) : -1);
    return state;
  }
  if (is_command(line, "noop")) return svr_reply(state, "+OK\r\n");
  if (is_command(line, "retr")) {
    char* arg = skip_space(line + 4);
    if (!*arg) return svr_reply(state, "-ERR message number required (e.g.  RETR 1)\r\n");
    // The -1 stands where TOP passes its line count.
    cmd_retr(to_int(arg), -1);
    return state;
  }
  if (is_command(line, "rset")) {
    cmd_rset();
    return state;
  }
  if (is_command(line, "stat")) {
    cmd_stat();
    return state;
  }
  if (is_command(line, "top")) {
    char* arg = skip_space(line + 3);
    if (!*arg)
      return svr_reply(state, "-ERR message number and line count required (e.g.  TOP 1 7)\r\n");
    // For "top 3 20", to_int stops at the blank and gives 3; the loop then steps over the "3" and
    // the second number gives 20. "top 3" leaves arg at the end of the line, which selects 10
    // lines.
    const int n = to_int(arg);
    while (*arg && !std::isspace(static_cast<unsigned char>(*arg))) ++arg;
    arg = skip_space(arg);
    cmd_retr(n, *arg ? to_int(arg) : 10);
    return state;
  }
  if (is_command(line, "uidl")) {
    char* arg = skip_space(line + 4);
    cmd_uidl(*arg ? to_int(arg) : -1);
    return state;
  }
  return svr_reply(state, "%s  DELE, LAST, LIST, NOOP, RETR, RSET, STAT, TOP, UIDL  or  QUIT\r\n",
                   INVALID_COMMAND);
}

int cmd_halt_state(int state, char* line) {
  if (is_command(line, "quit")) return cmd_quit();
  if (is_command(line, "noop")) return svr_reply(state, "+OK\r\n");
  return svr_reply(state, "%s  NOOP  or  QUIT\r\n", INVALID_COMMAND);
}

void svr_session() {
  svr_reply(0, "+OK %s POP3 Server (Version %s) ready at %s\r\n", sess.svr_host, SVR_VERSION, sess.svr_stamp.data());
  // A failed greeting sticks, and the first reply's write reports it.
  (void)svr_send_reply(false);
  svr_command_loop(ST_USER, false);
}

// With reply_waiting the first pass skips reading and dispatch and goes straight to sending
// svr_buf; later passes read a command first.
void svr_command_loop(int state, bool reply_waiting) {
  std::array<char, CAPA_LINE_SIZE> cli_line;
  for (;;) {
    if (!reply_waiting) {
      // The limit covers only the wait for the line; it is cleared before the command runs, and
      // svr_send_reply sets its own.
      alarm(COMMAND_TIMEOUT);
      act_on_signal();
      char* line = get_line(cli_line.data(), cli_line_size(), stdin);
      alarm(0);
      if (!line) break;
      clean_line(line);
      // A line starting with p is logged without its text, so a password stays out of the log even
      // when the command word is mistyped.
      if (line[0] == 'p' || line[0] == 'P')
        debug_printf(true, "CLI: PASS\n");
      else if (tls_cert_file && is_command(line, "auth"))
        debug_printf(true, "CLI: AUTH\n");
      else
        debug_printf(true, "CLI: %s\n", line);

      // ext_command takes state by reference and has already set it when it returns true, so the
      // state's own handler must not run as well.
      if (!ext_command(state, line)) switch (state) {
        case ST_USER: state = cmd_user_state(state, line); break;
        case ST_PASS: state = cmd_pass_state(state, line); break;
        case ST_TRANS: state = cmd_trans_state(state, line); break;
        case ST_HALTED: state = cmd_halt_state(state, line); break;
        default: svr_abort(ABORT_CONFUSED);
      }
    }
    reply_waiting = false;

    debug_printf(true, "SVR: %s", sess.svr_buf.data());
    if (!svr_send_reply(true)) {
      // Saved first, because syslog and debug_printf may change errno.
      const int error = errno;
      syslog(LOG_MAIL | LOG_INFO, "main: fputs error %d", error);
      debug_printf(false, "main: fputs error: %d\n", error);
      break;
    }
    // The order matters: STLS is answered in the clear, and TLS may start only after that reply
    // has been sent.
    if (state == ST_DONE || !stls_after_reply()) break;
  }
  svr_end_session();
}
