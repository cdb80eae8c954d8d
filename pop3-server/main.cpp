#include "session.hpp"
#include "tls.hpp"

#include <syslog.h>

int main(int argc, char** argv) {
  scan_args(argc, argv);
  svr_init();
  openlog(argv[0], LOG_PID, LOG_MAIL);
  tls_setup();
  svr_timestamp();
  svr_session();
}
