// SPDX-License-Identifier: BSD-2-Clause
// The spool as this server last saw it (-u): its identity and its message
// table, kept beside the ids in the user's work directory.  A login that
// finds the spool still so takes the table from here and reads none of the
// spool; one that finds it only grown checks the recorded messages by their
// keyed hashes and indexes the new ones alone.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <vector>

#include "keyed_hash.hpp"

// What tells one state of a spool from another: a spool written in any byte
// has another ctime, which its writer cannot set back.
struct spool_identity {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const spool_identity&) const = default;
};
[[nodiscard]] spool_identity identity_of(const struct stat& st);

// One message: its separator at `at`, its lines from `offset` for raw_len
// bytes, `octets` as sent without the recipient line, the keyed hash of
// the bytes from `at` to the next separator, and its id (all NUL when
// none was computed).
struct record_entry {
  std::int64_t at, offset, raw_len, octets;
  std::uint64_t hash;
  char id[32];
};
static_assert(sizeof(record_entry) == 72);

struct spool_record {
  spool_identity seen;
  std::int64_t preamble_len = 0;
  std::uint64_t preamble_hash = 0;  // keyed hash of the bytes before the first separator
  std::vector<record_entry> entries;
};

// The record in the work directory dir_fd, when there is one of this user's,
// mode 0600, whole and sealed with key: anything else is passed over, and
// replaced by the next write.
[[nodiscard]] bool spool_record_read(int dir_fd, const hash_key& key, int threads, spool_record* out);
// Replaces the record, written aside and renamed over it: false when the new
// one could not be written (the old one is removed then, as stale).
[[nodiscard]] bool spool_record_write(int dir_fd, const hash_key& key, const spool_record& r);
void spool_record_remove(int dir_fd);
// The seal of a record: its header (head, as stored) and the `length` bytes
// of its entries, hashed with key on up to `threads` threads.
[[nodiscard]] std::uint64_t record_seal(const hash_key& key, const char* head, const char* data, std::size_t length,
                                        int threads);

// Whether an identity taken at seen_at can be trusted by its times alone,
// and the mark that makes one match no spool's (its bytes are checked then).
[[nodiscard]] bool identity_settled(const spool_identity& id, const timespec& seen_at);
void unsettle(spool_identity* id);

// The keyed hashes of the byte ranges [from[i], to[i]) of fd, on up to
// `threads` threads: false on a read error or an early end.
[[nodiscard]] bool hash_ranges(int fd, const hash_key& key, const std::vector<std::int64_t>& from,
                               const std::vector<std::int64_t>& to, int threads, std::vector<std::uint64_t>* out);
// True when the preamble and every message of r are in fd at their recorded
// places, byte for byte as far as their keyed hashes tell.
[[nodiscard]] bool record_matches(int fd, const hash_key& key, const spool_record& r, int threads);

enum record_fit { RECORD_SAME, RECORD_GREW, RECORD_OTHER };
// How the spool fd (locked, its status st) stands to the record: RECORD_SAME
// when its identity is the recorded one; RECORD_GREW when it is the same
// file, longer, with a separator line where the recorded part ends and that
// part as recorded: r then also holds the new messages (their hashes and
// ids) and the spool's identity now, as it does for the same file of the
// recorded size whose times differ but whose bytes are as recorded;
// RECORD_OTHER for anything else.
[[nodiscard]] record_fit spool_record_fit(int fd, const struct stat& st, const hash_key& key, int threads,
                                          spool_record* r);
