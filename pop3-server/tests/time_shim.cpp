// SPDX-License-Identifier: BSD-2-Clause
// Preloaded into the server by the suites: records every alarm() and sleep()
// request and runs it scaled down, so time limits and delays can be tested at
// expiry without waiting them out.
//   TIME_SHIM_LOG        file that gets "alarm N" / "sleep N" lines
//   TIME_SHIM_ALARM_DIV  alarms last N/DIV seconds (unset: unchanged)
//   TIME_SHIM_SLEEP_DIV  sleeps last N/DIV seconds (unset: unchanged)
//   TIME_SHIM_NOW        what time() reports, in seconds since the epoch
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Opened at load: the server's pre-login process runs where no path reaches
// the log.
int log_fd = -1;

__attribute__((constructor)) void open_log() {
  if (const char* path = std::getenv("TIME_SHIM_LOG"))
    log_fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void record(const char* what, unsigned seconds) {
  if (log_fd < 0) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%s %u\n", what, seconds);
  (void)!::write(log_fd, line, static_cast<std::size_t>(n));
}

// Microseconds for `seconds` scaled by the divisor in `variable`.
long long scaled(const char* variable, unsigned seconds) {
  const char* text = std::getenv(variable);
  const long long div = text ? std::atoll(text) : 1;
  return static_cast<long long>(seconds) * 1000000 / (div > 0 ? div : 1);
}

}  // namespace

extern "C" unsigned alarm(unsigned seconds) {
  record("alarm", seconds);
  const long long us = seconds ? scaled("TIME_SHIM_ALARM_DIV", seconds) : 0;
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(us / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (seconds && us == 0) timer.it_value.tv_usec = 1;
  itimerval old{};
  ::setitimer(ITIMER_REAL, &timer, &old);
  return static_cast<unsigned>(old.it_value.tv_sec + (old.it_value.tv_usec ? 1 : 0));
}

extern "C" time_t time(time_t* out) {
  const char* now = std::getenv("TIME_SHIM_NOW");
  timespec ts{};
  if (now)
    ts.tv_sec = static_cast<time_t>(std::atoll(now));
  else
    ::clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}

extern "C" unsigned sleep(unsigned seconds) {
  record("sleep", seconds);
  const long long us = scaled("TIME_SHIM_SLEEP_DIV", seconds);
  timespec span{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (::nanosleep(&span, &span) != 0 && errno == EINTR) {
  }
  return 0;
}
