// SPDX-License-Identifier: BSD-2-Clause
// A korvex-sim script run in-process, for the suites that drive the bench
// through its script language.
#pragma once

#include <sstream>
#include <string>

#include "script.hpp"

namespace script_fixture {

struct ran {
  int status;
  std::string out, err;
};

inline ran run(const std::string& script) {
  std::istringstream in(script);
  std::ostringstream out, err;
  int status = ksim::run_script(in, out, err);
  return {status, out.str(), err.str()};
}

}  // namespace script_fixture
