// SPDX-License-Identifier: BSD-2-Clause
// The loops every reader and writer of the spool and work files shares.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes all of length bytes to fd, going on after signals: false (errno
// set) on the first error.
[[nodiscard]] bool write_all(int fd, const char* data, std::size_t length);
// Reads length bytes of fd from offset, going on after signals and short
// reads, until length, the end of the file or an error: the bytes read
// (fewer only at the end), or -1 on an error.
[[nodiscard]] ssize_t pread_full(int fd, char* data, std::size_t length, off_t offset);
