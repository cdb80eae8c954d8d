// SPDX-License-Identifier: BSD-2-Clause
// korvex-sim scripts from the fuzzer: the interpreter, the platform and the
// driver must answer any script with output or a script error, never a
// crash.  Scripts are kept short and their transfers small so that every
// input runs in well under a second.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "script.hpp"

namespace {

constexpr size_t max_bytes = 600;
constexpr int max_lines = 10;

// Rejects numbers that would only make an input slow: outside region and
// tick lines, no number above five decimal or four hex digits (one in a
// random workload, whose every step is a request), no k or m; and the
// commands that write files.
bool small_enough(const std::string& script) {
  int lines = 0;
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) {
    if (++lines > max_lines) return false;
    // Files named by a script would be made wherever the fuzzer runs.
    if (line.find("trace") != std::string::npos || line.find("image") != std::string::npos) return false;
    if (line.rfind("region", 0) == 0 || line.rfind("tick", 0) == 0) continue;
    size_t most = line.find("random") != std::string::npos ? 1 : 5;
    for (char& c : line)
      if (c == ':' || c == '\t' || c == '\r') c = ' ';
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      if (w[0] < '0' || w[0] > '9') continue;
      bool hex = w.size() > 1 && (w[1] == 'x' || w[1] == 'X');
      if (w.back() == 'k' || w.back() == 'm' || w.size() > (hex ? most + 1 : most)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > max_bytes) return 0;
  std::string script(reinterpret_cast<const char*>(data), size);
  if (!small_enough(script)) return 0;
  std::istringstream in(script);
  std::ostringstream out, err;
  ksim::run_script(in, out, err);
  return 0;
}
