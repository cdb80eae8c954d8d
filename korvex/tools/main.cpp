// SPDX-License-Identifier: BSD-2-Clause
// korvex-sim [--vcd FILE] [SCRIPT]: runs a bench script (or standard input)
// against the driver on the simulated platform, optionally writing a
// waveform of the run.
#include <getopt.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "script.hpp"

namespace {

constexpr const char* usage = "usage: korvex-sim [--vcd FILE] [SCRIPT]\n";
constexpr const char* help =
    "Runs the korvex flash driver on a simulated card: commands from SCRIPT\n"
    "or standard input, one a line; prints what happens.\n"
    "\n"
    "  --vcd FILE   write a waveform of the run to FILE (VCD)\n"
    "  --help       show this text and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Exit status: 0 when the whole script ran, 1 when an expect line did not\n"
    "hold, 2 on a script error.  See korvex-sim(1).\n";
constexpr const char* version = "korvex-sim 1.1\n";

}  // namespace

int main(int argc, char** argv) {
  // The null "flag" field makes getopt_long return the last member, so each long option arrives in
  // the switch as its letter. The short option string names no letters, so -v, -h and -V are not
  // accepted.
  static const option options[] = {
      {"vcd", required_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  ksim::run_options run;
  opterr = 0;  // the usage line says it, once
  // The "+" stops parsing at the first argument that is not an option, so options must come before
  // SCRIPT. The ":" after it makes a missing argument return ':' rather than '?', which lets the
  // message tell the two cases apart.
  for (int c; (c = getopt_long(argc, argv, "+:", options, nullptr)) != -1;) {
    switch (c) {
    case 'v': run.vcd = optarg; break;
    case 'h': std::cout << usage << '\n' << help; return 0;
    case 'V': std::cout << version; return 0;
    default:
      // For a lone "--vcd", optind is already 2, so argv[optind - 1] is the "--vcd" to name.
      std::cerr << "korvex-sim: " << (c == ':' ? "option needs an argument" : "unknown option") << ": "
                << argv[optind - 1] << '\n'
                << usage;
      return 2;
    }
  }
  if (argc - optind > 1) {
    std::cerr << usage;
    return 2;
  }
  // No argument is left after the options, so the script comes from standard input.
  if (optind == argc) return ksim::run_script(std::cin, std::cout, std::cerr, run);
  std::ifstream script(argv[optind]);
  if (!script) {
    std::perror(argv[optind]);
    return 2;
  }
  return ksim::run_script(script, std::cout, std::cerr, run);
}
