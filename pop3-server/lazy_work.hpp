// SPDX-License-Identifier: BSD-2-Clause
// The work file of a mailbox whose table came from its record (-u): made
// only when the session first needs the messages' bytes, from the spool as
// it is then, under the spool's lock.  A spool no longer as it was at login
// must still hold the recorded messages, byte for byte, where the table has
// them.
#pragma once

#include <ctime>

#include "keyed_hash.hpp"
#include "spool_record.hpp"

// Starts a session on the table of r, taken at login at seen_at; dirty when
// r differs from the record on disk.
void lazy_work_begin(spool_record&& r, const hash_key& key, const timespec& seen_at, bool dirty);
// The table came from the record and no work file has been made.
[[nodiscard]] bool lazy_work_pending();
enum fill_result { FILL_DONE, FILL_FAILED, FILL_CHANGED };
// Fills the empty work_fd with the recorded part of spool_fd, which the
// caller holds locked: FILL_FAILED on a read or write error (errno set),
// FILL_CHANGED when those bytes are not the recorded messages.
[[nodiscard]] fill_result lazy_work_fill(int spool_fd, int work_fd);
// The work file is made, or the session is over.
void lazy_work_done();
// The record the session began with, and whether it must be written again.
[[nodiscard]] const spool_record* lazy_work_record(bool* dirty);
void lazy_work_end();
