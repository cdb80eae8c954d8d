// SPDX-License-Identifier: BSD-2-Clause
#include "debug_log.hpp"

#include <cstdarg>
#include <unistd.h>

FILE* debug_log = nullptr;

namespace {

constexpr const char* DEBUG_LOG_PATH = "/var/log/pop3.log";
int svr_pid = 0;

}  // namespace

void debug_open() {
  // Noted once, so a process forked later would still log under this id.
  svr_pid = static_cast<int>(getpid());
  debug_log = std::fopen(DEBUG_LOG_PATH, "a+");
}

void debug_printf(bool flush, const char* format, ...) {
  // A failed fopen leaves the pointer null, which turns logging off.
  if (!debug_log) return;
  std::fprintf(debug_log, "[%d] ", svr_pid);
  va_list args;
  va_start(args, format);
  std::vfprintf(debug_log, format, args);
  va_end(args);
  if (flush) std::fflush(debug_log);
}

void debug_close() {
  if (debug_log) {
    std::fclose(debug_log);
    // Makes later debug_printf calls do nothing and a second close harmless.
    debug_log = nullptr;
  }
}
