// SPDX-License-Identifier: BSD-2-Clause
// The command line.
#pragma once

// Sets the options' settings from argv; usage errors, -h and -V end the
// process.
void scan_args(int argc, char** argv);
