// korvex-sim's script interpreter: one command a line, over a ksim::Sim.
#pragma once

#include <istream>
#include <ostream>

namespace ksim {

// Runs the script from `in`, printing what happens to `out` and a script
// error ("korvex-sim: line N: ...") to `err`.  0 when the whole script ran,
// 2 on a script error.
int run_script(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace ksim
