// SPDX-License-Identifier: BSD-2-Clause
// What the open mailbox's own files know beside the session's record
// (sess): the spool as it was copied, the work directory's descriptors, which
// files stay at exit, and with -u the spool as the login found it and as the
// write-back left it.  The work directory, the table, the write-back and the
// recovery all keep their state here.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

#include "spool_record.hpp"
#include "unique_fd.hpp"

struct mailbox_state {
  // The spool as the login copied it; the write-back tells by these
  // whether it changed since.
  long spool_size = 0;
  timespec spool_mtime{};
  dev_t spool_dev = 0;
  ino_t spool_ino = 0;
  long preamble_len = 0;  // bytes before the first separator

  unique_fd dir;   // the user's work directory
  unique_fd lock;  // its lock file, flock'ed while the session runs

  // What mbox_atexit may remove.  After a failed write-back has truncated
  // the spool, the work and holding files are the only copies and stay.
  bool work_created = false;
  bool hold_created = false;
  bool keep_files = false;
  bool closing = false;  // a write-back is under way

  FILE* spent_work = nullptr;  // the closed mailbox's work file, unlinked

  // One block for the ids and the recipient line of a table taken from the
  // record: those entries' strings live in it and are not freed one by one.
  char* table_arena = nullptr;
  std::size_t table_arena_size = 0;

  // -u: the spool as the login found it, for the record written at the end.
  bool login_seen_valid = false;
  spool_identity login_seen;
  timespec login_at{};
  // And as a write-back left it: its identity and the length of the kept
  // messages, which mail delivered meanwhile follows.
  bool rewrite_seen_valid = false;
  spool_identity rewrite_seen;
  long rewrite_kept = 0;
};
// The process serves one mailbox at a time.
extern mailbox_state mbox;
