// SPDX-License-Identifier: BSD-2-Clause
// Compiled as a driver file by the build's boundary tests: the simulator's
// headers must be out of reach, the driver's and the kernel's within it.
#if defined(PROBE_SIM_BESIDE)
#include "platform/sim.hpp"
#elif defined(PROBE_SIM_FLAT)
#include "sim.hpp"
#else
#include "flash.hpp"
#include "kernel.hpp"
#endif
