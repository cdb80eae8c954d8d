// SPDX-License-Identifier: BSD-2-Clause
// The user's work directory under WORK_DIR: claimed for the user as root,
// opened and locked for the session, and the files in it.
#pragma once

#include <sys/types.h>

#include "unique_fd.hpp"

// Each user's work files live in a directory of that user's own, mode 0700,
// under WORK_DIR: no other user can take, link or replace them.
inline constexpr const char* WORK_DIR = "/var/spool/pop/";

// Names in the user's work directory.  The lock file is held for the whole
// session: it tells a running session from the leftovers of a killed one.
inline constexpr const char* WORK_NAME = "work";
inline constexpr const char* HOLD_NAME = "hold";
inline constexpr const char* STATE_NAME = "state";
inline constexpr const char* STATE_NEW_NAME = "state.new";

// Run as root before the switch to the user (uid, gid) called name: makes
// sure the user's work directory is a directory of that user's, mode 0700,
// putting aside whatever another user left in its place.
void mbox_claim(const char* name, uid_t uid, gid_t gid);
// Exit handler: removes this session's work file unless it must be kept.
void mbox_atexit();

// The session's work directory and its work and holding files for the
// spool at path, in sess.
void build_paths(const char* path);
enum class dir_hold {
  held,      // opened, and its lock taken
  busy,      // another session holds its lock
  unusable,  // there is no directory of this user's to use
};
// Opens the user's work directory, making it when it is missing, and takes
// its lock (mbox.dir, mbox.lock).
[[nodiscard]] dir_hold open_user_dir();
// Ends the hold on the work directory (the lock goes with its descriptor).
void release_user_dir();
// Opens name in the work directory, mode 0600 when made.
[[nodiscard]] unique_fd open_in_dir(const char* name, int flags);
[[nodiscard]] bool sync_dir();
[[nodiscard]] bool remove_in_dir(const char* name);
// Removes what a finished rewrite left, or leftovers whose mail the spool
// holds: the holding file, the work file, and only then the state file, so
// that a state file whose files are gone tells of a rewrite that had ended.
// False (errno set) when one of them stays.
[[nodiscard]] bool remove_leftovers();
// The work file was made: it goes at exit unless it must be kept.
void note_work_created();
// Removes the work file's name, if this session made it.
void remove_work_file();
