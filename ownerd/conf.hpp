// SPDX-License-Identifier: BSD-2-Clause
// The configuration file and the value parsers shared with the command line.
// Each str2* parser returns 0 with the value stored, or -1 with *out untouched.
#pragma once

#include <cstdio>

// 0 when the file was read (whatever its lines held), -1 when it could not
// be opened (logged unless quiet).  Every bad line is logged at LOG_ERR and
// skipped.  An "include" of a file already being read, or one that would
// hold more than 16 files open at once, is logged and skipped as well.
// A blank "result:opsys" restores the default "UNIX": replies always carry
// the field.  "result:opsys" and "result:charset" texts longer than
// longest_reply_text (48) are refused, as a reply could not hold them.
[[nodiscard]] int conf_parse(const char* path, int quiet);

[[nodiscard]] int is_int(const char* text);
[[nodiscard]] int str2int(const char* text, int* out);
// Stores a new copy that lives for the process, or null for an empty value.
[[nodiscard]] int str2str(const char* text, const char** out);
[[nodiscard]] int str2bool(const char* text, int* out);
[[nodiscard]] int str2port(const char* text, int* out);
[[nodiscard]] int str2gid(const char* text, int* out);
// Stores the uid, and the user's group in *out_gid when the user exists.
[[nodiscard]] int str2uid(const char* text, int* out_uid, int* out_gid);

// The code of a syslog facility or level name, or -1.
[[nodiscard]] int syslog_str2fac(const char* name);
[[nodiscard]] int syslog_str2lev(const char* name);

// Closes the system log and opens it again under program_name with the
// given facility (used by "syslog:facility" and -L).
void syslog_reopen(int facility);

// Start-up's view of the files read so far.  Errors also go to stderr,
// after the program's name, once echoing is on.
void conf_echo_errors(bool on);
// Lines refused and files that could not be opened, counted.
[[nodiscard]] int conf_errors();
// The last server:user that named no account, or null.
[[nodiscard]] const char* conf_missing_user();
// The effective settings, one "key = value" line each, readable back.
void conf_print(FILE* out);
