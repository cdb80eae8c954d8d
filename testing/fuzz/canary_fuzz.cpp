// SPDX-License-Identifier: BSD-2-Clause
// A target that aborts on its own seed: its run must fail.  If it passes (or
// is skipped), the fuzz harness reports findings as successes and every other
// fuzz result of the run means nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr char trigger[] = "canary";
  if (size >= sizeof trigger - 1 && std::memcmp(data, trigger, sizeof trigger - 1) == 0) std::abort();
  return 0;
}
