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
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "session.hpp"
#include "spool_index.hpp"
#include "uid_threads.hpp"
#include "work_copy.hpp"

msg_entry* msg_table = nullptr;
int msg_count = -1;
FILE* work_file = nullptr;
char* mbox_path = nullptr;
char work_path[MBOX_PATH_MAX + 1];
char hold_path[MBOX_PATH_MAX + 1];

namespace {

constexpr std::string_view SEPARATOR = "From ";
constexpr std::size_t COPY_CHUNK = 512 * 1024;

long spool_size = 0;
timespec spool_mtime{};
long preamble_len = 0;  // bytes before the first separator

// What mbox_atexit may remove.  After a failed write-back has truncated the
// spool, the work and holding files are the only copies and stay.
bool work_created = false;
bool hold_created = false;
bool keep_files = false;
bool closing = false;  // a write-back is under way

std::array<char, COPY_CHUNK> copy_buf;

// Blocks every signal for the life of the holder: a handler's mbox_close must
// not start on a half-done copy or write-back.  The fault signals too, since
// another process can send them; a real fault while they are blocked ends
// the process at once, and no exit handler removes the files.
class signal_hold {
public:
  signal_hold() {
    sigset_t all;
    sigfillset(&all);
    held_ = sigprocmask(SIG_BLOCK, &all, &saved_) == 0;
  }
  ~signal_hold() {
    if (held_) sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  signal_hold(const signal_hold&) = delete;
  signal_hold& operator=(const signal_hold&) = delete;

private:
  sigset_t saved_;
  bool held_;
};

bool write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t read_some(int fd, char* data, std::size_t length) {
  ssize_t n;
  do n = ::read(fd, data, length);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t pread_some(int fd, char* data, std::size_t length, off_t at) {
  ssize_t n;
  do n = ::pread(fd, data, length, at);
  while (n < 0 && errno == EINTR);
  return n;
}

// Appends length bytes of in from offset (to its end when length is -1) to out.
bool copy_range(int in, off_t offset, long length, int out) {
  while (length != 0) {
    std::size_t want = copy_buf.size();
    if (length > 0 && static_cast<unsigned long>(length) < want) want = static_cast<std::size_t>(length);
    ssize_t n = pread_some(in, copy_buf.data(), want, offset);
    if (n < 0) return false;
    if (n == 0) return length < 0;
    if (!write_all(out, copy_buf.data(), static_cast<std::size_t>(n))) return false;
    offset += n;
    if (length > 0) length -= n;
  }
  return true;
}

// Delivery agents lock the spool with fcntl, other tools with flock, and on
// Linux the two do not see each other, so both are held.  The second is only
// tried: an agent taking them in the other order must not deadlock with us.
// The fcntl lock is a write lock, or a read lock on a spool this user may
// only read (it still keeps every appending agent out).
bool lock_spool(int fd, bool writable) {
  for (;;) {
    int r;
    do r = ::flock(fd, LOCK_EX);
    while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    struct flock whole{};
    whole.l_type = writable ? F_WRLCK : F_RDLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) == 0) return true;
    int err = errno;
    ::flock(fd, LOCK_UN);
    if (err != EAGAIN && err != EACCES && err != EINTR) {
      errno = err;
      return false;
    }
    timespec pause{0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// Opens the spool read-write where this user may write it, else read-only.
int open_spool(const char* path, int extra_flags, bool* writable) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC | extra_flags, 0600);
  *writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path, O_RDONLY | O_CLOEXEC | extra_flags, 0600);
  return fd;
}

void unlock_spool(int fd) {
  struct flock whole{};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  ::fcntl(fd, F_SETLK, &whole);
  ::flock(fd, LOCK_UN);
}

void free_table() {
  if (msg_table != nullptr) {
    for (int i = 0; i < msg_count; ++i) {
      std::free(msg_table[i].uid);
      std::free(msg_table[i].rcpt_line);
    }
    std::free(msg_table);
  }
  msg_table = nullptr;
  msg_count = 0;
}

void remove_work_file() {
  if (work_created && ::unlink(work_path) == 0) work_created = false;
}

// Both paths are cut to MBOX_PATH_MAX characters.
void build_paths(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string_view name = slash != nullptr ? slash + 1 : path;
  std::string_view dir = WORK_DIR;
  std::size_t n = std::min(name.size(), MBOX_PATH_MAX - dir.size());
  std::memcpy(work_path, dir.data(), dir.size());
  std::memcpy(work_path + dir.size(), name.data(), n);
  n += dir.size();
  work_path[n] = '\0';
  // At the full length the suffix would be cut away entirely and make the
  // holding file the work file itself.
  constexpr std::string_view suffix = ".tmp";
  std::size_t keep = n == MBOX_PATH_MAX ? MBOX_PATH_MAX - suffix.size() : n;
  std::size_t tail = std::min(suffix.size(), MBOX_PATH_MAX - keep);
  std::memcpy(hold_path, work_path, keep);
  std::memcpy(hold_path + keep, suffix.data(), tail);
  hold_path[keep + tail] = '\0';
}

// Starts entry count at a separator beginning at byte position at.
void add_entry(long at) {
  if (msg_count > 0 && msg_count % 16 == 0) {
    auto* grown = static_cast<msg_entry*>(std::realloc(msg_table, (msg_count + 17) * sizeof(msg_entry)));
    if (grown == nullptr) svr_abort(ABORT_NO_MEMORY);
    msg_table = grown;
  }
  if (msg_count == 0) preamble_len = at;
  std::snprintf(spare_buf.data(), spare_buf.size(), "X-POP3-Rcpt: %s@%s\r\n", cli_user.data(),
                svr_host != nullptr ? svr_host : "");
  char* rcpt = strdup(spare_buf.data());
  if (rcpt == nullptr) svr_abort(ABORT_NO_MEMORY);
  msg_table[msg_count] = msg_entry{at, static_cast<long>(std::strlen(rcpt)), 0, 0, nullptr, rcpt};
  ++msg_count;
}

// Indexes the spool as it streams past in pieces of any size.  A line start
// is judged only once five bytes of it (or its end) are in view.
class spool_indexer {
public:
  // Consumes data and returns how many bytes it took; the rest (at most four
  // bytes of an undecided line start) must be offered again with more data.
  std::size_t feed(const char* data, std::size_t length, bool at_end) {
    const char* p = data;
    const char* end = data + length;
    while (p < end) {
      if (!mid_line_) {
        std::size_t avail = static_cast<std::size_t>(end - p);
        if (avail < SEPARATOR.size() && !at_end && std::memchr(p, '\n', avail) == nullptr) break;
        in_separator_ = avail >= SEPARATOR.size() && std::memcmp(p, SEPARATOR.data(), SEPARATOR.size()) == 0;
        if (in_separator_)
          add_entry(pos_);
        else if (msg_count > 0)
          msg_table[msg_count - 1].octets += 1;  // the CR sent before its LF
        mid_line_ = true;
      }
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl != nullptr ? nl + 1 : end;
      long taken = stop - p;
      pos_ += taken;
      if (!in_separator_ && msg_count > 0) {
        msg_table[msg_count - 1].raw_len += taken;
        msg_table[msg_count - 1].octets += taken;
      }
      if (nl != nullptr) {
        mid_line_ = false;
        if (in_separator_) msg_table[msg_count - 1].offset = pos_;
      }
      p = stop;
    }
    return static_cast<std::size_t>(p - data);
  }

