// SPDX-License-Identifier: BSD-2-Clause
// The end of a mailbox's use: its kept messages and the mail delivered
// meanwhile written back to the spool under the lock.
#pragma once

// Writes the mailbox back to the spool and ends its use; harmless when none
// is open.
void mbox_close();
// Lets go of the work file's content, whose name mbox_close has already
// removed: freeing a large file takes a while, so it waits until the client
// has seen the session end.
void mbox_release_spent();
