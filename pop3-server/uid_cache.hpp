// SPDX-License-Identifier: BSD-2-Clause
// Message ids kept between sessions (-u): a client that leaves its mail on
// the server asks for UIDL at every login, and the digests of a large
// mailbox cost more than the rest of the session.  Each message is known by
// a keyed hash of its separator line and lines, taken from the spool while
// it is indexed, and its length; an id is reused only for a message whose
// hash and length both match.  The ids live in the user's work directory,
// with the key, readable by the user alone.
#pragma once

#include <cstdint>

#include "keyed_hash.hpp"
#include "session.hpp"

// Set by -u.
extern bool uid_cache_wanted;

// Starts the cache for a mailbox loaded from the work directory dir_fd: the
// key of its file there, or a new one.  False when the cache is not wanted.
[[nodiscard]] bool uid_cache_begin(int dir_fd, hash_key* key);
// The hash of message index; messages without one are digested every time.
void uid_cache_note(int index, std::uint64_t hash);
// Gives every entry of table whose message the file knows its id.
void uid_cache_fill(msg_entry* table, int count);
// Writes the ids of the table's known messages back, when they differ from
// what the file held.
void uid_cache_save(const msg_entry* table, int count);
// The key of the cache begun, and the hash noted for message index.
[[nodiscard]] bool uid_cache_key(hash_key* key);
[[nodiscard]] bool uid_cache_hash(int index, std::uint64_t* hash);
// Writes the file when its key is not on disk yet, so that what else the
// key seals stays good for the next session.
void uid_cache_keep_key();
