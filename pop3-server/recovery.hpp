// SPDX-License-Identifier: BSD-2-Clause
// The mail a killed session left in the user's work directory, put back
// into the spool at the next login: a rewrite finished from its recorded
// state, or leftovers without one put back where the spool does not
// provably hold them.
#pragma once

// Run with the work directory held (mbox.dir): true when done or nothing
// was left (or its mail waits for a spool that only delivery can make),
// false on failure, with every file kept.
[[nodiscard]] bool recover(const char* path);