  // The spool ended: a last line without its newline is sent with CR LF.
  void finish() {
    if (!mid_line_ || msg_count == 0) return;
    if (in_separator_)
      msg_table[msg_count - 1].offset = pos_;
    else
      msg_table[msg_count - 1].octets += 1;
  }

private:
  long pos_ = 0;
  bool mid_line_ = false;
  bool in_separator_ = false;
};

// Fills the table from separators found by several threads: the entries the
// spool_indexer makes from the same bytes.
void index_marks(const spool_marks& m, long size) {
  for (long j = 0; j < m.count; ++j) add_entry(m.seps[j].at);
  for (long j = 0; j < m.count; ++j) {
    const spool_sep& sep = m.seps[j];
    msg_entry& e = msg_table[j];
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
  if (hold_created)
    syslog(LOG_MAIL | LOG_INFO, "Write-back of %s failed (%s); its mail is kept in %s and %s", mbox_path,
           std::strerror(err), work_path, hold_path);
  else
    syslog(LOG_MAIL | LOG_INFO, "Write-back of %s failed (%s); its mail is kept in %s", mbox_path,
           std::strerror(err), work_path);
  keep_files = true;
  if (spool_fd >= 0) ::close(spool_fd);
  svr_abort(ABORT_FILE_IO);
}

enum spool_change { SPOOL_SAME, SPOOL_GREW, SPOOL_CHANGED };

spool_change classify(int fd) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return SPOOL_SAME;
  if (now.st_size == spool_size && now.st_mtim.tv_sec == spool_mtime.tv_sec &&
      now.st_mtim.tv_nsec == spool_mtime.tv_nsec)
    return SPOOL_SAME;
  return now.st_size > spool_size ? SPOOL_GREW : SPOOL_CHANGED;
}

// Writes the work file back into the truncated spool, each kept message with
// its separator; the text before the first separator always stays.  Runs of
// kept messages go in one piece.
bool write_kept(int work_fd, int spool_fd) {
  long run = 0;  // start of the pending run of kept bytes
  long from = preamble_len;
  for (int i = 0; i < msg_count; ++i) {
    long end = msg_table[i].offset + msg_table[i].raw_len;
    if ((msg_table[i].flags & MSG_DELETED) != 0) {
      if (!copy_range(work_fd, run, from - run, spool_fd)) return false;
      run = end;
    }
    from = end;
  }
  return copy_range(work_fd, run, from - run, spool_fd);
}

}  // namespace

