// SPDX-License-Identifier: BSD-2-Clause
// What the homes helper last read of each user's ~/.ownerd, kept so that a
// query about a user whose home is closed to the server costs no round
// trip to the helper.  The helper puts a watch on each home it reads, on
// an inotify instance the server reads too: the kernel queues an event on
// it before a change to the home's entries, or to a file in it, returns to
// whoever made it, so the server, which reads the queue before it trusts
// an answer, never answers from a file since changed.  An answer is also
// trusted only while the home's path leads to the directory that was read,
// and for at most cache_life: a watch does not see what is done on another
// host of a network file system, nor a change of a parent directory's
// modes.  SIGHUP forgets every answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace user_file_cache {

constexpr auto cache_life = std::chrono::seconds(5);
// Answers kept at most; then all are dropped and gathered again.
constexpr size_t most_kept = 1024;

// Where an answer came from, as the helper reports it: its watch on the
// home (-1: none, the answer is not to be kept) and the home's identity.
struct origin {
  int watch = -1;
  std::uint64_t device = 0, inode = 0;
};

// Makes the inotify instance; -1 when there is none (nothing is then
// kept).  Called once, before the helpers are forked; the helpers are
// handed this descriptor to add their watches to.
[[nodiscard]] int start();

// The answer kept for uid and home: its length (0 for no file), with the
// text copied into text; or -1 when none may be used.
[[nodiscard]] ssize_t find(uid_t uid, const char* home, char* text, size_t size);

// Taken just before the helper is asked; store() keeps the answer only if
// nothing changed in the home since.
[[nodiscard]] std::uint64_t mark();
void store(uid_t uid, const char* home, const origin& from, std::uint64_t marked, const char* text, ssize_t length);

// Drops every answer (SIGHUP).
void forget();

}  // namespace user_file_cache
