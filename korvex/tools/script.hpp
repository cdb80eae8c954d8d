// SPDX-License-Identifier: BSD-2-Clause
// korvex-sim's script interpreter: one command a line, over a ksim::Sim.
#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace ksim {

struct run_options {
  // A waveform of the run to this file, whatever the script's trace says.
  std::string vcd;
};

// Runs the script from `in`, printing what happens to `out` and a script
// error ("korvex-sim: line N: ...") to `err`.  0 when the whole script ran,
// 2 on a script error, a waveform that cannot be written or a card image
// that cannot be written back.
int run_script(std::istream& in, std::ostream& out, std::ostream& err, const run_options& options = {});

}  // namespace ksim
