// SPDX-License-Identifier: BSD-2-Clause
// The table of the work file's messages (sess.msg_table): made by indexing
// the spool as it is copied, on one thread or, for a large spool the kernel
// copies, on several.
#pragma once

// Copies spool_fd into work_fd and indexes the messages: their number, or -1
// on a read or write error.
[[nodiscard]] int mbox_scan(int spool_fd, int work_fd);
// The line each message is sent with first, formatted into spare_buf.
[[nodiscard]] const char* rcpt_text();
// Frees the table, its entries' strings and the block they may share.
void free_table();
