// SPDX-License-Identifier: BSD-2-Clause
// The reads, copies, comparisons and syncs that the mailbox's files share:
// the spool, the work file, the holding file and the state file.
#pragma once

#include <array>
#include <cstddef>
#include <sys/types.h>

#include "unique_fd.hpp"

inline constexpr std::size_t COPY_CHUNK = 512 * 1024;
// The one buffer the copies and comparisons go through (one thread uses
// them at a time); the login's scan reads the spool into it too.
[[nodiscard]] std::array<char, COPY_CHUNK>& copy_buffer();

// Opens the spool read-write where this user may write it, else read-only.
[[nodiscard]] unique_fd open_spool(const char* path, int extra_flags, bool* writable);
// read(), going on after signals.
[[nodiscard]] ssize_t read_some(int fd, char* data, std::size_t length);
// Appends length bytes of in from offset (to its end when length is -1) to out.
[[nodiscard]] bool copy_range(int in, off_t offset, long length, int out);
// Whether length bytes of a from a_at are the same as those of b from b_at
// (both must have them all).
[[nodiscard]] bool same_bytes(int a, off_t a_at, int b, off_t b_at, long length);
// fsync(), going on after signals.
[[nodiscard]] bool sync_fd(int fd);
// posix_fallocate with its error in errno.
[[nodiscard]] bool allocate(int fd, off_t offset, off_t length);
