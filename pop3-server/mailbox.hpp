// SPDX-License-Identifier: BSD-2-Clause
// The user's mailbox during a session: the private work file copied from the
// spool, the table of its messages and the write-back at the end.  What the
// rest of the server calls is here and in the headers it includes.
#pragma once

#include "kept_table.hpp"
#include "message_table.hpp"
#include "session.hpp"
#include "work_dir.hpp"
#include "write_back.hpp"

inline constexpr const char* SPOOL_DIR = "/var/spool/mail/";

// Opens the spool at path for the logged-in user; leaves the reply in svr_buf
// and returns ST_TRANS or ST_HALTED.
[[nodiscard]] int mbox_open(const char* path);

enum class load_status {
  ready,   // copied and indexed (or empty, or missing)
  busy,    // another session has the mailbox, or the work file cannot be made
  failed,  // any other failure
};
struct [[nodiscard]] load_result {
  load_status status;
  int messages;  // when ready
};
// Copies and indexes the spool, after putting back the mail of a session
// that was killed in its write-back.
load_result mbox_load(const char* path);
