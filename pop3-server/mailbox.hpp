// The user's mailbox during a session: the private work file copied from the
// spool, the table of its messages, the write-back at the end, and the
// message commands that serve from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "session.hpp"

// Bits of msg_entry::flags.
inline constexpr std::uint32_t MSG_DELETED = 0x1;

struct msg_entry {
  long offset;          // work-file position just past the message's separator line
  long octets;          // size as sent: rcpt_line, then every line with CR LF
  long raw_len;         // bytes of the message's lines in the work file
  std::uint32_t flags;  // MSG_DELETED
  char* uid;            // 32 hex digits once UIDL has computed it, else null
  char* rcpt_line;      // "X-POP3-Rcpt: user@host\r\n"
};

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
int mbox_open(const char* path);
// Copies and indexes the spool, after putting back the mail of a session
// that was killed in its write-back: the number of messages, -2 when another
// session has the mailbox or the work file cannot be created, -1 on any other
// failure.
int mbox_load(const char* path);
// Copies spool_fd into work_fd and indexes the messages: their number, or -1
// on a read or write error.
int mbox_scan(int spool_fd, int work_fd);
// Writes the mailbox back to the spool and ends its use; harmless when none
// is open.
void mbox_close();
// Exit handler: removes this session's work file unless it must be kept.
void mbox_atexit();

// Message commands; each leaves its reply, or the last line of it, in svr_buf.
void cmd_stat();
void cmd_list(int n);
void cmd_uidl(int n);
void cmd_retr(int n, int lines);  // lines -1: the whole message (RETR)
void cmd_dele(int n);
void cmd_rset();

// Sends entry index's rcpt_line and text, CR LF ended and dot-stuffed; with
// lines >= 0 only the header and that many body lines.
void send_message(int index, int lines);
// MD5 of length bytes of stream from offset, as 32 hex digits and a NUL.
void message_uid(FILE* stream, long offset, long length, char* out);
