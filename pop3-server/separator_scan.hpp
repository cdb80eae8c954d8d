// SPDX-License-Identifier: BSD-2-Clause
// Where a message starts in a spool: a line whose first five bytes are
// "From ".  Every reader that indexes a spool walks its lines through here,
// so that they all find the same messages in the same bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

inline constexpr std::string_view SEPARATOR = "From ";

// Whether the line starting at p is a separator, judged from the bytes
// before view_end: one with fewer bytes in view is not.
[[nodiscard]] inline bool is_separator(const char* p, const char* view_end) {
  return static_cast<std::size_t>(view_end - p) >= SEPARATOR.size() &&
         std::memcmp(p, SEPARATOR.data(), SEPARATOR.size()) == 0;
}

// Walks the lines of [p, end): at_separator(s) for each separator starting
// at s (p itself is a line start only when line_start says so), judged with
// the bytes up to view_end, and at_newline(nl) for each newline.  Either
// returning false stops the walk.  The result is where it stopped: the
// separator, just past the newline, or end.
template <class AtSeparator, class AtNewline>
[[nodiscard]] const char* walk_lines(const char* p, const char* end, const char* view_end, bool line_start,
                                     AtSeparator&& at_separator, AtNewline&& at_newline) {
  while (p < end) {
    if (line_start && is_separator(p, view_end) && !at_separator(p)) return p;
    const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) return end;
    p = nl + 1;
    if (!at_newline(nl)) return p;
    line_start = true;
  }
  return p;
}
