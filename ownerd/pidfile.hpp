// SPDX-License-Identifier: BSD-2-Clause
// The pid file, and taking it back when start-up fails after writing it.
#pragma once

// Null and "none" both mean no pid file.
[[nodiscard]] bool pidfile_wanted(const char* path);
void write_pidfile(const char* path);
// Removes the file written by this process.  Once root is given up the
// directory may not be writable any more: the file is emptied instead.
void pidfile_withdraw();
// Start-up is done: the file stays, and its descriptor is let go.
void pidfile_keep();
// Removes path if it still names pid; for a parent whose child failed.
void pidfile_remove_if(const char* path, long pid);
