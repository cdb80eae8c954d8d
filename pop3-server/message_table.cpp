// SPDX-License-Identifier: BSD-2-Clause
#include "message_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>

#include "file_io.hpp"
#include "mailbox_state.hpp"
#include "separator_scan.hpp"
#include "session.hpp"
#include "spool_index.hpp"
#include "spool_io.hpp"
#include "startup.hpp"
#include "uid_cache.hpp"
#include "uid_threads.hpp"
#include "work_copy.hpp"

namespace {

// Below this much spool per thread, one thread indexes it sooner.
constexpr long INDEX_BYTES_PER_THREAD = 4L * 1024 * 1024;

bool in_arena(const char* p) {
  return p != nullptr && mbox.table_arena != nullptr && std::less_equal<const char*>()(mbox.table_arena, p) &&
         std::less<const char*>()(p, mbox.table_arena + mbox.table_arena_size);
}

// Starts entry count at a separator beginning at byte position at.
void add_entry(long at) {
  if (sess.msg_count > 0 && sess.msg_count % 16 == 0) {
    auto* grown = static_cast<msg_entry*>(std::realloc(sess.msg_table, (sess.msg_count + 17) * sizeof(msg_entry)));
    if (grown == nullptr) svr_abort(ABORT_NO_MEMORY);
    sess.msg_table = grown;
  }
  if (sess.msg_count == 0) mbox.preamble_len = at;
  char* rcpt = strdup(rcpt_text());
  if (rcpt == nullptr) svr_abort(ABORT_NO_MEMORY);
  sess.msg_table[sess.msg_count] = msg_entry{at, static_cast<long>(std::strlen(rcpt)), 0, 0, nullptr, rcpt};
  ++sess.msg_count;
}

// Finds the separators of a spool as it streams past in pieces of any
// size, as the threads of spool_find_separators do in a file.  A line start
// is judged only once five bytes of it (or its end) are in view.
class separator_stream {
public:
  separator_stream() = default;
  ~separator_stream() { std::free(marks_.seps); }
  separator_stream(const separator_stream&) = delete;
  separator_stream& operator=(const separator_stream&) = delete;

  // Consumes data and returns how many bytes it took; the rest (at most four
  // bytes of an undecided line start) must be offered again with more data.
  std::size_t feed(const char* data, std::size_t length, bool at_end) {
    const char* end = data + length;
    const char* stop = end;
    if (!at_end) {
      const auto* last_nl = static_cast<const char*>(::memrchr(data, '\n', length));
      const char* last_start = last_nl != nullptr ? last_nl + 1 : line_start_ ? data : nullptr;
      if (last_start != nullptr && static_cast<std::size_t>(end - last_start) < SEPARATOR.size()) stop = last_start;
    }
    (void)walk_lines(
        data, stop, end, line_start_,
        [&](const char* sep) {
          add(pos_ + (sep - data));
          return true;
        },
        [&](const char* nl) {
          if (open_sep_) marks_.seps[marks_.count - 1].line_end = pos_ + (nl - data);
          open_sep_ = false;
          ++marks_.lines;
          return true;
        });
    if (stop > data) line_start_ = stop[-1] == '\n';
    pos_ += stop - data;
    return static_cast<std::size_t>(stop - data);
  }

  // What the stream held, once it has ended: its separators and its length.
  [[nodiscard]] const spool_marks& marks() {
    marks_.ends_in_newline = line_start_;
    return marks_;
  }
  [[nodiscard]] long size() const { return pos_; }

private:
  void add(long at) {
    if (marks_.count == capacity_) {
      const long grown = capacity_ == 0 ? 64 : capacity_ * 2;
      auto* p = static_cast<spool_sep*>(std::realloc(marks_.seps, static_cast<std::size_t>(grown) * sizeof(spool_sep)));
      if (p == nullptr) svr_abort(ABORT_NO_MEMORY);
      marks_.seps = p;
      capacity_ = grown;
    }
    marks_.seps[marks_.count++] = spool_sep{at, -1, marks_.lines, 0, false};
    open_sep_ = true;
  }

