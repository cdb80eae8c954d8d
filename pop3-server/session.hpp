// SPDX-License-Identifier: BSD-2-Clause
// One POP3 session's state: the protocol states, the abort codes, the fixed
// sizes, and the record of everything the session knows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Program identity, shown in the greeting, the QUIT reply and the debug log.
inline constexpr const char* SVR_VERSION = "1.006d";
inline constexpr const char* SVR_RELEASE = "January 18 1999";

// Protocol states; handlers take and return these values.
inline constexpr int ST_USER = 1;
inline constexpr int ST_PASS = 2;
inline constexpr int ST_TRANS = 3;
inline constexpr int ST_HALTED = 4;
inline constexpr int ST_DONE = -1;

// Abort codes, also the exit status of svr_abort.
enum abort_code : int {
  ABORT_CONFUSED = 51,
  ABORT_FILE_IO = 52,
  ABORT_LOST_CLIENT = 53,
  ABORT_TIMEOUT = 54,
  ABORT_NO_MEMORY = 55,
  ABORT_FAULT = 56,
  ABORT_PIPE = 57,
  ABORT_FOLDER_BUSY = 58,
};

// Replies are formatted into svr_buf with this limit, and file lines are read
// into it with this size; the spare room lets a line read at svr_buf + 1 grow
// its end to CR LF.
inline constexpr std::size_t SVR_BUF_LIMIT = 1024;
inline constexpr std::size_t CLI_LINE_SIZE = 128;

// Longest path of a work-directory file.
inline constexpr std::size_t MBOX_PATH_MAX = 127;

// Bits of msg_entry::flags.
inline constexpr std::uint32_t MSG_DELETED = 0x1;

// One message of the work file.
struct msg_entry {
  long offset;          // work-file position just past the message's separator line
  long octets;          // size as sent: rcpt_line, then every line with CR LF
  long raw_len;         // bytes of the message's lines in the work file
  std::uint32_t flags;  // MSG_DELETED
  char* uid;            // 32 hex digits once UIDL has computed it, else null
  char* rcpt_line;      // "X-POP3-Rcpt: user@host\r\n"
};

// Everything one session knows, in one place.  Start-up fills in the client
// and host, the login the user, the mailbox (mailbox.cpp) its part; the
// command handlers read and reply through it.
struct session_record {
  std::array<char, SVR_BUF_LIMIT + 4> svr_buf{};  // the reply, or a line being built
  std::array<char, SVR_BUF_LIMIT> spare_buf{};
  std::array<char, CLI_LINE_SIZE> cli_user{};     // lower case once a check has run
  std::array<char, 46> cli_addr{};                // the client's address: dotted quad, or IPv6 text
  std::array<char, 256> svr_stamp{};              // greeting time stamp, APOP challenge
  char* svr_host = nullptr;                       // local host name (heap)
  int last_accessed = -1;                         // highest accessed index, -1 for none

  // The open mailbox.
  msg_entry* msg_table = nullptr;
  int msg_count = -1;             // entries in msg_table; -1 before any mailbox was loaded
  FILE* work_file = nullptr;      // null unless the open mailbox holds messages
  char* mbox_path = nullptr;      // the spool path while a mailbox is open
  char work_dir[MBOX_PATH_MAX + 1] = {};   // the user's directory under WORK_DIR
  char work_path[MBOX_PATH_MAX + 1] = {};  // work_dir/work
  char hold_path[MBOX_PATH_MAX + 1] = {};  // work_dir/hold: the spool's other mail during a write-back
  int uids_ready = 0;             // every entry's uid has been computed
};
// The process serves one session.
extern session_record sess;

// The start of every state's invalid-command reply.
inline constexpr const char* INVALID_COMMAND = "-ERR Invalid command; valid commands:";
