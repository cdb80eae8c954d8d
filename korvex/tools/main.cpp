// korvex-sim [--vcd FILE] [SCRIPT]: runs a bench script (or standard input)
// against the driver on the simulated platform, optionally writing a
// waveform of the run.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "script.hpp"

int main(int argc, char** argv) {
  ksim::run_options options;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--vcd") == 0) {
    if (arg + 1 >= argc) {
      std::cerr << "usage: korvex-sim [--vcd FILE] [SCRIPT]\n";
      return 2;
    }
    options.vcd = argv[arg + 1];
    arg += 2;
  }
  if (argc - arg > 1) {
    std::cerr << "usage: korvex-sim [--vcd FILE] [SCRIPT]\n";
    return 2;
  }
  if (arg == argc) return ksim::run_script(std::cin, std::cout, std::cerr, options);
  std::ifstream script(argv[arg]);
  if (!script) {
    std::perror(argv[arg]);
    return 2;
  }
  return ksim::run_script(script, std::cout, std::cerr, options);
}
