// SPDX-License-Identifier: BSD-2-Clause
// UIDL's digests on every core the process may use: the messages split into
// runs of about equal bytes, one thread per run, each with its own MD5
// context, buffer and reads of the work file.
#pragma once

#include <memory>

#include "session.hpp"

// The threads this process may run side by side: the cores it is allowed
// on, at least one.
[[nodiscard]] int usable_cores();
// Computes and stores the uid of every entry of table without one that it
// can read whole, on at most `cores` threads; the returned flags mark those
// entries.  Null
// when one thread is all the mailbox is worth (or memory is short): nothing
// was done then.  Entries not marked are left to the caller's own path.
std::unique_ptr<bool[]> msg_uids_parallel(msg_entry* table, int count, int fd, int cores);
