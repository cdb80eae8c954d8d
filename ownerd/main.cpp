// SPDX-License-Identifier: BSD-2-Clause
#include <cstdio>
#include <cstdlib>

#include "startup.hpp"

int main(int argc, char** argv) {
  const int status = server_main(argc, argv);
  // The lookup and timer threads are never joined: leave without tearing
  // down the state they are still using.
  std::fflush(nullptr);
  std::_Exit(status);
}
