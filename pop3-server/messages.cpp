// SPDX-License-Identifier: BSD-2-Clause
// The transaction-state commands.  They read the message table and the work
// file only; the spool is not touched until the session ends, but for the
// copy of a work file that a recorded table (-u) left until it was needed.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "client_io.hpp"
#include "file_io.hpp"
#include "mailbox.hpp"
#include "md5.hpp"
#include "session.hpp"
#include "uid_cache.hpp"
#include "uid_threads.hpp"
#include "messages.hpp"
#include "signals.hpp"
#include "startup.hpp"

namespace {

constexpr std::size_t CHUNK = 256 * 1024;
std::array<char, CHUNK> read_buf;

// Collects the converted text of a message and hands it to the client
// output in large pieces, which that writes out without staging them.
class text_out {
public:
  ~text_out() { flush(); }
  text_out() = default;
  text_out(const text_out&) = delete;
  text_out& operator=(const text_out&) = delete;

  void put(const char* data, std::size_t length) {
    if (length > buf_.size() - used_) {
      flush();
      if (length >= buf_.size()) {
        svr_write(data, length);
        return;
      }
    }
    std::memcpy(buf_.data() + used_, data, length);
    used_ += length;
  }
  void flush() {
    if (used_ > 0) svr_write(buf_.data(), used_);
    used_ = 0;
  }

private:
  static inline std::array<char, CHUNK> buf_;
  std::size_t used_ = 0;
};

// The answers every command shares, in their order of precedence.  Leaves
// the reply and returns false when the command cannot go on.
[[nodiscard]] bool check_message(int n, bool every_allowed, bool refuse_deleted) {
  if (!mbox_has_mail()) {
    svr_reply(0, "-ERR no messages in mailbox\r\n");
    return false;
  }
  if (every_allowed && n == -1) return true;
  if (n < 1 || n > sess.msg_count) {
    svr_reply(0, "-ERR invalid message; number out of range\r\n");
    return false;
  }
  if (refuse_deleted && (sess.msg_table[n - 1].flags & MSG_DELETED) != 0) {
    svr_reply(0, "-ERR message %d has been marked for deletion\r\n", n);
    return false;
  }
  return true;
}

// The work file could not be read to the length the table gives: a short
// message or a digest of part of it must not go out as if whole.
[[noreturn]] void work_file_failed() {
  mbox_close();
  svr_abort(ABORT_FILE_IO);
}

void raise_accessed(int index) {
  if (sess.last_accessed < index) sess.last_accessed = index;
}

// The stored id, or, when it could not be kept, the same id computed afresh.
[[nodiscard]] const char* uid_of(int index, char* scratch) {
  const msg_entry& e = sess.msg_table[index];
  if (e.uid != nullptr) return e.uid;
  message_uid(mbox_work(), e.offset, e.raw_len, scratch);
  return scratch;
}

void compute_uids() {
  // Ids kept from earlier sessions first (-u); several cores digest the
  // rest side by side, and whatever they could not read whole goes through
  // the one-thread path, which deals with read errors.
  uid_cache_fill(sess.msg_table, sess.msg_count);
  // A table from the record may know every id: no work file is needed then.
  const bool all_known = std::all_of(sess.msg_table, sess.msg_table + sess.msg_count,
                                     [](const msg_entry& e) { return e.uid != nullptr; });
  std::unique_ptr<bool[]> done =
      all_known ? nullptr : msg_uids_parallel(sess.msg_table, sess.msg_count, fileno(mbox_work()), usable_cores());
  std::array<char, 33> text;
  for (int i = 0; i < sess.msg_count; ++i) {
    act_on_signal();
    if ((done && done[i]) || sess.msg_table[i].uid != nullptr) continue;
    msg_entry& e = sess.msg_table[i];
    message_uid(sess.work_file, e.offset, e.raw_len, text.data());
    std::free(e.uid);
    e.uid = strdup(text.data());
  }
  sess.uids_ready = 1;
  uid_cache_save(sess.msg_table, sess.msg_count);
}

}  // namespace

void cmd_stat() {
  if (!mbox_has_mail()) {
    svr_reply(0, "+OK 0 0\r\n");
    return;
  }
  long total = 0;
  for (int i = 0; i < sess.msg_count; ++i) total += sess.msg_table[i].octets;
  svr_reply(0, "+OK %d %ld\r\n", sess.msg_count, total);
}

void cmd_list(int n) {
  if (!check_message(n, true, true)) return;
  if (n != -1) {
    svr_reply(0, "+OK %d %ld\r\n", n, sess.msg_table[n - 1].octets);
    return;
  }
  svr_send_line("+OK %d messages; msg# and size (in octets) for undeleted messages:\r\n", sess.msg_count);
  for (int i = 0; i < sess.msg_count; ++i)
    if ((sess.msg_table[i].flags & MSG_DELETED) == 0) svr_send_line("%d %ld\r\n", i + 1, sess.msg_table[i].octets);
  svr_reply(0, ".\r\n");
}

