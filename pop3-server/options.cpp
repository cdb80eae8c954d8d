// SPDX-License-Identifier: BSD-2-Clause
// The command line: each option into the setting of the part it is for.
#include "options.hpp"

#include "pam_login.hpp"
#include "privsep.hpp"
#include "session.hpp"
#include "startup.hpp"
#include "tls.hpp"
#include "uid_cache.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Parses the command line with getopt into globals that other parts of the server read. scan_args
// walks the options once and checks their combinations only after the loop, so their order on the
// command line does not matter there. Numbers go through number_option. A usage error ends the
// process with status 1 after a message on stderr, so scan_args returns only when its checks have
// passed.
[[noreturn]] void usage(const char* name) {
  std::fprintf(stderr,
               "Usage: %s [options]\n"
               "  -h       Help - this message\n"
               "  -d       Debug logging mode\n"
               "  -i       Inetd mode (default)\n"
               "  -b       Background daemon mode\n"
               "  -p port  Listening port number\n"
               "  -n nval  Children to run 'niced'\n"
               "  -c file  TLS certificate chain (PEM); offers STLS\n"
               "  -k file  TLS private key (PEM); default: the -c file\n"
               "  -s       Implicit TLS: handshake before the greeting (pop3s)\n"
               "  -r       Refuse USER, PASS and AUTH PLAIN until TLS is active\n"
               "  -u       Keep UIDL's ids between sessions (large mailboxes)\n"
               "  -P svc   Password logins through the PAM service svc\n"
               "  -U user  Account of the pre-login process (default %s)\n"
               "  -V       Version, and whether TLS can be loaded\n",
               name, PRELOGIN_ACCOUNT);
  std::exit(1);
}

[[noreturn]] void bad_option(const char* text) {
  std::fputs(text, stderr);
  std::fputs("  Use '-h' for help.\n", stderr);
  std::exit(1);
}

// A whole decimal number in int's range, or the usage error.
int number_option(char option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // Each test catches another case: "" leaves end at text, "12x" leaves it at the x, and
  // 3000000000 fits a 64-bit long but exceeds INT_MAX.
  if (errno != 0 || end == text || *end != '\0' || value < INT_MIN || value > INT_MAX) {
    char line[160];
    // Cuts the quoted argument at 80 characters, so the whole message fits the buffer with its
    // newline.
    std::snprintf(line, sizeof line, "Option %c needs a number, not \"%.80s\".\n", option, text);
    bad_option(line);
  }
  return static_cast<int>(value);
}

[[noreturn]] void print_version(const char* name) {
  std::string why;
  const bool tls = tls_loadable(why);
  std::printf("%s version %s (%s)\nTLS: %s%s\n", name, SVR_VERSION, SVR_RELEASE, tls ? "available, " : "not available: ",
              why.c_str());
  // Buffered output may fail only when it is flushed, so the status is 0 only if the flush worked
  // too.
  std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

}  // namespace

void scan_args(int argc, char** argv) {
  bool background = false;
  bool inetd = false;
  int option;
  while ((option = getopt(argc, argv, "p:n:dibhc:k:sruP:U:V")) != -1) {
    switch (option) {
      case 'd': debug_mode = true; break;
      case 'i': inetd = true; break;
      case 'b': background = true; break;
      case 'p': break;  // accepted for old command lines; inetd gives the port
      case 'n': nice_incr = number_option('n', optarg); break;
      case 'c': tls_cert_file = optarg; break;
      case 'k': tls_key_file = optarg; break;
      case 's': tls_implicit = 1; break;
      case 'r': tls_required = 1; break;
      case 'u': uid_cache_wanted = true; break;
      // optarg points into argv, so the stored pointer stays good until the process ends.
      case 'P': pam_service = optarg; break;
      case 'U': prelogin_account = optarg; break;
      // Ends the process during the scan, so nothing falls through to default and later options
      // are not looked at.
      case 'V': print_version(argv[0]);
      // Both -h and options getopt does not know land here, with status 1.
      default: usage(argv[0]);
    }
  }
  if (background && inetd) bad_option("Options b and i are mutually exclusive.\n");
  if (!tls_cert_file && (tls_key_file || tls_implicit || tls_required))
    bad_option("Options k, s and r need a certificate (-c).\n");
}
