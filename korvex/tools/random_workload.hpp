// SPDX-License-Identifier: BSD-2-Clause
// A bounded random workload for korvex-sim's `random SEED COUNT`: reads,
// writes and erases of random offsets and lengths over the card's common
// regions, requests that cross a block, removals and reinsertions, and
// time passing, each step checked against a model of what the card must
// hold.
#pragma once

#include <cstdint>
#include <string>

#include "sim.hpp"

namespace ksim {

struct random_outcome {
  uint64_t steps = 0;      // steps taken, the one that differed included
  std::string difference;  // "" when every step held; else the first difference
  bool script_error = false;  // the card was not there to work on (difference says why)
};

[[nodiscard]] random_outcome random_workload(Sim& sim, uint64_t seed, uint64_t count);

}  // namespace ksim