  spool_marks marks_;
  long capacity_ = 0;
  long pos_ = 0;
  bool line_start_ = true;
  bool open_sep_ = false;
};

// Fills the table from the separators of a spool of size bytes.
void index_marks(const spool_marks& m, long size) {
  for (long j = 0; j < m.count; ++j) add_entry(m.seps[j].at);
  for (long j = 0; j < m.count; ++j) {
    const spool_sep& sep = m.seps[j];
    msg_entry& e = sess.msg_table[j];
    if (sep.hashed) uid_cache_note(static_cast<int>(j), sep.hash);
    bool last = j + 1 == m.count;
    if (sep.line_end < 0) {  // a separator the spool ends in
      e.offset = size;
      continue;
    }
    e.offset = sep.line_end + 1;
    e.raw_len = (last ? size : m.seps[j + 1].at) - e.offset;
    long lines = (last ? m.lines : m.seps[j + 1].lines_before) - sep.lines_before - 1;
    // Every line is sent with CR LF: one byte more than stored, two for a
    // last line without its newline.
    e.octets += e.raw_len + lines;
    if (last && e.raw_len > 0 && !m.ends_in_newline) e.octets += 2;
  }
}

// Reads the spool to its end on this thread and indexes it, writing it to
// work_fd too unless the kernel copies it: the bytes read, or -1.
[[nodiscard]] off_t scan_stream(int spool_fd, int work_fd, bool copying) {
  std::array<char, COPY_CHUNK>& copy_buf = copy_buffer();
  separator_stream stream;
  std::size_t carried = 0;
  for (;;) {
    ssize_t n = read_some(spool_fd, copy_buf.data() + carried, copy_buf.size() - carried);
    if (n < 0) return -1;
    if (!copying && n > 0 && !write_all(work_fd, copy_buf.data() + carried, static_cast<std::size_t>(n))) return -1;
    std::size_t have = carried + static_cast<std::size_t>(n);
    std::size_t used = stream.feed(copy_buf.data(), have, n == 0);
    carried = have - used;
    if (carried > 0) std::memmove(copy_buf.data(), copy_buf.data() + used, carried);
    if (n == 0) break;
  }
  index_marks(stream.marks(), stream.size());
  return stream.size();
}

}  // namespace

const char* rcpt_text() {
  std::snprintf(sess.spare_buf.data(), sess.spare_buf.size(), "X-POP3-Rcpt: %s@%s\r\n", sess.cli_user.data(),
                sess.svr_host != nullptr ? sess.svr_host : "");
  return sess.spare_buf.data();
}

void free_table() {
  if (sess.msg_table != nullptr) {
    for (int i = 0; i < sess.msg_count; ++i) {
      if (!in_arena(sess.msg_table[i].uid)) std::free(sess.msg_table[i].uid);
      if (!in_arena(sess.msg_table[i].rcpt_line)) std::free(sess.msg_table[i].rcpt_line);
    }
    std::free(sess.msg_table);
  }
  std::free(mbox.table_arena);
  mbox.table_arena = nullptr;
  mbox.table_arena_size = 0;
  sess.msg_table = nullptr;
  sess.msg_count = 0;
}

int mbox_scan(int spool_fd, int work_fd) {
  sess.msg_table = static_cast<msg_entry*>(std::malloc(17 * sizeof(msg_entry)));
  if (sess.msg_table == nullptr) svr_abort(ABORT_NO_MEMORY);
  sess.msg_count = 0;
  mbox.preamble_len = 0;

  // The bytes go by clone or kernel copy where the file systems allow; the
  // spool is then read here only to be indexed.
  work_copy copy;
  work_copy::start_result how = copy.start(spool_fd, work_fd);
  if (how == work_copy::FAILED) return -1;
  bool copying = how == work_copy::STARTED;
  off_t scanned = 0;
  // A spool copied by the kernel is indexed by several threads at once,
  // each reading its own stretch.
  struct stat st;
  int threads = 1;
  if (copying && ::fstat(spool_fd, &st) == 0 && S_ISREG(st.st_mode))
    threads = static_cast<int>(std::min<long>(usable_cores(), st.st_size / INDEX_BYTES_PER_THREAD));
  if (threads > 1) {
    spool_marks marks;
    hash_key key;
    const bool hashing = uid_cache_begin(mbox.dir.get(), &key);
    if (spool_find_separators(spool_fd, st.st_size, threads, hashing ? &key : nullptr, &marks) != 0) return -1;
    index_marks(marks, st.st_size);
    std::free(marks.seps);
    scanned = st.st_size;
  }
  if (threads <= 1) scanned = scan_stream(spool_fd, work_fd, copying);
  if (scanned < 0) return -1;
  // The index must describe the work file's bytes, not a spool that moved.
  if (copying && !copy.finish(scanned)) return -1;
  if (sess.msg_count == 0) {
    std::free(sess.msg_table);
    sess.msg_table = nullptr;
  }
  return sess.msg_count;
}