int mbox_open(const char* path) {
  // Also drops the path of an open mailbox that held no messages.
  mbox_close();
  mbox_path = strdup(path);
  if (mbox_path == nullptr) svr_abort(ABORT_NO_MEMORY);
  int n = mbox_load(mbox_path);
  if (n >= 0) {
    std::snprintf(svr_buf.data(), SVR_BUF_LIMIT, "+OK %d messages ready for %s in %s\r\n", n, cli_user.data(),
                  mbox_path);
    return ST_TRANS;
  }
  if (n == -2)
    std::snprintf(svr_buf.data(), SVR_BUF_LIMIT, "-ERR being read already %s\r\n", mbox_path);
  else
    std::snprintf(svr_buf.data(), SVR_BUF_LIMIT, "-ERR cannot open mailbox %s or work file (disk space for %s?)\r\n",
                  mbox_path, WORK_DIR);
  std::free(mbox_path);
  mbox_path = nullptr;
  return ST_HALTED;
}

int mbox_load(const char* path) {
  signal_hold hold;
  work_file = nullptr;
  last_accessed = -1;
  msg_count = 0;

  struct stat st;
  if (::stat(path, &st) != 0) {
    if (errno == EACCES) syslog(LOG_MAIL | LOG_INFO, "Permission denied on mailbox for %s", path);
    return 0;
  }
  if (st.st_size == 0) return 0;

  build_paths(path);
  int work_fd = ::open(work_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (work_fd < 0) return -2;
  work_created = true;
  static bool registered = false;
  if (!registered) registered = std::atexit(mbox_atexit) == 0;

  // Read-write only for the fcntl write lock; the spool is not changed here.
  bool writable;
  int spool_fd = open_spool(path, 0, &writable);
  if (spool_fd < 0 || !lock_spool(spool_fd, writable)) {
    if (spool_fd >= 0) ::close(spool_fd);
    ::close(work_fd);
    remove_work_file();
    return -1;
  }
  int count = -1;
  if (::fstat(spool_fd, &st) == 0) {
    spool_size = st.st_size;
    spool_mtime = st.st_mtim;
    count = mbox_scan(spool_fd, work_fd);
  }
  if (::close(work_fd) != 0) count = -1;
  unlock_spool(spool_fd);
  ::close(spool_fd);

  if (count > 0) {
    work_file = std::fopen(work_path, "re");
    if (work_file == nullptr) count = -1;
  }
  if (count <= 0) {
    free_table();
    remove_work_file();
  }
  return count;
}

int mbox_scan(int spool_fd, int work_fd) {
  msg_table = static_cast<msg_entry*>(std::malloc(17 * sizeof(msg_entry)));
  if (msg_table == nullptr) svr_abort(ABORT_NO_MEMORY);
  msg_count = 0;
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
    if (spool_find_separators(spool_fd, st.st_size, threads, &marks) != 0) return -1;
    index_marks(marks, st.st_size);
    std::free(marks.seps);
    scanned = st.st_size;
  }
  spool_indexer index;
  std::size_t carried = 0;
  while (threads <= 1) {
    ssize_t n = read_some(spool_fd, copy_buf.data() + carried, copy_buf.size() - carried);
    if (n < 0) return -1;
    if (!copying && n > 0 && !write_all(work_fd, copy_buf.data() + carried, static_cast<std::size_t>(n))) return -1;
    scanned += n;
    std::size_t have = carried + static_cast<std::size_t>(n);
    std::size_t used = index.feed(copy_buf.data(), have, n == 0);
    carried = have - used;
    if (carried > 0) std::memmove(copy_buf.data(), copy_buf.data() + used, carried);
    if (n == 0) {
      index.finish();
      break;
    }
  }
  // The index must describe the work file's bytes, not a spool that moved.
  if (copying && !copy.finish(scanned)) return -1;
  if (msg_count == 0) {
    std::free(msg_table);
    msg_table = nullptr;
  }
  return msg_count;
}

