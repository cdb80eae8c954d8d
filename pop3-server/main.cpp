// SPDX-License-Identifier: BSD-2-Clause
#include "commands.hpp"
#include "options.hpp"
#include "privsep.hpp"
#include "session_end.hpp"
#include "signals.hpp"
#include "startup.hpp"
#include "tls.hpp"

#include <syslog.h>

// Installs the signal and TLS hooks first, then scans the options and initialises; the command
// loop runs last, on what privsep_start returns.
int main(int argc, char** argv) {
  set_signal_ending(svr_end_for_signal);
  tls_on_handshake(prelogin_note_tls);
  scan_args(argc, argv);
  svr_init();
  openlog(argv[0], LOG_PID, LOG_MAIL);
  svr_timestamp();
  svr_command_loop(privsep_start(argv[0]), true);
}
