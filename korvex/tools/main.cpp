// korvex-sim [SCRIPT]: runs a bench script (or standard input) against the
// driver on the simulated platform.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "script.hpp"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: korvex-sim [SCRIPT]\n";
    return 2;
  }
  if (argc == 1) return ksim::run_script(std::cin, std::cout, std::cerr);
  std::ifstream script(argv[1]);
  if (!script) {
    std::perror(argv[1]);
    return 2;
  }
  return ksim::run_script(script, std::cout, std::cerr);
}
