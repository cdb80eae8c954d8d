// SPDX-License-Identifier: BSD-2-Clause
// The work file: the spool is copied into a private file under the lock and
// released at once; at the end of the session the kept messages and any mail
// delivered meanwhile are written back under the lock again.
#include "mailbox.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "client_io.hpp"
#include "file_io.hpp"
#include "lazy_work.hpp"
#include "nfs_safe.hpp"
#include "separator_scan.hpp"
#include "session.hpp"
#include "spool_index.hpp"
#include "spool_lock.hpp"
#include "spool_record.hpp"
#include "uid_cache.hpp"
#include "uid_threads.hpp"
#include "work_copy.hpp"
#include "signals.hpp"
#include "startup.hpp"

namespace {

constexpr std::size_t COPY_CHUNK = 512 * 1024;

long spool_size = 0;
timespec spool_mtime{};
dev_t spool_dev = 0;
ino_t spool_ino = 0;
long preamble_len = 0;  // bytes before the first separator

// Names in the user's work directory.  The lock file is held for the whole
// session: it tells a running session from the leftovers of a killed one.
constexpr const char* WORK_NAME = "work";
constexpr const char* HOLD_NAME = "hold";
constexpr const char* STATE_NAME = "state";
constexpr const char* STATE_NEW_NAME = "state.new";
constexpr const char* LOCK_NAME = "lock";
constexpr std::size_t LONGEST_NAME = 9;  // "state.new"

int dir_fd = -1;   // the user's work directory
int lock_fd = -1;  // its lock file, flock'ed while the session runs

// What mbox_atexit may remove.  After a failed write-back has truncated the
// spool, the work and holding files are the only copies and stay.
bool work_created = false;
bool hold_created = false;
bool keep_files = false;
bool closing = false;  // a write-back is under way

std::array<char, COPY_CHUNK> copy_buf;

FILE* spent_work = nullptr;  // the closed mailbox's work file, unlinked

// Blocks every signal for the life of the holder: the copy and the
// write-back run to their end without an interrupted call, and a signal
// caught meanwhile is acted on after them (act_on_signal).  The fault
// signals too, since another process can send them; a real fault while they
// are blocked ends the process at once, and no exit handler removes the
// files.
class signal_hold {
public:
  signal_hold() {
    sigset_t all;
    sigfillset(&all);
    held_ = sigprocmask(SIG_BLOCK, &all, &saved_) == 0;
  }
  ~signal_hold() { release(); }
  void release() {
    if (held_) sigprocmask(SIG_SETMASK, &saved_, nullptr);
    held_ = false;
  }
  signal_hold(const signal_hold&) = delete;
  signal_hold& operator=(const signal_hold&) = delete;

private:
  sigset_t saved_;
  bool held_;
};

[[nodiscard]] ssize_t read_some(int fd, char* data, std::size_t length) {
  ssize_t n;
  do n = ::read(fd, data, length);
  while (n < 0 && errno == EINTR);
  return n;
}

// Appends length bytes of in from offset (to its end when length is -1) to out.
[[nodiscard]] bool copy_range(int in, off_t offset, long length, int out) {
  while (length != 0) {
    std::size_t want = copy_buf.size();
    if (length > 0 && static_cast<unsigned long>(length) < want) want = static_cast<std::size_t>(length);
    ssize_t n = pread_full(in, copy_buf.data(), want, offset);
    if (n < 0) return false;
    if (n == 0) return length < 0;
    if (!write_all(out, copy_buf.data(), static_cast<std::size_t>(n))) return false;
    offset += n;
    if (length > 0) length -= n;
  }
  return true;
}

// Opens the spool read-write where this user may write it, else read-only.
[[nodiscard]] int open_spool(const char* path, int extra_flags, bool* writable) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC | extra_flags, 0600);
  *writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path, O_RDONLY | O_CLOEXEC | extra_flags, 0600);
  return fd;
}

// One block for the ids and the recipient line of a table taken from the
// record: those entries' strings live in it and are not freed one by one.
char* table_arena = nullptr;
std::size_t table_arena_size = 0;

bool in_arena(const char* p) {
  return p != nullptr && table_arena != nullptr && std::less_equal<const char*>()(table_arena, p) &&
         std::less<const char*>()(p, table_arena + table_arena_size);
}

void free_table() {
  if (sess.msg_table != nullptr) {
    for (int i = 0; i < sess.msg_count; ++i) {
      if (!in_arena(sess.msg_table[i].uid)) std::free(sess.msg_table[i].uid);
      if (!in_arena(sess.msg_table[i].rcpt_line)) std::free(sess.msg_table[i].rcpt_line);
    }
    std::free(sess.msg_table);
  }
  std::free(table_arena);
  table_arena = nullptr;
  table_arena_size = 0;
  sess.msg_table = nullptr;
  sess.msg_count = 0;
}

void remove_work_file() {
  if (work_created && ::unlink(sess.work_path) == 0) work_created = false;
}

// The user's work directory for a spool path or a user name: WORK_DIR and
// the last path component, cut so that every file in it fits MBOX_PATH_MAX.
void user_dir_of(const char* path, char* out) {
  const char* slash = std::strrchr(path, '/');
  std::string_view name = slash != nullptr ? slash + 1 : path;
  std::string_view dir = WORK_DIR;
  std::size_t n = std::min(name.size(), MBOX_PATH_MAX - dir.size() - 1 - LONGEST_NAME);
  std::memcpy(out, dir.data(), dir.size());
  std::memcpy(out + dir.size(), name.data(), n);
  out[dir.size() + n] = '\0';
}

// dir/name; user_dir_of left room for every name.
void path_in(const char* dir, const char* name, char* out) {
  std::size_t n = std::strlen(dir);
  out[n] = '/';
  std::memcpy(out, dir, n);
  std::memcpy(out + n + 1, name, std::strlen(name) + 1);
}