void mbox_close() {
  // Only abort() can still reach a handler during the write-back.
  if (closing) return;
  if (work_file == nullptr) {
    std::free(mbox_path);
    mbox_path = nullptr;
    return;
  }
  signal_hold hold;
  closing = true;

  bool writable;
  int spool_fd = open_spool(mbox_path, O_CREAT, &writable);
  if (spool_fd < 0) svr_abort(ABORT_FILE_IO);
  if (!lock_spool(spool_fd, writable)) svr_abort(ABORT_FILE_IO);

  bool any_deleted = false;
  for (int i = 0; i < msg_count; ++i) any_deleted |= (msg_table[i].flags & MSG_DELETED) != 0;
  spool_change change = classify(spool_fd);

  // Without deletions an unchanged or merely grown spool already holds every
  // message and the new mail.
  if (any_deleted || change == SPOOL_CHANGED) {
    // A spool this user cannot write cannot take the kept messages.
    if (!writable) svr_abort(ABORT_FILE_IO);
    int hold_fd = -1;
    if (change != SPOOL_SAME) {
      hold_fd = ::open(hold_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (hold_fd < 0) svr_abort(ABORT_FOLDER_BUSY);
      hold_created = true;
      off_t from = change == SPOOL_GREW ? spool_size : 0;
      if (!copy_range(spool_fd, from, -1, hold_fd)) svr_abort(ABORT_FILE_IO);
    }
    if (::ftruncate(spool_fd, 0) != 0) svr_abort(ABORT_FILE_IO);
    // From here on the work and holding files are the only whole copies.
    keep_files = true;
    if (::lseek(spool_fd, 0, SEEK_SET) != 0) write_back_failed(spool_fd);
    if (!write_kept(fileno(work_file), spool_fd)) write_back_failed(spool_fd);
    if (hold_fd >= 0 && !copy_range(hold_fd, 0, -1, spool_fd)) write_back_failed(spool_fd);
    if (hold_fd >= 0) ::close(hold_fd);
  }
  unlock_spool(spool_fd);
  if (::close(spool_fd) != 0) {
    if (keep_files) write_back_failed(-1);
    svr_abort(ABORT_FILE_IO);
  }
  keep_files = false;
  if (hold_created && ::unlink(hold_path) == 0) hold_created = false;

  std::fclose(work_file);
  work_file = nullptr;
  remove_work_file();
  free_table();
  std::free(mbox_path);
  mbox_path = nullptr;
  closing = false;
}

void mbox_atexit() {
  if (keep_files) return;
  if (work_created) ::unlink(work_path);
  if (hold_created) ::unlink(hold_path);
}