void cmd_uidl(int n) {
  if (!mbox_has_mail()) {
    svr_reply(0, "-ERR no messages in mailbox\r\n");
    return;
  }
  if (sess.uids_ready == 0) compute_uids();
  if (!check_message(n, true, true)) return;
  std::array<char, 33> scratch;
  if (n != -1) {
    svr_reply(0, "+OK %d %s\r\n", n, uid_of(n - 1, scratch.data()));
    return;
  }
  svr_send_line("+OK %d messages; msg# and id for undeleted messages:\r\n", sess.msg_count);
  for (int i = 0; i < sess.msg_count; ++i)
    if ((sess.msg_table[i].flags & MSG_DELETED) == 0) svr_send_line("%d %s\r\n", i + 1, uid_of(i, scratch.data()));
  svr_reply(0, ".\r\n");
}

void cmd_retr(int n, int lines) {
  if (!check_message(n, false, true)) return;
  // A work file left until now (-u) is made before the reply starts: a spool
  // that no longer holds the message ends the session in its place.
  mbox_work();
  svr_send_line("+OK message %d (%ld octets):\r\n", n, sess.msg_table[n - 1].octets);
  send_message(n - 1, lines);
  svr_reply(0, ".\r\n");
  if (lines != -1) raise_accessed(n - 1);
}

void cmd_dele(int n) {
  if (!check_message(n, false, false)) return;
  sess.msg_table[n - 1].flags |= MSG_DELETED;
  svr_reply(0, "+OK message %d marked for deletion\r\n", n);
  raise_accessed(n - 1);
}

void cmd_rset() {
  if (!check_message(-1, true, false)) return;
  for (int i = 0; i < sess.msg_count; ++i) sess.msg_table[i].flags &= ~MSG_DELETED;
  sess.last_accessed = -1;
  svr_reply(0, "+OK %d messages ready for %s in %s\r\n", sess.msg_count, sess.cli_user.data(), sess.mbox_path);
}

// Lines of any length go out whole, so the client receives the size LIST
// gave; the message is read in large pieces straight from the work file.
void send_message(int index, int lines) {
  const msg_entry& e = sess.msg_table[index];
  // An offset the work file cannot have: the message cannot be read, and must
  // not go out as an empty one.
  if (e.offset < 0) work_file_failed();
  if (e.rcpt_line != nullptr) svr_data_out(e.rcpt_line);

  int fd = fileno(mbox_work());
  off_t at = e.offset;
  long left = e.raw_len;
  bool body = false;
  bool line_start = true;
  char first = 0;  // first character of the current line
  text_out out;
  while (left > 0) {
    std::size_t want = left < static_cast<long>(read_buf.size()) ? static_cast<std::size_t>(left) : read_buf.size();
    ssize_t got = pread_full(fd, read_buf.data(), want, at);
    if (got <= 0) work_file_failed();
    at += got;
    left -= got;
    const char* p = read_buf.data();
    const char* end = p + got;
    while (p < end) {
      if (line_start) {
        first = *p;
        if (first == '.') out.put(".", 1);
        line_start = false;
      }
      auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) {
        out.put(p, static_cast<std::size_t>(end - p));
        break;
      }
      out.put(p, static_cast<std::size_t>(nl - p));
      out.put("\r\n", 2);
      p = nl + 1;
      line_start = true;
      if (body && --lines == 0) return;
      if (first == '\r' || first == '\n') {
        body = true;
        if (lines == 0) return;
      }
    }
  }
  // Only the work file's last line can lack its newline; it still ends in CR LF.
  if (!line_start) out.put("\r\n", 2);
}

void message_uid(FILE* stream, long offset, long length, char* out) {
  md5_init(&md5_shared_ctx);
  int fd = fileno(stream);
  while (length > 0) {
    std::size_t want =
        length < static_cast<long>(read_buf.size()) ? static_cast<std::size_t>(length) : read_buf.size();
    ssize_t got = pread_full(fd, read_buf.data(), want, offset);
    if (got <= 0) work_file_failed();
    md5_update(&md5_shared_ctx, read_buf.data(), static_cast<std::size_t>(got));
    offset += got;
    length -= got;
  }
  unsigned char digest[16];
  md5_final(&md5_shared_ctx, digest);
  md5_hex(digest, out);
}

int cmd_quit() {
  mbox_close();
  return svr_reply(ST_DONE, "+OK %s POP3 Server (Version %s) shutdown.\r\n", sess.svr_host, SVR_VERSION);
}
