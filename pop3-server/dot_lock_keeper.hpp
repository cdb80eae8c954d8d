// SPDX-License-Identifier: BSD-2-Clause
// The spool directory is the mail group's (Debian's 2775 root:mail), so a
// session running as its user cannot make the dot lock itself; liblockfile
// would run its setgid helper for every lock and unlock, a fork and an exec
// each.  Instead a small process made at login keeps the user's uid and the
// directory's group and makes and removes that one dot lock on request.
#pragma once

#include <sys/types.h>

// As root, after the supplementary groups are set and before the switch to
// uid: starts the keeper for the dot lock of spool when uid cannot write
// the spool's directory (nothing otherwise).  False when it was needed and
// could not be started; the locks then go through liblockfile's helper.
[[nodiscard]] bool dot_lock_keeper_start(const char* spool, uid_t uid);

// lockfile_create(SPOOL.lock, 0, L_PID) done by the keeper: its result, or
// -2 when there is no keeper for dot.
[[nodiscard]] int dot_lock_keeper_lock(const char* dot);
// lockfile_remove(SPOOL.lock), sent to the keeper and not waited for (the
// keeper logs a failure): 0, -1 when the keeper is gone, -2 as above.
[[nodiscard]] int dot_lock_keeper_unlock(const char* dot);
