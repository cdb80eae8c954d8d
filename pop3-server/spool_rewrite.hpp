// SPDX-License-Identifier: BSD-2-Clause
// A rewrite of the spool, recorded in the state file before the spool is
// touched, so that a session killed at any point can be finished by the next
// login.  The write-back and the recovery both carry it out.
#pragma once

#include <sys/stat.h>

// The spool's new content is the kept part of the work file (all of it, in
// a recovery) followed by the holding file.  It is written over the old
// content in place and cut to length last; while it is written the spool's
// size stays end_len, so that mail delivered after a crash is found at
// end_len.
struct rewrite_plan {
  long pre_len = 0;    // spool size when the rewrite began
  long hold_len = 0;   // bytes of the holding file
  long final_len = 0;  // the spool's length once rewritten
  long end_len = 0;    // the larger of pre_len and final_len
  unsigned long dev = 0, ino = 0;
};
// The plan for a spool (as it stands) to hold kept_len bytes of the work
// file, then hold_len of the holding file.
[[nodiscard]] rewrite_plan plan_for(const struct stat& spool, long kept_len, long hold_len);

// Phases as the state file names them: growing the spool to end_len,
// writing it, cutting it to final_len.
inline constexpr char PHASE_EXTEND = 'e';
inline constexpr char PHASE_WRITE = 'w';
inline constexpr char PHASE_CUT = 'c';

// Replaces the state file with one naming phase; false when it may not be on
// disk.
[[nodiscard]] bool write_state(char phase, const rewrite_plan& p);
enum class state_read {
  none,        // no rewrite was left unfinished
  found,       // the phase and plan of an unfinished one
  unreadable,  // the state file cannot be read
};
[[nodiscard]] state_read read_state(char* phase, rewrite_plan* p);

// The bytes of the work file's messages not marked deleted, with the text
// before the first separator.
[[nodiscard]] long kept_length();

enum class rewrite_result {
  done,       // the spool whole and on disk; the state file stays for the caller to remove after its files
  untouched,  // failed before the spool changed (never in a recovery, whose earlier state must stay)
  failed,     // every file kept for the next login
};
// Carries out a rewrite of spool_fd from the work file (whole, or its kept
// messages) and the holding file.
[[nodiscard]] rewrite_result rewrite_spool(int spool_fd, int work_fd, bool whole_work, int hold_fd,
                                           const rewrite_plan& p, bool recovering);