void build_paths(const char* path) {
  user_dir_of(path, sess.work_dir);
  path_in(sess.work_dir, WORK_NAME, sess.work_path);
  path_in(sess.work_dir, HOLD_NAME, sess.hold_path);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Ends the hold on the work directory (the lock goes with its descriptor).
void release_user_dir() {
  close_fd(lock_fd);
  close_fd(dir_fd);
}

// Opens the user's work directory, making it when it is missing, and takes
// its lock: 0 with both held, -2 when another session holds the lock, -1 when
// there is no directory of this user's to use.
[[nodiscard]] int open_user_dir() {
  dir_fd = ::open(sess.work_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0 && errno == ENOENT && ::mkdir(sess.work_dir, 0700) == 0)
    dir_fd = ::open(sess.work_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    syslog(LOG_MAIL | LOG_INFO, "Cannot open or make the work directory %s: %s", sess.work_dir, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(dir_fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    syslog(LOG_MAIL | LOG_INFO, "Work directory %s is not private to this user", sess.work_dir);
    release_user_dir();
    return -1;
  }
  lock_fd = ::openat(dir_fd, LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int r = lock_fd >= 0 ? try_lock_file(lock_fd) : -1;
  if (r == 0) return 0;
  const bool busy = lock_fd >= 0 && errno == EWOULDBLOCK;
  if (!busy) syslog(LOG_MAIL | LOG_INFO, "Cannot lock the work directory %s: %s", sess.work_dir, std::strerror(errno));
  release_user_dir();
  return busy ? -2 : -1;
}

[[nodiscard]] bool sync_fd(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

[[nodiscard]] bool sync_dir() { return sync_fd(dir_fd); }

// posix_fallocate returns its error instead of setting errno.
[[nodiscard]] bool allocate(int fd, off_t offset, off_t length) {
  const int err = ::posix_fallocate(fd, offset, length);
  if (err != 0) errno = err;
  return err == 0;
}

[[nodiscard]] bool remove_in_dir(const char* name) { return dir_fd >= 0 && ::unlinkat(dir_fd, name, 0) == 0; }

// Removes what a finished rewrite left, or leftovers whose mail the spool
// holds: the holding file, the work file, and only then the state file, so
// that a state file whose files are gone tells of a rewrite that had ended.
// False (errno set) when one of them stays.
[[nodiscard]] bool remove_leftovers() {
  for (const char* name : {HOLD_NAME, WORK_NAME, STATE_NAME})
    if (!remove_in_dir(name) && errno != ENOENT) return false;
  return true;
}

// The line each message is sent with first, formatted into spare_buf.
const char* rcpt_text() {
  std::snprintf(sess.spare_buf.data(), sess.spare_buf.size(), "X-POP3-Rcpt: %s@%s\r\n", sess.cli_user.data(),
                sess.svr_host != nullptr ? sess.svr_host : "");
  return sess.spare_buf.data();
}

// Starts entry count at a separator beginning at byte position at.
void add_entry(long at) {
  if (sess.msg_count > 0 && sess.msg_count % 16 == 0) {
    auto* grown = static_cast<msg_entry*>(std::realloc(sess.msg_table, (sess.msg_count + 17) * sizeof(msg_entry)));
    if (grown == nullptr) svr_abort(ABORT_NO_MEMORY);
    sess.msg_table = grown;
  }
  if (sess.msg_count == 0) preamble_len = at;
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

// Below this much spool per thread, one thread indexes it sooner.
constexpr long INDEX_BYTES_PER_THREAD = 4L * 1024 * 1024;

[[noreturn]] void write_back_failed(int spool_fd) {
  int err = errno;
  syslog(LOG_MAIL | LOG_INFO,
         "Write-back of %s failed (%s); its mail is kept in %s and %s and put back at the next login",
         sess.mbox_path, std::strerror(err), sess.work_path, sess.hold_path);
  keep_files = true;
  if (spool_fd >= 0) ::close(spool_fd);
  svr_abort(ABORT_FILE_IO);
}

// The spool is gone (cause) and the state of the mail kept for the next
// login could not be recorded (errno): the work file still holds it, and the
// next login puts it back as mail its spool does not hold.
[[noreturn]] void kept_unrecorded(int cause) {
  syslog(LOG_MAIL | LOG_INFO,
         "Write-back of %s failed (%s) and could not be recorded (%s); its mail is kept in %s and put back at the "
         "next login",
         sess.mbox_path, std::strerror(cause), std::strerror(errno), sess.work_path);
  keep_files = true;
  svr_abort(ABORT_FILE_IO);
}

// A write-back that failed before the spool was touched: it still holds
// every message, so the work files can go; the deletions are lost.
[[noreturn]] void left_as_it_was() {
  syslog(LOG_MAIL | LOG_INFO, "Write-back of %s failed (%s); the spool was left as it was", sess.mbox_path,
         std::strerror(errno));
  svr_abort(ABORT_FILE_IO);
}

enum spool_change { SPOOL_SAME, SPOOL_GREW, SPOOL_CHANGED };

// Growth is appended mail only when the first spool_size bytes are still the
// ones copied and the new part starts with a separator line.
[[nodiscard]] bool only_appended(int spool_fd, int work_fd) {
  const std::size_t half = copy_buf.size() / 2;
  char* mine = copy_buf.data();
  char* theirs = copy_buf.data() + half;
  long at = 0;
  char last = '\n';
  while (at < spool_size) {
    std::size_t want = static_cast<std::size_t>(std::min<long>(static_cast<long>(half), spool_size - at));
    ssize_t a = pread_full(work_fd, mine, want, at);
    ssize_t b = pread_full(spool_fd, theirs, want, at);
    if (a != static_cast<ssize_t>(want) || b != a || std::memcmp(mine, theirs, want) != 0) return false;
    last = mine[want - 1];
    at += a;
  }
  char head[5];
  return last == '\n' && pread_full(spool_fd, head, sizeof head, spool_size) == static_cast<ssize_t>(sizeof head) &&
         is_separator(head, head + sizeof head);
}

[[nodiscard]] spool_change classify(int fd, int work_fd) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return SPOOL_SAME;
  // Another file in its place (renamed over, removed and delivered anew).
  if (now.st_dev != spool_dev || now.st_ino != spool_ino) return SPOOL_CHANGED;
  if (now.st_size == spool_size && now.st_mtim.tv_sec == spool_mtime.tv_sec &&
      now.st_mtim.tv_nsec == spool_mtime.tv_nsec)
    return SPOOL_SAME;
  if (now.st_size > spool_size && only_appended(fd, work_fd)) return SPOOL_GREW;
  return SPOOL_CHANGED;
}

// Calls emit(from, length) for each run of kept bytes of the work file, in
// order: each kept message with its separator, and the text before the first
// separator always.
template <class Emit>
[[nodiscard]] bool for_kept_runs(Emit emit) {
  long run = 0;  // start of the pending run of kept bytes
  long from = preamble_len;
  for (int i = 0; i < sess.msg_count; ++i) {
    long end = sess.msg_table[i].offset + sess.msg_table[i].raw_len;
    if ((sess.msg_table[i].flags & MSG_DELETED) != 0) {
      if (!emit(run, from - run)) return false;
      run = end;
    }
    from = end;
  }
  return emit(run, from - run);
}

// A rewrite of the spool, recorded in the state file before the spool is
// touched, so that a session killed at any point can be finished by the next
// login.  The spool's new content is the kept part of the work file (all of
// it, in a recovery) followed by the holding file.  It is written over the
// old content in place and cut to length last; while it is written the
// spool's size stays end_len, so that mail delivered after a crash is found
// at end_len.
struct rewrite_plan {
  long pre_len = 0;    // spool size when the rewrite began
  long hold_len = 0;   // bytes of the holding file
  long final_len = 0;  // the spool's length once rewritten
  long end_len = 0;    // the larger of pre_len and final_len
  unsigned long dev = 0, ino = 0;
};

// Phases as the state file names them: growing the spool to end_len,
// writing it, cutting it to final_len.
constexpr char PHASE_EXTEND = 'e';
constexpr char PHASE_WRITE = 'w';
constexpr char PHASE_CUT = 'c';

// Replaces the state file with one naming phase; false when it may not be on
// disk.
[[nodiscard]] bool write_state(char phase, const rewrite_plan& p) {
  char text[160];
  int n = std::snprintf(text, sizeof text, "%c %ld %ld %ld %ld %lu %lu\n", phase, p.pre_len, p.hold_len,
                        p.final_len, p.end_len, p.dev, p.ino);
  int fd = ::openat(dir_fd, STATE_NEW_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, text, static_cast<std::size_t>(n)) && sync_fd(fd);
  ok = ::close(fd) == 0 && ok;
  if (ok && rename_in(dir_fd, STATE_NEW_NAME, STATE_NAME)) return sync_dir();
  int err = errno;
  ::unlinkat(dir_fd, STATE_NEW_NAME, 0);
  errno = err;
  return false;
}

// 1 with the phase and plan of an unfinished rewrite, 0 when there is none,
// -1 when the state file cannot be read.
[[nodiscard]] int read_state(char* phase, rewrite_plan* p) {
  int fd = ::openat(dir_fd, STATE_NAME, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  char text[160] = {};
  ssize_t n = pread_full(fd, text, sizeof text - 1, 0);
  ::close(fd);
  if (n <= 0) return -1;
  return std::sscanf(text, "%c %ld %ld %ld %ld %lu %lu", phase, &p->pre_len, &p->hold_len, &p->final_len,
                     &p->end_len, &p->dev, &p->ino) == 7
             ? 1
             : -1;
}

// Records the whole work file as mail to put back into whatever spool the
// next login finds (an empty holding file, no spool file to compare with).
// False (errno set) when that could not be recorded: the work file then
// stays all the same, and the next login, finding no state, puts back what
// the spool does not provably hold.
[[nodiscard]] bool keep_for_next_login() {
  int hold_fd = ::openat(dir_fd, HOLD_NAME, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (hold_fd >= 0) hold_created = true;
  struct stat work;
  rewrite_plan p;
  bool kept = hold_fd >= 0 && ::fstat(fileno(sess.work_file), &work) == 0 && sync_fd(fileno(sess.work_file)) &&
              sync_fd(hold_fd);
  if (kept) {
    p.final_len = p.end_len = work.st_size;
    kept = write_state(PHASE_WRITE, p);
  }
  const int err = errno;
  if (hold_fd >= 0 && ::close(hold_fd) != 0 && kept) return false;
  errno = err;
  return kept;
}

enum rewrite_result { REWRITE_DONE, REWRITE_UNTOUCHED, REWRITE_FAILED };

// Carries out a rewrite: REWRITE_DONE with the spool whole and on disk, its
// state file still in place for the caller to remove after its files;
// REWRITE_UNTOUCHED when it failed before the spool changed (not in a
// recovery, whose earlier state must stay); REWRITE_FAILED otherwise, with
// every file kept for the next login.
[[nodiscard]] rewrite_result rewrite_spool(int spool_fd, int work_fd, bool whole_work, int hold_fd, const rewrite_plan& p,
                             bool recovering) {
  // Both copies must be on disk before the spool stops being one.
  if (!sync_fd(work_fd) || !sync_fd(hold_fd)) return recovering ? REWRITE_FAILED : REWRITE_UNTOUCHED;
  keep_files = true;
  auto untouched = [&] {
    if (recovering) return REWRITE_FAILED;
    int err = errno;
    if (::unlinkat(dir_fd, STATE_NAME, 0) != 0 && errno != ENOENT) return REWRITE_FAILED;
    errno = err;
    keep_files = false;
    return REWRITE_UNTOUCHED;
  };
  if (p.end_len > p.pre_len) {
    // Room for the whole new content first, so the writing cannot run out
    // of space; the last byte ends the spool's last line meanwhile.
    if (!write_state(PHASE_EXTEND, p)) return untouched();
    if (!allocate(spool_fd, p.pre_len, p.end_len - p.pre_len) || ::pwrite(spool_fd, "\n", 1, p.end_len - 1) != 1 ||
        !sync_fd(spool_fd)) {
      int err = errno;
      if (::ftruncate(spool_fd, p.pre_len) != 0 || !sync_fd(spool_fd)) return REWRITE_FAILED;
      errno = err;
      return untouched();
    }
  }
  if (!write_state(PHASE_WRITE, p)) return p.end_len > p.pre_len ? REWRITE_FAILED : untouched();

  const long kept_len = p.final_len - p.hold_len;
  if (::lseek(spool_fd, 0, SEEK_SET) != 0) return REWRITE_FAILED;
  bool ok = whole_work ? copy_range(work_fd, 0, kept_len, spool_fd)
                       : for_kept_runs([&](long from, long length) { return copy_range(work_fd, from, length, spool_fd); });
  ok = ok && copy_range(hold_fd, 0, p.hold_len, spool_fd);
  // A NUL where the cut goes tells a recovery that the cut was not made yet
  // (delivered mail starts with a separator there).
  if (ok && p.final_len < p.end_len) ok = ::pwrite(spool_fd, "", 1, p.final_len) == 1;
  if (!ok || !sync_fd(spool_fd) || !write_state(PHASE_CUT, p)) return REWRITE_FAILED;
  if (::ftruncate(spool_fd, p.final_len) != 0 || !sync_fd(spool_fd)) return REWRITE_FAILED;
  // The state file goes last, after the rewrite's files (remove_leftovers).
  return REWRITE_DONE;
}

[[nodiscard]] rewrite_plan plan_for(const struct stat& spool, long kept_len, long hold_len) {
  rewrite_plan p;
  p.pre_len = spool.st_size;
  p.hold_len = hold_len;
  p.final_len = kept_len + hold_len;
  p.end_len = std::max(p.pre_len, p.final_len);
  p.dev = spool.st_dev;
  p.ino = spool.st_ino;
  return p;
}

// Where mail delivered after the crash of a rewrite starts in the spool,
// -1 when the rewrite had ended, or 0 when the spool is no longer the file
// or the length the rewrite left (then all of it counts as new).
[[nodiscard]] long delivered_from(int spool_fd, char phase, const rewrite_plan& p, const struct stat& now) {
  if (now.st_dev != p.dev || now.st_ino != p.ino) return 0;
  char byte = 0;
  switch (phase) {
    case PHASE_EXTEND:
      if (now.st_size < p.pre_len) return 0;
      if (now.st_size < p.end_len || pread_full(spool_fd, &byte, 1, p.pre_len) != 1) return p.pre_len;
      return byte == '\0' || (byte == '\n' && p.end_len - p.pre_len == 1) ? p.end_len : p.pre_len;
    case PHASE_WRITE:
      return now.st_size < p.end_len ? 0 : p.end_len;
    default:
      if (now.st_size < p.final_len) return 0;
      if (now.st_size == p.final_len || pread_full(spool_fd, &byte, 1, p.final_len) != 1 || byte != '\0') return -1;
      return now.st_size < p.end_len ? 0 : p.end_len;
  }
}

void refused_read_only(const char* path) {
  syslog(LOG_MAIL | LOG_INFO, "Recovery of %s refused: the spool is read-only for this user; its mail stays in %s", path,
         sess.work_dir);
}

// Whether the spool holds the first `length` bytes of fd at byte `at`.
[[nodiscard]] bool spool_holds(int spool_fd, long at, int fd, long length) {
  const std::size_t half = copy_buf.size() / 2;
  char* mine = copy_buf.data();
  char* theirs = copy_buf.data() + half;
  for (long done = 0; done < length;) {
    const auto want = static_cast<std::size_t>(std::min<long>(static_cast<long>(half), length - done));
    const ssize_t a = pread_full(fd, mine, want, done);
    const ssize_t b = pread_full(spool_fd, theirs, want, at + done);
    if (a != static_cast<ssize_t>(want) || b != a || std::memcmp(mine, theirs, want) != 0) return false;
    done += a;
  }
  return true;
}

[[nodiscard]] long size_of(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Leftovers with no state file: a session killed before its write-back
// touched the spool, or one that could not record the state of its mail.
// They go only where the spool provably holds their mail: the work file is
// its beginning (a copy, or the start of one, of the spool as it still
// stands), and the holding file (new mail, or the whole spool it found) is
// at its beginning or right after the work file.  Otherwise what the spool
// does not hold is put back ahead of the spool's own content, by a rewrite
// recorded like any other.  1 when the leftovers may go, 0 when put back,
// -1 on failure (errno set) and -2 when refused (logged), with every file
// kept.
[[nodiscard]] int put_back_leftovers(int spool_fd, bool writable, const char* path) {
  int work_fd = ::openat(dir_fd, WORK_NAME, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  const bool work_missing = work_fd < 0 && errno == ENOENT;
  int hold_fd = ::openat(dir_fd, HOLD_NAME, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  const bool hold_missing = hold_fd < 0 && errno == ENOENT;
  auto done = [&](int result) {
    close_fd(work_fd);
    close_fd(hold_fd);
    return result;
  };
  if ((work_fd < 0 && !work_missing) || (hold_fd < 0 && !hold_missing)) return done(-1);
  const long work_len = work_fd >= 0 ? size_of(work_fd) : 0;
  const long hold_len = hold_fd >= 0 ? size_of(hold_fd) : 0;
  const long spool_len = size_of(spool_fd);
  if (work_len < 0 || hold_len < 0 || spool_len < 0) return done(-1);
  const bool work_in = work_len == 0 || spool_holds(spool_fd, 0, work_fd, work_len);
  const bool hold_in = hold_len == 0 || spool_holds(spool_fd, 0, hold_fd, hold_len) ||
                       spool_holds(spool_fd, work_len, hold_fd, hold_len);
  if (work_in && hold_in) {
    syslog(LOG_MAIL | LOG_INFO, "Recovered %s: a killed session had left it whole; removed its work file", path);
    return done(1);
  }
  if (!writable) {
    refused_read_only(path);
    return done(-2);
  }
  if (hold_fd < 0) hold_fd = ::openat(dir_fd, HOLD_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (work_fd < 0) work_fd = ::openat(dir_fd, WORK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (hold_fd < 0 || work_fd < 0) return done(-1);
  // What the spool holds already is not put back twice; the spool's content
  // follows the holding file's, so that the rewrite keeps all of it.
  const long put_work = work_in ? 0 : work_len;
  const long put_hold = hold_in ? 0 : hold_len;
  struct stat now;
  if ((work_in && ::ftruncate(work_fd, 0) != 0) || ::ftruncate(hold_fd, put_hold) != 0 ||
      ::lseek(hold_fd, put_hold, SEEK_SET) != put_hold || !copy_range(spool_fd, 0, spool_len, hold_fd) ||
      ::fstat(spool_fd, &now) != 0)
    return done(-1);
  rewrite_plan plan = plan_for(now, put_work, put_hold + spool_len);
  if (rewrite_spool(spool_fd, work_fd, true, hold_fd, plan, true) != REWRITE_DONE) return done(-1);
  syslog(LOG_MAIL | LOG_INFO,
         "Recovered %s: put back %ld bytes of a killed session's work file and %ld held, which the spool did not hold",
         path, put_work, put_hold);
  return done(0);
}

// The rest of a rewrite killed after it recorded its state: the whole work
// file, the holding file and whatever was delivered since, in that order (so
// messages marked for deletion may come back, but none is lost).  0 when
// done, -1 on failure.
[[nodiscard]] int finish_rewrite(int spool_fd, char phase, const rewrite_plan& p, const char* path) {
  int work_fd = ::openat(dir_fd, WORK_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const bool work_gone = work_fd < 0 && errno == ENOENT;
  int hold_fd = ::openat(dir_fd, HOLD_NAME, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  const bool hold_gone = hold_fd < 0 && errno == ENOENT;
  struct stat now, work_st, hold_st;
  int result = -1;
  // Both files are made before the first state and removed only once the
  // rewrite is done: one of them gone means that it had ended.
  if (work_gone || hold_gone) {
    result = 0;
    syslog(LOG_MAIL | LOG_INFO, "Recovered %s: the killed session's write-back had ended; removed its files", path);
  } else if (work_fd >= 0 && hold_fd >= 0 && ::fstat(spool_fd, &now) == 0 && ::fstat(work_fd, &work_st) == 0 &&
             ::fstat(hold_fd, &hold_st) == 0 && hold_st.st_size >= p.hold_len) {
    long from = delivered_from(spool_fd, phase, p, now);
    if (from < 0) {
      result = 0;
      syslog(LOG_MAIL | LOG_INFO, "Recovered %s: the killed session's write-back had ended; removed its files", path);
    } else {
      // Mail delivered since joins the holding file; an earlier try that
      // died while appending it left bytes past hold_len, which go first.
      long delivered = now.st_size - from;
      bool ok = ::ftruncate(hold_fd, p.hold_len) == 0 && ::lseek(hold_fd, p.hold_len, SEEK_SET) == p.hold_len &&
                copy_range(spool_fd, from, delivered, hold_fd);
      rewrite_plan again = plan_for(now, work_st.st_size, p.hold_len + delivered);
      if (ok && rewrite_spool(spool_fd, work_fd, true, hold_fd, again, true) == REWRITE_DONE) {
        result = 0;
        syslog(LOG_MAIL | LOG_INFO,
               "Recovered %s after a killed write-back: put back %ld bytes of the work file, %ld held and %ld "
               "delivered since",
               path, static_cast<long>(work_st.st_size), p.hold_len, delivered);
      }
    }
  }
  close_fd(work_fd);
  close_fd(hold_fd);
  return result;
}

// Whether the state file names the spool as it stands.  One that names
// another (a spool replaced since, or none) cannot say that a rewrite ended
// when one of its files is gone: the leftovers are then taken as having no
// state, and what the spool does not hold goes back.
[[nodiscard]] bool state_is_this_spools(int spool_fd, const rewrite_plan& p) {
  struct stat now;
  return ::fstat(spool_fd, &now) == 0 && now.st_dev == p.dev && now.st_ino == p.ino;
}

// Puts back the mail a killed session left in the work directory.  0 when
// done or nothing was left (or its mail waits for a spool that only delivery
// can make), -1 on failure, with every file kept.
[[nodiscard]] int recover(const char* path) {
  // A state file that was never put in place: the one in place, or none,
  // tells what happened.
  if (::unlinkat(dir_fd, STATE_NEW_NAME, 0) != 0 && errno != ENOENT) return -1;
  char phase = 0;
  rewrite_plan p;
  int found = read_state(&phase, &p);
  if (found < 0) return -1;
  if (found == 0 && ::faccessat(dir_fd, WORK_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
      ::faccessat(dir_fd, HOLD_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0)
    return 0;

  bool writable;
  int spool_fd = open_spool(path, O_CREAT, &writable);
  struct stat gone;
  if (spool_fd < 0 && errno == EACCES && ::stat(path, &gone) != 0 && errno == ENOENT) {
    // Only delivery can make the spool again; the mail waits for it.
    syslog(LOG_MAIL | LOG_INFO, "Mail of %s waits in %s until a delivery makes the spool again", path, sess.work_dir);
    return 0;
  }
  if (spool_fd < 0) return -1;
  if (found != 0 && !state_is_this_spools(spool_fd, p) &&
      (::faccessat(dir_fd, WORK_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0 ||
       ::faccessat(dir_fd, HOLD_NAME, F_OK, AT_SYMLINK_NOFOLLOW) != 0))
    found = 0;
  // Leftovers the spool holds may go even where the user may only read it.
  if (found != 0 && !writable) {
    refused_read_only(path);
    ::close(spool_fd);
    return -1;
  }
  if (!lock_spool(spool_fd, path, writable)) {
    const int err = errno;
    ::close(spool_fd);
    syslog(LOG_MAIL | LOG_INFO, "Recovery of %s failed (%s); its mail stays in %s", path, std::strerror(err),
           sess.work_dir);
    return -1;
  }
  int result = found != 0 ? finish_rewrite(spool_fd, phase, p, path) : put_back_leftovers(spool_fd, writable, path);
  const int err = errno;
  unlock_spool(spool_fd, path);
  if (::close(spool_fd) != 0) result = -1;
  if (result == -1)
    syslog(LOG_MAIL | LOG_INFO, "Recovery of %s failed (%s); its mail stays in %s", path, std::strerror(err),
           sess.work_dir);
  if (result < 0) return -1;
  keep_files = false;
  // The mail is in the spool; whatever stays is known for that by the next
  // login.
  (void)remove_leftovers();
  return 0;
}

// A work or holding file of the older layout, which kept them beside each
// other as WORK_DIR/USER and USER.tmp: provably the user's when it is a
// plain file of the user's own with no other name and the mode that layout
// gave it.  Another user can plant a file there, or link one of the
// user's, but cannot make one that is all of these.
[[nodiscard]] bool old_layout_file(const struct stat& st, uid_t uid) {
  return S_ISREG(st.st_mode) && st.st_uid == uid && st.st_nlink == 1 && (st.st_mode & 07777) == 0600;
}

// Moves such a file (now at `from`, first found at `was`) into the user's
// work directory as `name`, where this login's recovery puts its mail back.
[[nodiscard]] bool adopt_old_file(const char* from, const char* was, const char* dir, const char* name) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool moved = ::renameat2(AT_FDCWD, from, fd, name, RENAME_NOREPLACE) == 0;
  ::close(fd);
  if (moved)
    syslog(LOG_MAIL | LOG_INFO, "Moved %s, left by an older version, to %s/%s; its mail goes back at this login", was,
           dir, name);
  return moved;
}

// The older layout's holding file beside the user's work directory.
void adopt_old_hold(const char* dir, uid_t uid) {
  char old_hold[MBOX_PATH_MAX + 8];
  std::snprintf(old_hold, sizeof old_hold, "%s.tmp", dir);
  struct stat st;
  if (::lstat(old_hold, &st) == 0 && old_layout_file(st, uid))
    (void)adopt_old_file(old_hold, old_hold, dir, HOLD_NAME);  // else it stays for the administrator
}

// What stood in place of a user's work directory, now at `aside`: a work
// file of the older layout goes into the directory; any other file of the
// user's own stays there for the administrator; anything else another user
// put there goes.
void put_aside(const char* aside, const char* dir, uid_t uid) {
  struct stat st;
  if (::lstat(aside, &st) != 0) return;
  if (old_layout_file(st, uid) && adopt_old_file(aside, dir, dir, WORK_NAME)) return;
  bool gone = false;
  if (S_ISDIR(st.st_mode))
    gone = ::rmdir(aside) == 0;
  else if (!(S_ISREG(st.st_mode) && st.st_uid == uid))
    gone = ::unlink(aside) == 0;
  if (gone)
    syslog(LOG_MAIL | LOG_INFO, "Removed what uid %u had put in place of the work directory %s",
           static_cast<unsigned>(st.st_uid), dir);
  else
    syslog(LOG_MAIL | LOG_INFO, "Moved what uid %u had put in place of the work directory %s to %s",
           static_cast<unsigned>(st.st_uid), dir, aside);
}

// ---- -u: the table kept from the last session ---------------------------

constexpr int NOT_RECORDED = -3;

// The spool as the login found it, for the record written at the end.
bool login_seen_valid = false;
spool_identity login_seen;
timespec login_at{};

void register_exit_handler() {
  static bool registered = false;
  if (!registered) registered = std::atexit(mbox_atexit) == 0;
}

void note_login(const struct stat& st) {
  login_seen = identity_of(st);
  login_seen_valid = ::clock_gettime(CLOCK_REALTIME, &login_at) == 0;
}

// The table of a spool the record still describes, taken with the spool
// locked; the work file waits until the messages' bytes are needed.  Its
// number of messages, or NOT_RECORDED for the ordinary load.
int load_from_record(const char* path) {
  hash_key key;
  spool_record rec;
  if (!uid_cache_begin(dir_fd, &key) || !spool_record_read(dir_fd, key, usable_cores(), &rec)) return NOT_RECORDED;
  bool writable;
  int spool_fd = open_spool(path, 0, &writable);
  if (spool_fd < 0) return NOT_RECORDED;
  if (!lock_spool(spool_fd, path, writable)) {
    ::close(spool_fd);
    return NOT_RECORDED;
  }
  struct stat st;
  record_fit fit = RECORD_OTHER;
  if (::fstat(spool_fd, &st) == 0) {
    note_login(st);
    if (login_seen_valid) fit = spool_record_fit(spool_fd, st, key, usable_cores(), &rec);
  }
  unlock_spool(spool_fd, path);
  ::close(spool_fd);
  if (fit == RECORD_OTHER) return NOT_RECORDED;

  // The whole table at once, every entry with the one recipient line.
  const std::size_t count = rec.entries.size();
  sess.msg_table = static_cast<msg_entry*>(std::malloc((count + 17) * sizeof(msg_entry)));
  if (sess.msg_table == nullptr) svr_abort(ABORT_NO_MEMORY);
  sess.msg_count = 0;
  preamble_len = rec.preamble_len;
  const std::size_t rcpt_size = std::strlen(rcpt_text()) + 1;
  std::free(table_arena);
  table_arena_size = rcpt_size + count * 33;
  table_arena = static_cast<char*>(std::malloc(table_arena_size));
  if (table_arena == nullptr) svr_abort(ABORT_NO_MEMORY);
  char* rcpt = table_arena;
  std::memcpy(rcpt, sess.spare_buf.data(), rcpt_size);
  char* ids = table_arena + rcpt_size;
  for (const record_entry& e : rec.entries) {
    msg_entry& m = sess.msg_table[sess.msg_count++];
    m = msg_entry{e.offset, static_cast<long>(rcpt_size - 1) + e.octets, e.raw_len, 0, nullptr, rcpt};
    if (e.id[0] != '\0') {
      std::memcpy(ids, e.id, 32);
      ids[32] = '\0';
      m.uid = ids;
      ids += 33;
    }
    uid_cache_note(sess.msg_count - 1, e.hash);
  }
  spool_size = rec.seen.size;
  spool_mtime = timespec{rec.seen.mtime_s, rec.seen.mtime_ns};
  spool_dev = rec.seen.dev;
  spool_ino = rec.seen.ino;
  lazy_work_begin(std::move(rec), key, login_at, fit == RECORD_GREW);
  return sess.msg_count;
}

// The spool as a write-back left it: its identity and the length of the
// kept messages, which mail delivered meanwhile follows.
bool rewrite_seen_valid = false;
spool_identity rewrite_seen;
long rewrite_kept = 0;

void note_rewrite(int spool_fd, const rewrite_plan& p) {
  struct stat st;
  rewrite_seen_valid = uid_cache_wanted && ::fstat(spool_fd, &st) == 0;
  if (rewrite_seen_valid) rewrite_seen = identity_of(st);
  rewrite_kept = p.final_len - p.hold_len;
}

// The record of the table as the session loaded it, with the ids it has
// learnt since; dirty when that differs from the record on disk.
bool table_record(const hash_key& key, spool_record* r, bool* dirty) {
  if (const spool_record* loaded = lazy_work_record(dirty)) {
    *r = *loaded;
  } else {
    if (!login_seen_valid || sess.work_file == nullptr) return false;
    // The work file holds the spool as the login found it.
    *dirty = true;
    r->seen = login_seen;
    r->preamble_len = preamble_len;
    std::vector<std::int64_t> from{0}, to{preamble_len};
    std::vector<int> unhashed;
    std::int64_t at = preamble_len;
    for (int i = 0; i < sess.msg_count; ++i) {
      const msg_entry& m = sess.msg_table[i];
      record_entry e{at, m.offset, m.raw_len, m.octets - static_cast<long>(std::strlen(m.rcpt_line)), 0, {}};
      if (!uid_cache_hash(i, &e.hash)) {
        unhashed.push_back(i);
        from.push_back(at);
        to.push_back(m.offset + m.raw_len);
      }
      r->entries.push_back(e);
      at = m.offset + m.raw_len;
    }
    std::vector<std::uint64_t> hashes;
    if (!hash_ranges(fileno(sess.work_file), key, from, to, usable_cores(), &hashes)) return false;
    r->preamble_hash = hashes[0];
    for (std::size_t k = 0; k < unhashed.size(); ++k) r->entries[unhashed[k]].hash = hashes[k + 1];
  }
  for (int i = 0; i < sess.msg_count; ++i) {
    const char* id = sess.msg_table[i].uid;
    if (id != nullptr && std::strlen(id) == 32 && std::memcmp(r->entries[i].id, id, 32) != 0) {
      std::memcpy(r->entries[i].id, id, 32);
      *dirty = true;
    }
  }
  return true;
}

// The kept messages of r where the write-back put them, with the spool's
// identity then: its length is theirs, so that mail written back after
// them is indexed as new.  False when there are none to record.
bool kept_record(spool_record* r) {
  spool_record kept;
  kept.seen = rewrite_seen;
  kept.seen.size = rewrite_kept;
  kept.preamble_len = r->preamble_len;
  kept.preamble_hash = r->preamble_hash;
  std::int64_t at = r->preamble_len;
  for (std::size_t i = 0; i < r->entries.size(); ++i) {
    if ((sess.msg_table[i].flags & MSG_DELETED) != 0) continue;
    record_entry e = r->entries[i];
    const std::int64_t end = i + 1 < r->entries.size() ? r->entries[i + 1].at : r->seen.size;
    e.offset += at - e.at;
    e.at = at;
    at += end - r->entries[i].at;
    kept.entries.push_back(e);
  }
  if (kept.entries.empty() || at != rewrite_kept) return false;
  // Just written: known by its bytes until its times are old enough.
  unsettle(&kept.seen);
  *r = std::move(kept);
  return true;
}

// Writes the record of the spool as this session leaves it, when it differs
// from the one on disk; removes one that no longer holds.
void close_record(bool rewritten) {
  hash_key key;
  if (!uid_cache_wanted || dir_fd < 0 || sess.msg_count <= 0 || !uid_cache_key(&key)) return;
  spool_record r;
  bool dirty = false;
  const bool known = table_record(key, &r, &dirty);
  if (rewritten && !(known && rewrite_seen_valid && kept_record(&r))) {
    spool_record_remove(dir_fd);
    return;
  }
  if (!known || !(dirty || rewritten)) return;
  if (!identity_settled(r.seen, login_at)) unsettle(&r.seen);
  uid_cache_keep_key();
  // One that cannot be written is removed: the next login scans the spool.
  (void)spool_record_write(dir_fd, key, r);
}

// The end of a session on a recorded table that made no work file.
bool close_unread() {
  for (int i = 0; i < sess.msg_count; ++i)
    if ((sess.msg_table[i].flags & MSG_DELETED) != 0) return false;
  close_record(false);
  lazy_work_end();
  release_user_dir();
  free_table();
  std::free(sess.mbox_path);
  sess.mbox_path = nullptr;
  return true;
}

}  // namespace

void mbox_claim(const char* name, uid_t uid, gid_t gid) {
  char dir[MBOX_PATH_MAX + 1];
  user_dir_of(name, dir);
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    bool ours = ::fstat(fd, &st) == 0 && st.st_uid == uid;
    if (ours && (st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
    ::close(fd);
    if (ours) {
      adopt_old_hold(dir, uid);
      return;
    }
  } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
    return;  // no work-file directory at all: the login reports it
  }
  // A fresh directory is swapped in for whatever holds the name, in one step,
  // so that nobody can slip another one in between.
  char fresh[MBOX_PATH_MAX + 1];
  std::snprintf(fresh, sizeof fresh, "%s.claim-XXXXXX", WORK_DIR);
  if (::mkdtemp(fresh) == nullptr) return;
  if (::chown(fresh, uid, gid) != 0) {
    ::rmdir(fresh);
    return;
  }
  if (::renameat2(AT_FDCWD, fresh, AT_FDCWD, dir, RENAME_NOREPLACE) == 0) {
    adopt_old_hold(dir, uid);
    return;
  }
  if (errno == EEXIST && ::renameat2(AT_FDCWD, fresh, AT_FDCWD, dir, RENAME_EXCHANGE) == 0) {
    put_aside(fresh, dir, uid);
    adopt_old_hold(dir, uid);
    return;
  }
  ::rmdir(fresh);
}

int mbox_open(const char* path) {
  // Also drops the path of an open mailbox that held no messages.
  mbox_close();
  sess.mbox_path = strdup(path);
  if (sess.mbox_path == nullptr) svr_abort(ABORT_NO_MEMORY);
  int n = mbox_load(sess.mbox_path);
  // A signal that came during the copy ends the session before any reply.
  act_on_signal();
  if (n >= 0) {
    svr_reply(0, "+OK %d messages ready for %s in %s\r\n", n, sess.cli_user.data(),
                  sess.mbox_path);
    return ST_TRANS;
  }
  if (n == -2)
    svr_reply(0, "-ERR being read already %s\r\n", sess.mbox_path);
  else
    svr_reply(0, "-ERR cannot open mailbox %s or work file (disk space for %s?)\r\n",
                  sess.mbox_path, WORK_DIR);
  std::free(sess.mbox_path);
  sess.mbox_path = nullptr;
  return ST_HALTED;
}

int mbox_load(const char* path) {
  signal_hold hold;
  sess.work_file = nullptr;
  sess.last_accessed = -1;
  sess.msg_count = 0;

  // A killed session's mail goes back first, even into a spool that is
  // empty or missing now.
  build_paths(path);
  const int dir = open_user_dir();
  if (dir == -2) return -2;
  if (dir == 0 && recover(path) != 0) {
    release_user_dir();
    return -1;
  }

  struct stat st;
  if (::stat(path, &st) != 0) {
    if (errno == EACCES) syslog(LOG_MAIL | LOG_INFO, "Permission denied on mailbox for %s", path);
    release_user_dir();
    return 0;
  }
  if (st.st_size == 0) {
    release_user_dir();
    return 0;
  }
  if (dir != 0) return -2;
  if (uid_cache_wanted) {
    const int recorded = load_from_record(path);
    if (recorded != NOT_RECORDED) return recorded;
  }

  int work_fd = ::openat(dir_fd, WORK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (work_fd < 0) {
    release_user_dir();
    return -2;
  }
  work_created = true;
  register_exit_handler();

  // Read-write only for the fcntl write lock; the spool is not changed here.
  bool writable;
  int spool_fd = open_spool(path, 0, &writable);
  if (spool_fd < 0 || !lock_spool(spool_fd, path, writable)) {
    if (spool_fd >= 0) ::close(spool_fd);
    ::close(work_fd);
    remove_work_file();
    release_user_dir();
    return -1;
  }
  int count = -1;
  if (::fstat(spool_fd, &st) == 0) {
    spool_size = st.st_size;
    spool_mtime = st.st_mtim;
    spool_dev = st.st_dev;
    spool_ino = st.st_ino;
    note_login(st);
    count = mbox_scan(spool_fd, work_fd);
  }
  if (::close(work_fd) != 0) count = -1;
  unlock_spool(spool_fd, path);
  ::close(spool_fd);

  if (count > 0) {
    // Read-write only so that mbox_release_spent may empty it: nothing
    // writes to it during the session.
    sess.work_file = std::fopen(sess.work_path, "r+e");
    if (sess.work_file == nullptr) count = -1;
  }
  if (count <= 0) {
    free_table();
    remove_work_file();
    release_user_dir();
  }
  return count;
}

int mbox_scan(int spool_fd, int work_fd) {
  sess.msg_table = static_cast<msg_entry*>(std::malloc(17 * sizeof(msg_entry)));
  if (sess.msg_table == nullptr) svr_abort(ABORT_NO_MEMORY);
  sess.msg_count = 0;
  preamble_len = 0;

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
    const bool hashing = uid_cache_begin(dir_fd, &key);
    if (spool_find_separators(spool_fd, st.st_size, threads, hashing ? &key : nullptr, &marks) != 0) return -1;
    index_marks(marks, st.st_size);
    std::free(marks.seps);
    scanned = st.st_size;
  }
  separator_stream stream;
  std::size_t carried = 0;
  while (threads <= 1) {
    ssize_t n = read_some(spool_fd, copy_buf.data() + carried, copy_buf.size() - carried);
    if (n < 0) return -1;
    if (!copying && n > 0 && !write_all(work_fd, copy_buf.data() + carried, static_cast<std::size_t>(n))) return -1;
    scanned += n;
    std::size_t have = carried + static_cast<std::size_t>(n);
    std::size_t used = stream.feed(copy_buf.data(), have, n == 0);
    carried = have - used;
    if (carried > 0) std::memmove(copy_buf.data(), copy_buf.data() + used, carried);
    if (n == 0) {
      index_marks(stream.marks(), stream.size());
      break;
    }
  }
  // The index must describe the work file's bytes, not a spool that moved.
  if (copying && !copy.finish(scanned)) return -1;
  if (sess.msg_count == 0) {
    std::free(sess.msg_table);
    sess.msg_table = nullptr;
  }
  return sess.msg_count;
}

void mbox_close() {
  // Only abort() can still reach a handler during the write-back.
  if (closing) return;
  // A recorded table: a session that deleted nothing has nothing to write.
  if (sess.work_file == nullptr && lazy_work_pending()) {
    if (close_unread()) {
      act_on_signal();
      return;
    }
    mbox_work();
  }
  if (sess.work_file == nullptr) {
    std::free(sess.mbox_path);
    sess.mbox_path = nullptr;
    return;
  }
  signal_hold hold;
  closing = true;

  bool writable;
  int spool_fd = open_spool(sess.mbox_path, O_CREAT, &writable);
  // A spool removed during the session, in a spool directory where only the
  // delivery agent creates spools: the work file is the only copy left, put
  // back by the first login after a delivery has made the spool again.
  struct stat gone;
  if (spool_fd < 0 && errno == EACCES && ::stat(sess.mbox_path, &gone) != 0 && errno == ENOENT) {
    if (!keep_for_next_login()) kept_unrecorded(ENOENT);
    errno = ENOENT;
    write_back_failed(-1);
  }
  if (spool_fd < 0) svr_abort(ABORT_FILE_IO);
  if (!lock_spool(spool_fd, sess.mbox_path, writable)) left_as_it_was();

  bool any_deleted = false;
  for (int i = 0; i < sess.msg_count; ++i) any_deleted |= (sess.msg_table[i].flags & MSG_DELETED) != 0;
  const int work_fd = fileno(sess.work_file);
  spool_change change = classify(spool_fd, work_fd);

  // Without deletions an unchanged or merely grown spool already holds every
  // message and the new mail.
  if (any_deleted || change == SPOOL_CHANGED) {
    // A spool this user cannot write cannot take the kept messages.
    if (!writable) svr_abort(ABORT_FILE_IO);
    struct stat now;
    if (::fstat(spool_fd, &now) != 0) svr_abort(ABORT_FILE_IO);
    int hold_fd = ::openat(dir_fd, HOLD_NAME, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (hold_fd >= 0) hold_created = true;
    long from = change == SPOOL_GREW ? spool_size : change == SPOOL_CHANGED ? 0 : now.st_size;
    if (hold_fd < 0 || !copy_range(spool_fd, from, now.st_size - from, hold_fd)) left_as_it_was();
    long kept_len = 0;
    (void)for_kept_runs([&](long, long length) {  // counting cannot fail
      kept_len += length;
      return true;
    });
    rewrite_plan plan = plan_for(now, kept_len, now.st_size - from);
    switch (rewrite_spool(spool_fd, work_fd, false, hold_fd, plan, false)) {
      case REWRITE_DONE: break;
      case REWRITE_UNTOUCHED: left_as_it_was();
      case REWRITE_FAILED: write_back_failed(spool_fd);
    }
    note_rewrite(spool_fd, plan);
    ::close(hold_fd);
  }
  unlock_spool(spool_fd, sess.mbox_path);
  if (::close(spool_fd) != 0) {
    if (keep_files) write_back_failed(-1);
    svr_abort(ABORT_FILE_IO);
  }
  keep_files = false;
  if (hold_created && ::unlink(sess.hold_path) == 0) hold_created = false;
  close_record(any_deleted || change == SPOOL_CHANGED);
  lazy_work_end();

  // Only the name goes now; the content goes with the last descriptor, in
  // mbox_release_spent, or at the exit.
  remove_work_file();
  // A rewrite's state goes after its files.  Should a file stay, so does the
  // state, which the next login then finds ended.
  if (!hold_created && !work_created) (void)remove_in_dir(STATE_NAME);
  spent_work = sess.work_file;
  sess.work_file = nullptr;
  release_user_dir();
  free_table();
  std::free(sess.mbox_path);
  sess.mbox_path = nullptr;
  closing = false;
  hold.release();
  // A signal that came during the write-back ends the session now, before
  // any reply to the command that closed the mailbox.
  act_on_signal();
}

void mbox_release_spent() {
  if (spent_work == nullptr) return;
  // Emptied here, by this process: the last close of an unlinked file may
  // leave the freeing to the file system's own threads (btrfs does), where
  // it holds up the next session's copy.
  // Should it fail, the close below frees the same blocks, only later.
  if (::ftruncate(fileno(spent_work), 0) != 0) errno = 0;
  std::fclose(spent_work);
  spent_work = nullptr;
}

void mbox_atexit() {
  if (keep_files) return;
  if (work_created) ::unlink(sess.work_path);
  if (hold_created) ::unlink(sess.hold_path);
}

bool mbox_has_mail() { return sess.work_file != nullptr || lazy_work_pending(); }

FILE* mbox_work() {
  if (sess.work_file != nullptr || !lazy_work_pending()) return sess.work_file;
  signal_hold hold;
  int work_fd = ::openat(dir_fd, WORK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool made = work_fd >= 0;
  if (made) {
    work_created = true;
    register_exit_handler();
  }
  bool writable;
  int spool_fd = made ? open_spool(sess.mbox_path, 0, &writable) : -1;
  made = spool_fd >= 0 && lock_spool(spool_fd, sess.mbox_path, writable);
  const fill_result filled = made ? lazy_work_fill(spool_fd, work_fd) : FILL_FAILED;
  made = filled == FILL_DONE;
  if (spool_fd >= 0) {
    unlock_spool(spool_fd, sess.mbox_path);
    ::close(spool_fd);
  }
  if (work_fd >= 0 && ::close(work_fd) != 0) made = false;
  if (made) sess.work_file = std::fopen(sess.work_path, "re");
  if (sess.work_file == nullptr) {
    // Nothing of the spool was touched, and with no work file the session's
    // end writes nothing back.
    if (filled == FILL_CHANGED)
      syslog(LOG_MAIL | LOG_INFO, "Mailbox %s no longer holds the messages it held at login; nothing was deleted",
             sess.mbox_path);
    else
      syslog(LOG_MAIL | LOG_INFO, "Work file for %s could not be made (%s); nothing was deleted", sess.mbox_path,
             std::strerror(errno));
    remove_work_file();
    lazy_work_end();
    svr_abort(ABORT_FILE_IO);
  }
  lazy_work_done();
  return sess.work_file;
}
