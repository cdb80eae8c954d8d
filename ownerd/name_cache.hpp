// SPDX-License-Identifier: BSD-2-Clause
// Whether a name a user chose for their replies is another local user's,
// remembered per name: asking the name databases costs more than all else
// such a query does, above all for a name they do not know, which every
// source in the switch is asked about.  An answer is trusted while
// /etc/passwd is the same file, unchanged, and for at most name_life,
// which bounds how late a change in a source other than the files is seen.
// SIGHUP forgets every answer; a lookup that failed is never kept.
#pragma once

#include <chrono>
#include <cstddef>

namespace name_cache {

constexpr auto name_life = std::chrono::seconds(5);
// Names kept at most; then all are dropped and gathered again.
constexpr size_t most_kept = 1024;
// The file whose change makes every answer stale.
constexpr const char* password_file = "/etc/passwd";

// 1: the name is a local user's; 0: it is no one's; -1: the lookup failed.
[[nodiscard]] int known_user(const char* name);

// Drops every answer (SIGHUP).
void forget();

}  // namespace name_cache
