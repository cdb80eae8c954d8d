// SPDX-License-Identifier: BSD-2-Clause
// The user's mailbox during a session: the private work file copied from the
// spool, the table of its messages and the write-back at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "session.hpp"

inline constexpr const char* SPOOL_DIR = "/var/spool/mail/";
// Each user's work files live in a directory of that user's own, mode 0700,
// under WORK_DIR: no other user can take, link or replace them.
inline constexpr const char* WORK_DIR = "/var/spool/pop/";

// Run as root before the switch to the user (uid, gid) called name: makes
// sure the user's work directory is a directory of that user's, mode 0700,
// putting aside whatever another user left in its place.
void mbox_claim(const char* name, uid_t uid, gid_t gid);
// Opens the spool at path for the logged-in user; leaves the reply in svr_buf
// and returns ST_TRANS or ST_HALTED.
[[nodiscard]] int mbox_open(const char* path);
// Copies and indexes the spool, after putting back the mail of a session
// that was killed in its write-back: the number of messages, -2 when another
// session has the mailbox or the work file cannot be created, -1 on any other
// failure.
[[nodiscard]] int mbox_load(const char* path);
// Copies spool_fd into work_fd and indexes the messages: their number, or -1
// on a read or write error.
[[nodiscard]] int mbox_scan(int spool_fd, int work_fd);
// Writes the mailbox back to the spool and ends its use; harmless when none
// is open.
void mbox_close();
// Lets go of the work file's content, whose name mbox_close has already
// removed: freeing a large file takes a while, so it waits until the client
// has seen the session end.
void mbox_release_spent();
// The open mailbox holds messages (its work file may not be made yet).
[[nodiscard]] bool mbox_has_mail();
// The work file, made now from the spool when the table came from its
// record (-u); a spool that no longer holds those messages ends the session
// as a file error with nothing deleted.  Null when the mailbox has no mail.
FILE* mbox_work();
// Exit handler: removes this session's work file unless it must be kept.
void mbox_atexit();
