// SPDX-License-Identifier: BSD-2-Clause
// -u: the message table kept in the work directory from the last session.
// A login whose spool the record still describes takes the table from it
// and makes the work file only when the messages' bytes are first needed;
// the session's end writes the record of the spool as it leaves it.
#pragma once

#include <cstdio>
#include <optional>
#include <sys/stat.h>

// The spool as the login found it (st), and when.
void note_login(const struct stat& st);
// The table of a spool the record still describes, taken with the spool
// locked: its number of messages, or nothing for the ordinary load.
[[nodiscard]] std::optional<int> load_from_record(const char* path);
// The open mailbox holds messages (its work file may not be made yet).
[[nodiscard]] bool mbox_has_mail();
// The work file, made now from the spool when the table came from its
// record (-u); a spool that no longer holds those messages ends the session
// as a file error with nothing deleted.  Null when the mailbox has no mail.
FILE* mbox_work();
// The spool after a write-back that kept kept_len bytes of messages.
void note_rewrite(int spool_fd, long kept_len);
// Writes the record of the spool as this session leaves it, when it differs
// from the one on disk; removes one that no longer holds.
void close_record(bool rewritten);
// Ends a session on a recorded table that made no work file, unless it
// deleted messages: then false, and the work file must be made to write
// the spool back.
[[nodiscard]] bool close_unread();
