// SPDX-License-Identifier: BSD-2-Clause
// The client connection: the command-line reader, the output queue and its
// writes, and the reply formatters.
#include "client_io.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "debug_log.hpp"
#include "limits.hpp"
#include "session.hpp"
#include "signals.hpp"
#include "tls.hpp"

namespace {

// Client output collects here and goes out in large writes.
constexpr std::size_t OUT_SIZE = 64 * 1024;
char out_buf[OUT_SIZE];
std::size_t out_len = 0;
bool out_failed = false;
int out_errno = 0;

[[nodiscard]] bool send_all(const char* text, std::size_t length, bool timed) {
  while (length > 0) {
    if (timed) alarm(WRITE_TIMEOUT);
    const ssize_t n = conn_write(text, length);
    if (n < 0) {
      // SIGPIPE on a reset connection ends the session, not this failure.
      act_on_signal();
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
// reset, that next write raises SIGPIPE, which ends the session.
[[nodiscard]] bool flush_out(bool timed) {
  const std::size_t length = out_len;
  out_len = 0;
  if (!send_all(out_buf, length, timed)) out_failed = true;
  if (out_failed) errno = out_errno;
  return !out_failed;
}

void queue(const char* text, std::size_t length, bool timed) {
  if (length > OUT_SIZE - out_len) {
    // A failure sticks in out_failed, which the callers report.
    (void)flush_out(timed);
    if (length >= OUT_SIZE) {
      if (!send_all(text, length, timed)) out_failed = true;
      return;
    }
  }
  std::memcpy(out_buf + out_len, text, length);
  out_len += length;
}

// Ends the line at the first `mark` at or after `start`, together with the
// white space in front of it, but never before `start`.
void cut_before(char* start, char mark) {
  char* end = std::strchr(start, mark);
  if (!end) return;
  while (end > start && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  *end = '\0';
}

// Client input another process had read ahead, served before the
// connection's own.
std::string preloaded;
std::size_t preloaded_at = 0;

// The command stream's reads: the connection is read only once it has
// something, so that every wait is in conn_wait.
ssize_t plain_read(void*, char* buf, std::size_t size) {
  if (preloaded_at < preloaded.size()) {
    const std::size_t n = std::min(size, preloaded.size() - preloaded_at);
    std::memcpy(buf, preloaded.data() + preloaded_at, n);
    preloaded_at += n;
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    if (!wait_ready(STDIN_FILENO, POLLIN)) return -1;
    const ssize_t n = ::read(STDIN_FILENO, buf, size);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

}  // namespace

char* skip_space(char* p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool is_command(const char* line, const char* word) { return std::strncmp(line, word, std::strlen(word)) == 0; }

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

void conn_open_input() {
  if (FILE* commands = fopencookie(nullptr, "r", cookie_io_functions_t{plain_read, nullptr, nullptr, nullptr}))
    stdin = commands;
}

void conn_preload_input(const char* text, std::size_t length) {
  preloaded.assign(text, length);
  preloaded_at = 0;
}

ssize_t conn_write(const char* text, std::size_t length) {
  if (tls_active()) return tls_write(text, length);
  for (;;) {
    act_on_signal();
    // Sent without blocking, so that a wait for a slow client happens in
    // conn_wait; SIGPIPE stays on, as the session's end relies on it.
    ssize_t n = ::send(STDOUT_FILENO, text, length, MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) {
      if (!wait_ready(STDOUT_FILENO, POLLOUT)) return -1;
      n = ::write(STDOUT_FILENO, text, length);
    }
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(STDOUT_FILENO, POLLOUT)) return -1;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

void conn_close() {
  tls_close();
  // The descriptors stay open, so that no later open takes their numbers;
  // shutting the socket down is what tells the client (on a pipe it fails
  // harmlessly).
  ::shutdown(STDOUT_FILENO, SHUT_WR);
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

bool svr_send_reply(bool timed) {
  queue(sess.svr_buf.data(), std::strlen(sess.svr_buf.data()), timed);
  return flush_out(timed);
}

void svr_drain_output(void (*send)(const char* text, std::size_t length)) {
  const std::size_t length = out_len;
  out_len = 0;
  if (!out_failed && length > 0) send(out_buf, length);
}

int svr_reply(int next, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(sess.svr_buf.data(), SVR_BUF_LIMIT, format, args);
  va_end(args);
  return next;
}

void svr_send_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(sess.svr_buf.data(), SVR_BUF_LIMIT, format, args);
  va_end(args);
  svr_data_out(sess.svr_buf.data());
}
