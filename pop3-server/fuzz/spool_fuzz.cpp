// SPDX-License-Identifier: BSD-2-Clause
// Any bytes as a spool: the scanner fed in pieces of any size must index it
// as a plain line-by-line reading does, every message must be sent as its
// size promised, and a whole session (copy into the user's work directory,
// marks, then the spool grown or rewritten meanwhile, write-back) must leave
// exactly the kept messages, in order, then what the spool gained.  Growth
// counts as delivered mail only when the spool is still the same file and
// begins with the bytes copied, which end a line, followed by a separator;
// any other change is a rewrite, and the whole new content is kept after the
// kept messages.  With nothing marked and mail only appended the spool is
// not touched at all.
//
// Input: byte 0 chooses the marks (bits 0-1: none, by mask, all, by mask)
// and the largest read piece (bits 2-7); byte 1 the length (bits 0-6) of the
// text that arrives during the session, taken from the input's end, and
// whether it replaces the spool (bit 7) rather than being appended; bytes
// 2-9 the mask (message i is marked when bit i % 64 is set); the rest the
// spool.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client_io.hpp"
#include "mailbox.hpp"
#include "messages.hpp"
#include "fuzz_check.hpp"
#include "session.hpp"

namespace {

constexpr const char* USER = "fuzz";
constexpr const char* SPOOL = "/var/spool/mail/fuzz";
constexpr const char* WORK = "/var/spool/pop/fuzz/work";
constexpr const char* HOLD = "/var/spool/pop/fuzz/hold";
constexpr std::string_view RCPT = "X-POP3-Rcpt: fuzz@fuzz\r\n";

// One message as a plain reading of the spool sees it.
struct expected_msg {
  long start;   // its separator line
  long offset;  // just past the separator line
  long raw_len;
  long octets;
};

std::vector<expected_msg> split(std::string_view spool) {
  std::vector<expected_msg> out;
  std::size_t pos = 0;
  while (pos < spool.size()) {
    std::size_t nl = spool.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? spool.size() : nl + 1;
    std::string_view line = spool.substr(pos, end - pos);
    if (line.starts_with("From ")) {
      out.push_back({static_cast<long>(pos), static_cast<long>(end), 0, static_cast<long>(RCPT.size())});
    } else if (!out.empty()) {
      out.back().raw_len += static_cast<long>(line.size());
      // Every line goes out with CR LF, a last one without its newline too.
      out.back().octets += static_cast<long>(line.size()) + (line.ends_with('\n') ? 1 : 2);
    }
    pos = end;
  }
  return out;
}

void check_table(const std::vector<expected_msg>& want) {
  CHECK(sess.msg_count == static_cast<int>(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) {
    const msg_entry& e = sess.msg_table[i];
    CHECK(e.offset == want[i].offset);
    CHECK(e.raw_len == want[i].raw_len);
    CHECK(e.octets == want[i].octets);
    CHECK(e.flags == 0);
    CHECK(e.uid == nullptr);
    CHECK(e.rcpt_line != nullptr && RCPT == e.rcpt_line);
  }
}

std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    CHECK(n >= 0);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

std::string read_path(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  CHECK(fd >= 0);
  std::string out = read_fd(fd);
  ::close(fd);
  return out;
}

void write_path(const char* path, std::string_view data, int flags) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  CHECK(fd >= 0);
  CHECK(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  CHECK(::close(fd) == 0);
}

bool exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
}

// The scanner reading from a packet socket, which hands it exactly one
// piece per read: separators and line ends land on every kind of boundary.
void scan_in_pieces(std::string_view spool, unsigned max_piece, std::uint32_t seed,
                    const std::vector<expected_msg>& want) {
  int pair[2];
  CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0);
  std::thread writer([&] {
    std::uint32_t state = seed | 1;
    for (std::size_t pos = 0; pos < spool.size();) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      std::size_t piece = std::min<std::size_t>(1 + state % max_piece, spool.size() - pos);
      if (::send(pair[1], spool.data() + pos, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece)) break;
      pos += piece;
    }
    ::shutdown(pair[1], SHUT_WR);
  });
  int work_fd = ::memfd_create("work", MFD_CLOEXEC);
  CHECK(work_fd >= 0);
  int n = mbox_scan(pair[0], work_fd);
  ::close(pair[0]);
  writer.join();
  ::close(pair[1]);

  CHECK(n == static_cast<int>(want.size()));
  check_table(want);
  CHECK(read_fd(work_fd) == spool);
  ::close(work_fd);
  for (int i = 0; i < sess.msg_count; ++i) {
    std::free(sess.msg_table[i].uid);
    std::free(sess.msg_table[i].rcpt_line);
  }
  std::free(sess.msg_table);
  sess.msg_table = nullptr;
  sess.msg_count = -1;
}

std::string sent;

void take_output(const char* text, std::size_t length) { sent.append(text, length); }

