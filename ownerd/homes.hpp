// SPDX-License-Identifier: BSD-2-Clause
// Users' password entries, and what their home directories say about them.
// Homes are often closed to the server's own user (0700), so a helper
// process forked at start-up, before privileges are dropped, keeps the
// right to look into them and answers one fixed question over a socket.
#pragma once

#include <array>
#include <memory>
#include <pwd.h>
#include <sys/types.h>

// A password entry with room for texts of any length.
struct account_entry {
  passwd entry{};
  std::array<char, 1024> small{};
  std::unique_ptr<char[]> large;
};

// 1 found, 0 no entry for the uid, -1 the lookup failed (errno set).
[[nodiscard]] int account_lookup(uid_t uid, account_entry* account);
// The same by name.
[[nodiscard]] int account_named(const char* name, account_entry* account);

// Starts `helpers` helpers (at most 4) when .noident or users' files are
// honoured and the process may read what its later user may not; before
// any thread is started.  With more than one, what they read of users'
// files is kept (user_file_cache.hpp).  0, or -1 (logged).
[[nodiscard]] int homes_start(int helpers);

// Whether uid's home holds .noident: 1 yes, 0 no, -1 cannot tell.  Asks
// the helper when there is one, else looks at home itself.
[[nodiscard]] int noident_of(uid_t uid, const char* home);

// uid's ~/.ownerd, read as users.hpp's user_file_read does (by the helper
// with the user's own file-system rights when there is one): its length,
// 0 for none, -1 cannot tell or refused.
[[nodiscard]] ssize_t user_file_of(uid_t uid, const char* home, char* text, size_t size);

// The helper's side, on its end of the socket: answers until the server
// closes its end.
void homes_serve(int fd);
