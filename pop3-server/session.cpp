// The command session: line reader and normaliser, client output, the
// transaction and halted states, NOOP, LAST, QUIT and the command loop.
#include "mailbox.hpp"
#include "session.hpp"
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

constexpr unsigned COMMAND_TIMEOUT = 600;
constexpr unsigned WRITE_TIMEOUT = 120;

// Client output collects here and goes out in large writes.
constexpr std::size_t OUT_SIZE = 64 * 1024;
char out_buf[OUT_SIZE];
std::size_t out_len = 0;
bool out_failed = false;
int out_errno = 0;

bool write_all(const char* text, std::size_t length, bool timed) {
  while (length > 0) {
    if (timed) alarm(WRITE_TIMEOUT);
    const ssize_t n = conn_write(text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      out_errno = errno;
      if (timed) alarm(0);
      return false;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
  if (timed) alarm(0);
  return true;
}

// A failed write does not stop the next one: on a connection the client has
// reset, that next write raises SIGPIPE, whose handler ends the session.
bool flush_out(bool timed) {
  const std::size_t length = out_len;
  out_len = 0;
  if (!write_all(out_buf, length, timed)) out_failed = true;
  if (out_failed) errno = out_errno;
  return !out_failed;
}

void queue(const char* text, std::size_t length, bool timed) {
  if (length > OUT_SIZE - out_len) {
    flush_out(timed);
    if (length >= OUT_SIZE) {
      if (!write_all(text, length, timed)) out_failed = true;
      return;
    }
  }
  std::memcpy(out_buf + out_len, text, length);
  out_len += length;
}

// The C library's atoi, but a number too large for an int stays out of range
// instead of wrapping into a valid one.
int to_int(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Ends the line at the first `mark` at or after `start`, together with the
// white space in front of it, but never before `start`.
void cut_before(char* start, char mark) {
  char* end = std::strchr(start, mark);
  if (!end) return;
  while (end > start && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  *end = '\0';
}

bool is_command(const char* line, const char* word) {
  return std::strncmp(line, word, std::strlen(word)) == 0;
}

}  // namespace

char* skip_space(char* p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

char* get_line(char* buf, int size, FILE* stream) {
  if (size < 2) return nullptr;
  int n = 0;
  int ch = EOF;
  while (n < size - 1 && (ch = getc_unlocked(stream)) != EOF) {
    buf[n++] = static_cast<char>(ch);
    if (ch == '\n') break;
  }
  if (n == 0) return nullptr;
  buf[n] = '\0';
  if (n == size - 1 && buf[n - 1] != '\n') {
    buf[n - 1] = '\n';
    while ((ch = getc_unlocked(stream)) != EOF && ch != '\n') {
    }
  }
  return buf;
}

void clean_line(char* line) {
  char* p = line;
  for (; *p; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    if (std::isspace(ch)) break;
    if (std::isupper(ch)) *p = static_cast<char>(std::tolower(ch));
  }
  cut_before(p, '\r');
  cut_before(p, '\n');
}

void svr_write(const char* text, std::size_t length) {
  queue(text, length, true);
  if (out_failed) {
    syslog(LOG_MAIL | LOG_INFO, "svr_data_out: fputs error %d", out_errno);
    debug_printf(false, "svr_data_out: fputs error: %d\n", out_errno);
  }
}

void svr_data_out(const char* text) { svr_write(text, std::strlen(text)); }

bool svr_flush() { return flush_out(true); }

void svr_drain_output(void (*send)(const char* text, std::size_t length)) {
  const std::size_t length = out_len;
  out_len = 0;
  if (!out_failed && length > 0) send(out_buf, length);
}

int svr_reply(int next, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(svr_buf.data(), SVR_BUF_LIMIT, format, args);
  va_end(args);
  return next;
}

void cmd_last() {
  std::snprintf(svr_buf.data(), SVR_BUF_LIMIT, "+OK %d\r\n", last_accessed + 1);
}

int cmd_quit() {
  mbox_close();
  std::snprintf(svr_buf.data(), SVR_BUF_LIMIT, "+OK %s POP3 Server (Version %s) shutdown.\r\n",
                svr_host, SVR_VERSION);
  return ST_DONE;
}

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
  std::snprintf(svr_buf.data(), SVR_BUF_LIMIT, "+OK %s POP3 Server (Version %s) ready at %s\r\n",
                svr_host, SVR_VERSION, svr_stamp.data());
  queue(svr_buf.data(), std::strlen(svr_buf.data()), false);
  flush_out(false);

  std::array<char, CAPA_LINE_SIZE> cli_line;
  int state = ST_USER;
  for (;;) {
    alarm(COMMAND_TIMEOUT);
    char* line = get_line(cli_line.data(), cli_line_size(), stdin);
    alarm(0);
    if (!line) break;
    clean_line(line);
    if (line[0] == 'p' || line[0] == 'P')
      debug_printf(true, "CLI: PASS\n");
    else if (tls_cert_file && is_command(line, "auth"))
      debug_printf(true, "CLI: AUTH\n");
    else
      debug_printf(true, "CLI: %s\n", line);

    if (!ext_command(state, line)) switch (state) {
      case ST_USER: state = cmd_user_state(state, line); break;
      case ST_PASS: state = cmd_pass_state(state, line); break;
      case ST_TRANS: state = cmd_trans_state(state, line); break;
      case ST_HALTED: state = cmd_halt_state(state, line); break;
      default: svr_abort(ABORT_CONFUSED);
    }

    debug_printf(true, "SVR: %s", svr_buf.data());
    queue(svr_buf.data(), std::strlen(svr_buf.data()), true);
    if (!svr_flush()) {
      const int error = out_errno;
      syslog(LOG_MAIL | LOG_INFO, "main: fputs error %d", error);
      debug_printf(false, "main: fputs error: %d\n", error);
      break;
    }
    if (state == ST_DONE || !stls_after_reply()) break;
  }
  mbox_close();
  std::exit(0);
}
