// SPDX-License-Identifier: BSD-2-Clause
// The separators of a spool held in a regular file, found by several
// threads at once, each reading its own stretch of the file: the index of
// a spool whose bytes the kernel copies (or clones) needs no pass of its own
// through one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keyed_hash.hpp"

struct spool_sep {
  long at;            // where the separator line starts
  long line_end;      // its newline, or -1 when the spool ends first
  long lines_before;  // newlines in the spool before it
  // With a key: the keyed hash of the bytes from `at` to the next separator
  // (or the end), when one thread read them all.
  std::uint64_t hash;
  bool hashed;
};

struct spool_marks {
  spool_sep* seps = nullptr;  // in spool order; malloc'd, the caller frees it
  long count = 0;
  long lines = 0;               // newlines in the whole spool
  bool ends_in_newline = true;  // the last byte is a newline (or there is none)
};

// Indexes the first size bytes of fd on at most `threads` threads, hashing
// the messages with key when it is given: 0, or -1 on a read error or an
// early end of the file.  Out of memory is svr_abort(ABORT_NO_MEMORY).
[[nodiscard]] int spool_find_separators(int fd, long size, int threads, const hash_key* key, spool_marks* out);
