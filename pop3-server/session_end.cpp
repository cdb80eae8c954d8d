// SPDX-License-Identifier: BSD-2-Clause
#include "session_end.hpp"

#include "client_io.hpp"
#include "debug_log.hpp"
#include "mailbox.hpp"
#include "session.hpp"
#include "signals.hpp"
#include "startup.hpp"

#include <csignal>
#include <cstdlib>
#include <syslog.h>

// Ends the process on every path, closing the mailbox before svr_abort or std::exit, so no case
// needs a break.
void svr_end_for_signal(int sig) {
  // Tested ahead of the switch: a sent SIGSEGV aborts with 56, while a sent SIGFPE reaches the
  // default and exits 0.
  if (fault_when_sent(sig)) {
    mbox_close();
    svr_abort(ABORT_FAULT);
  }
  switch (sig) {
    case SIGALRM:
      mbox_close();
      svr_abort(ABORT_TIMEOUT);
    case SIGHUP:
    case SIGURG:
    case SIGTERM:
      mbox_close();
      svr_abort(ABORT_LOST_CLIENT);
    case SIGPIPE:
      mbox_close();
      svr_abort(ABORT_PIPE);
    default:
      debug_printf(true, "Caught misc signal %d\n", sig);
      debug_close();
      syslog(LOG_MAIL | LOG_INFO, "ERROR - Caught unhandled signal: %d", sig);
      mbox_close();
      std::exit(0);
  }
}

void svr_end_session() {
  mbox_close();
  conn_close();
  mbox_release_spent();
  // Unlike _exit, this runs the registered exit handlers and flushes stdio.
  std::exit(0);
}