// What RETR must send of a message: every line with CR LF, a leading dot
// doubled; the dots aside, as many bytes as LIST reported.
void check_sent(std::string_view spool, const std::vector<expected_msg>& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Kept below the output buffer, so that nothing goes to the real client.
    if (want[i].raw_len > 16 * 1024) continue;
    std::string expected(RCPT);
    long dots = 0;
    std::string_view text = spool.substr(want[i].offset, want[i].raw_len);
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (line.starts_with('.')) {
        expected += '.';
        ++dots;
      }
      expected.append(line);
      expected += "\r\n";
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    sent.clear();
    send_message(static_cast<int>(i), -1);
    svr_drain_output(take_output);
    CHECK(sent == expected);
    CHECK(static_cast<long>(sent.size()) - dots == want[i].octets);
  }
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void session(std::string_view spool, std::string_view arrived, bool replaces, int mark_mode,
             std::uint64_t mask, const std::vector<expected_msg>& want) {
  ::unlink(SPOOL);
  write_path(SPOOL, spool, O_EXCL);

  CHECK(mbox_open(SPOOL) == ST_TRANS);
  std::string ready = "+OK " + std::to_string(want.size()) + " messages ready for fuzz in " + SPOOL + "\r\n";
  CHECK(ready == sess.svr_buf.data());
  if (want.empty()) {
    CHECK(sess.work_file == nullptr && !exists(WORK));
  } else {
    CHECK(sess.work_file != nullptr);
    check_table(want);
    CHECK(read_path(WORK) == spool);
    check_sent(spool, want);
  }

  // The spool is free during the session: delivery appends to it, or some
  // other program rewrites it (shorter, or dated otherwise, so that the
  // change shows).
  if (replaces) {
    struct stat copied;
    CHECK(::stat(SPOOL, &copied) == 0);
    write_path(SPOOL, arrived, O_TRUNC);
    timespec times[2] = {copied.st_atim, copied.st_mtim};
    times[1].tv_sec -= 1;
    CHECK(::utimensat(AT_FDCWD, SPOOL, times, 0) == 0);
  } else if (!arrived.empty()) {
    write_path(SPOOL, arrived, O_APPEND);
  }

  // Without messages there is no work file and nothing is written back.
  const std::string now = replaces ? std::string(arrived) : std::string(spool) + std::string(arrived);
  if (want.empty()) {
    mbox_close();
    CHECK(read_path(SPOOL) == now);
    CHECK(!exists(WORK) && !exists(HOLD));
    return;
  }
  // What the spool gained, by the growth rule.
  const bool grew = now.size() > spool.size() && now.starts_with(spool) && spool.ends_with('\n') &&
                    std::string_view(now).substr(spool.size()).starts_with("From ");
  const bool untouched = now == spool && !replaces;
  std::string kept(spool.substr(0, want[0].start));
  bool any_marked = false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    bool mark = mark_mode == 2 || (mark_mode != 0 && (mask >> (i % 64) & 1) != 0);
    if (mark) {
      sess.msg_table[i].flags |= MSG_DELETED;
      any_marked = true;
    } else {
      long end = i + 1 < want.size() ? want[i + 1].start : static_cast<long>(spool.size());
      kept.append(spool.substr(want[i].start, end - want[i].start));
    }
  }
  if (untouched)
    ;
  else if (grew)
    kept.append(now.substr(spool.size()));
  else
    kept.append(now);
  if (!any_marked && (untouched || grew)) kept = now;

  struct stat before;
  CHECK(::stat(SPOOL, &before) == 0);
  mbox_close();
  struct stat after;
  CHECK(::stat(SPOOL, &after) == 0);

  CHECK(read_path(SPOOL) == kept);
  if (!any_marked && (untouched || grew)) CHECK(same_state(before, after));
  mbox_release_spent();
  CHECK(sess.work_file == nullptr && sess.mbox_path == nullptr && sess.msg_table == nullptr);
  CHECK(!exists(WORK) && !exists(HOLD));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  static char host[] = "fuzz";
  sess.svr_host = host;
  std::snprintf(sess.cli_user.data(), sess.cli_user.size(), "%s", USER);

  int mark_mode = data[0] & 3;
  unsigned max_piece = 1u + (data[0] >> 2) * (data[0] >> 2);
  std::size_t arrived_len = data[1] & 0x7f;
  bool replaces = (data[1] & 0x80) != 0;
  std::uint64_t mask = 0;
  std::memcpy(&mask, data + 2, sizeof mask);
  std::string_view rest(reinterpret_cast<const char*>(data + 10), size - 10);
  arrived_len = std::min(arrived_len, rest.size());
  std::string_view spool = rest.substr(0, rest.size() - arrived_len);
  std::string_view arrived = rest.substr(rest.size() - arrived_len);

  std::vector<expected_msg> want = split(spool);
  std::uint32_t seed = 0;
  std::memcpy(&seed, data + 2, sizeof seed);
  scan_in_pieces(spool, max_piece, seed, want);
  session(spool, arrived, replaces, mark_mode, mask, want);
  return 0;
}
