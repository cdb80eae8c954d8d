// SPDX-License-Identifier: BSD-2-Clause
// The locks every mail program on the host agrees on: fcntl on the spool
// and the dot lock SPOOL.lock beside it, plus flock for the tools that use
// only that, except on NFS where flock is itself a fcntl lock.
#pragma once

// True when the file behind fd lives on NFS (or its type cannot be read:
// the safe guess, since flock there conflicts with our own fcntl lock).
[[nodiscard]] bool on_nfs(int fd);

// Takes every lock on the spool open at fd, whose name is path, waiting
// for agents that hold any of them.  writable picks a write or a read fcntl
// lock.  False, with the reason in the log for the dot lock, when a lock
// cannot be had at all.
[[nodiscard]] bool lock_spool(int fd, const char* path, bool writable);
// Lets go of what lock_spool took, the dot lock first.
void unlock_spool(int fd, const char* path);

// Tries to take the lock that marks a work directory in use, on the open
// file fd: 0 when held, -1 with errno EWOULDBLOCK when another session has
// it.  An flock, or a fcntl lock on NFS, where the two are one.
[[nodiscard]] int try_lock_file(int fd);
