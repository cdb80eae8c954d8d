// SPDX-License-Identifier: BSD-2-Clause
// The pre-login process's system-call filter.
#pragma once

// Installs it: after this only the calls the pre-login process makes are
// allowed (file opens and new sockets fail with EACCES, signals reach only
// the process itself); any other call kills the process, which its monitor
// reports as a fault.  True when installed or when the kernel or the build
// has none to offer (sanitizer builds: their run-time makes calls no list
// can foresee), false on failure.
[[nodiscard]] bool install_prelogin_filter();
// Whether this build installs one at all.
bool prelogin_filter_built();
// In sanitizer builds, whatever their run-time must do before the process
// loses its root directory and privileges.
void sanitizers_before_confinement();
