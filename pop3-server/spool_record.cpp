// SPDX-License-Identifier: BSD-2-Clause
#include "spool_record.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "file_io.hpp"
#include "helper_threads.hpp"
#include "md5.hpp"
#include "separator_scan.hpp"

namespace {

constexpr const char* RECORD_NAME = "table";
constexpr const char* RECORD_NEW_NAME = "table.new";
constexpr char MAGIC[8] = {'p', 'o', 'p', '3', 't', 'a', 'b', '2'};
constexpr std::size_t CHUNK = 256 * 1024;
// A thread costs more than hashing less than this.
constexpr std::int64_t MIN_BYTES_PER_THREAD = 2 * 1024 * 1024;
// A record this large belongs to no mailbox we would serve.
constexpr std::int64_t LARGEST_RECORD = 512L * 1024 * 1024;
// File times move in ticks of the kernel's coarse clock: a spool written
// again within the tick of the write we saw keeps its times.  One seen this
// soon after its last change is known by its bytes, not its times.
constexpr std::int64_t SETTLE_NS = 1000000000LL;

// The file, in this host's byte order: the header, the entries, and the
// keyed hash of all that before it.
struct header {
  char magic[8];
  spool_identity seen;
  std::int64_t preamble_len;
  std::uint64_t preamble_hash;
  std::int64_t count;
};
static_assert(sizeof(header) == 88);

bool id_sound(const char* id) {
  if (std::all_of(id, id + 32, [](char c) { return c == '\0'; })) return true;
  return std::all_of(id, id + 32, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The table must describe a spool of the recorded size that the indexer
// could have made: separators in order from the end of the preamble, each
// message running to the next one, sizes as sending gives them.
bool table_sound(const spool_record& r) {
  if (r.seen.size <= 0 || r.entries.empty() || r.preamble_len < 0) return false;
  std::int64_t expect_at = r.preamble_len;
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    const record_entry& e = r.entries[i];
    const std::int64_t end = i + 1 < r.entries.size() ? r.entries[i + 1].at : r.seen.size;
    if (e.at != expect_at || e.offset <= e.at || e.offset > end || e.raw_len != end - e.offset) return false;
    if (e.octets < e.raw_len || e.octets > 2 * e.raw_len + 2 || !id_sound(e.id)) return false;
    if (e.offset - e.at < static_cast<std::int64_t>(SEPARATOR.size()) && e.offset != r.seen.size) return false;
    expect_at = end;
  }
  return expect_at == r.seen.size;
}

// The seal is the keyed hash of the header and of the entries' pieces'
// keyed hashes, so that the pieces of a large table can be hashed on several
// cores at once.
constexpr std::size_t SEAL_PIECE = 1024 * 1024;
constexpr char SEAL_TAG[8] = {'s', 'e', 'a', 'l', 'e', 'd', 'b', 'y'};

struct seal_run {
  const hash_key* key;
  const char* data;
  std::size_t length;
  std::uint64_t* out;
  std::size_t first, end;  // pieces
};

void* seal_run_main(void* arg) {
  const seal_run& r = *static_cast<const seal_run*>(arg);
  keyed_hash h(*r.key);
  for (std::size_t i = r.first; i < r.end; ++i) {
    h.start(*r.key);
    const std::size_t at = i * SEAL_PIECE;
    h.feed(r.data + at, std::min(SEAL_PIECE, r.length - at));
    r.out[i] = h.finish();
  }
  return nullptr;
}

}  // namespace

std::uint64_t record_seal(const hash_key& key, const char* head, const char* data, std::size_t length, int threads) {
  const std::size_t pieces = length / SEAL_PIECE + 1;
  std::vector<std::uint64_t> hashes(pieces);
  const std::size_t count = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), 1,
                                                    std::min<std::size_t>(pieces, HELPER_THREADS_MAX));
  std::array<seal_run, HELPER_THREADS_MAX> runs;
  for (std::size_t k = 0; k < count; ++k)
    runs[k] = seal_run{&key, data, length, hashes.data(), pieces * k / count, pieces * (k + 1) / count};
  run_parts(runs.data(), static_cast<int>(count), seal_run_main);
  keyed_hash h(key);
  const std::uint64_t total = length;
  h.feed(SEAL_TAG, sizeof SEAL_TAG);
  h.feed(head, sizeof(header));
  h.feed(reinterpret_cast<const char*>(&total), sizeof total);
  h.feed(reinterpret_cast<const char*>(hashes.data()), hashes.size() * sizeof hashes[0]);
  return h.finish();
}

namespace {

struct hash_run {
  int fd;
  const hash_key* key;
  const std::int64_t* from;
  const std::int64_t* to;
  std::uint64_t* out;
  std::size_t first, end;
  bool ok = true;
};

void* hash_run_main(void* arg) {
  hash_run& r = *static_cast<hash_run*>(arg);
  char* buf = static_cast<char*>(std::malloc(CHUNK));
  if (buf == nullptr) {
    r.ok = false;
    return nullptr;
  }
  keyed_hash h(*r.key);
  for (std::size_t i = r.first; i < r.end && r.ok; ++i) {
    h.start(*r.key);
    for (std::int64_t at = r.from[i]; at < r.to[i];) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(CHUNK), r.to[i] - at));
      if (pread_full(r.fd, buf, want, at) != static_cast<ssize_t>(want)) {
        r.ok = false;
        break;
      }
      h.feed(buf, want);
      at += static_cast<std::int64_t>(want);
    }
    r.out[i] = h.finish();
  }
  std::free(buf);
  return nullptr;
}

// Indexes the messages of fd from `from` (a separator at a line start) to
// `size`, as the login's scan would: their places, sizes, keyed hashes and
// ids.
bool index_new(int fd, std::int64_t from, std::int64_t size, const hash_key& key, std::vector<record_entry>* out) {
  std::array<char, CHUNK + 8> buf;
  keyed_hash h(key);
  md5_ctx md5;
  record_entry* cur = nullptr;
  bool line_start = true, in_separator = false;
  const auto finish = [&] {
    if (cur == nullptr) return;
    cur->hash = h.finish();
    unsigned char digest[16];
    char text[33];
    md5_final(&md5, digest);
    md5_hex(digest, text);
    std::memcpy(cur->id, text, 32);
  };
  for (std::int64_t pos = from; pos < size;) {
    std::int64_t own = std::min<std::int64_t>(static_cast<std::int64_t>(CHUNK), size - pos);
    std::int64_t want = std::min<std::int64_t>(own + static_cast<std::int64_t>(SEPARATOR.size()), size - pos);
    if (pread_full(fd, buf.data(), static_cast<std::size_t>(want), pos) != want) return false;
    const char* p = buf.data();
    const char* end = p + own;
    const char* data_end = p + want;
    while (p < end) {
      const std::int64_t here = pos + (p - buf.data());
      if (line_start) {
        if (is_separator(p, data_end)) {
          finish();
          out->push_back(record_entry{here, size, 0, 0, 0, {}});
          cur = &out->back();
          h.start(key);
          md5_init(&md5);
          in_separator = true;
        } else if (cur != nullptr) {
          cur->octets += 1;  // the CR sent before its LF
        }
        line_start = false;
      }
      if (cur == nullptr) return false;  // the new part must start with a separator
      auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl != nullptr ? nl + 1 : end;
      const std::size_t taken = static_cast<std::size_t>(stop - p);
      h.feed(p, taken);
      if (!in_separator) {
        md5_update(&md5, p, taken);
        cur->raw_len += static_cast<std::int64_t>(taken);
        cur->octets += static_cast<std::int64_t>(taken);
      }
      if (nl != nullptr) {
        line_start = true;
        if (in_separator) cur->offset = here + (stop - p);
        in_separator = false;
      }
      p = stop;
    }
    pos += own;
  }
  // A last line without its newline still goes out with CR LF.
  if (cur != nullptr && !line_start && !in_separator) cur->octets += 1;
  finish();
  return true;
}

}  // namespace

spool_identity identity_of(const struct stat& st) {
  return spool_identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                        st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool spool_record_read(int dir_fd, const hash_key& key, int threads, spool_record* out) {
  int fd = ::openat(dir_fd, RECORD_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  header h;
  spool_record r;
  std::uint64_t sealed = 0;
  bool read = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
      st.st_nlink == 1 && st.st_size >= static_cast<off_t>(sizeof(header) + 8) && st.st_size <= LARGEST_RECORD &&
      (st.st_size - sizeof(header) - 8) % sizeof(record_entry) == 0) {
    // The entries are read straight into the table they make.
    r.entries.resize((static_cast<std::size_t>(st.st_size) - sizeof h - 8) / sizeof(record_entry));
    const std::size_t entry_bytes = r.entries.size() * sizeof(record_entry);
    read = pread_full(fd, reinterpret_cast<char*>(&h), sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
           pread_full(fd, reinterpret_cast<char*>(r.entries.data()), entry_bytes, sizeof h) ==
               static_cast<ssize_t>(entry_bytes) &&
           pread_full(fd, reinterpret_cast<char*>(&sealed), sizeof sealed, static_cast<off_t>(sizeof h + entry_bytes)) ==
               static_cast<ssize_t>(sizeof sealed);
  }
  ::close(fd);
  if (!read) return false;
  if (std::memcmp(h.magic, MAGIC, sizeof MAGIC) != 0 || h.count != static_cast<std::int64_t>(r.entries.size()) ||
      sealed != record_seal(key, reinterpret_cast<const char*>(&h), reinterpret_cast<const char*>(r.entries.data()),
                            r.entries.size() * sizeof(record_entry), threads))
    return false;
  r.seen = h.seen;
  r.preamble_len = h.preamble_len;
  r.preamble_hash = h.preamble_hash;
  if (!table_sound(r)) return false;
  *out = std::move(r);
  return true;
}

bool spool_record_write(int dir_fd, const hash_key& key, const spool_record& r) {
  header h{};
  std::memcpy(h.magic, MAGIC, sizeof MAGIC);
  h.seen = r.seen;
  h.preamble_len = r.preamble_len;
  h.preamble_hash = r.preamble_hash;
  h.count = static_cast<std::int64_t>(r.entries.size());
  std::vector<char> bytes(sizeof h + r.entries.size() * sizeof(record_entry) + 8);
  std::memcpy(bytes.data(), &h, sizeof h);
  if (!r.entries.empty()) std::memcpy(bytes.data() + sizeof h, r.entries.data(), r.entries.size() * sizeof(record_entry));
  const std::uint64_t sealed =
      record_seal(key, bytes.data(), bytes.data() + sizeof h, r.entries.size() * sizeof(record_entry), 1);
  std::memcpy(bytes.data() + bytes.size() - 8, &sealed, sizeof sealed);

  int fd = ::openat(dir_fd, RECORD_NEW_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 && write_all(fd, bytes.data(), bytes.size());
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (written && ::renameat(dir_fd, RECORD_NEW_NAME, dir_fd, RECORD_NAME) == 0) return true;
  ::unlinkat(dir_fd, RECORD_NEW_NAME, 0);
  spool_record_remove(dir_fd);
  return false;
}

void spool_record_remove(int dir_fd) { ::unlinkat(dir_fd, RECORD_NAME, 0); }

bool identity_settled(const spool_identity& id, const timespec& seen_at) {
  const std::int64_t since = (seen_at.tv_sec - id.ctime_s) * 1000000000LL + (seen_at.tv_nsec - id.ctime_ns);
  return since >= SETTLE_NS;
}

void unsettle(spool_identity* id) { id->ctime_ns = -1; }

bool hash_ranges(int fd, const hash_key& key, const std::vector<std::int64_t>& from,
                 const std::vector<std::int64_t>& to, int threads, std::vector<std::uint64_t>* out) {
  const std::size_t n = from.size();
  out->assign(n, 0);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += to[i] - from[i];
  threads = static_cast<int>(std::clamp<std::int64_t>(
      std::min<std::int64_t>({threads, total / MIN_BYTES_PER_THREAD + 1, static_cast<std::int64_t>(n), HELPER_THREADS_MAX}), 1,
      HELPER_THREADS_MAX));
  // Consecutive ranges of about equal bytes for each thread.
  std::array<hash_run, HELPER_THREADS_MAX> runs;
  int count = 0;
  const std::int64_t share = total / threads + 1;
  std::int64_t bytes = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bytes += to[i] - from[i];
    if (i + 1 == n || (bytes >= share && count < threads - 1)) {
      runs[count++] = hash_run{fd, &key, from.data(), to.data(), out->data(), first, i + 1};
      first = i + 1;
      bytes = 0;
    }
  }
  run_parts(runs.data(), count, hash_run_main);
  bool ok = true;
  for (int k = 0; k < count; ++k) ok = ok && runs[k].ok;
  return ok;
}

bool record_matches(int fd, const hash_key& key, const spool_record& r, int threads) {
  std::vector<std::int64_t> from{0}, to{r.preamble_len};
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    from.push_back(r.entries[i].at);
    to.push_back(i + 1 < r.entries.size() ? r.entries[i + 1].at : r.seen.size);
  }
  std::vector<std::uint64_t> got;
  if (!hash_ranges(fd, key, from, to, threads, &got)) return false;
  if (got[0] != r.preamble_hash) return false;
  for (std::size_t i = 0; i < r.entries.size(); ++i)
    if (got[i + 1] != r.entries[i].hash) return false;
  return true;
}

record_fit spool_record_fit(int fd, const struct stat& st, const hash_key& key, int threads, spool_record* r) {
  const spool_identity now = identity_of(st);
  if (now == r->seen) return RECORD_SAME;
  if (now.dev != r->seen.dev || now.ino != r->seen.ino || now.size < r->seen.size) return RECORD_OTHER;
  // Touched, or seen too soon after a write to trust its times: the same
  // bytes are the same spool.
  if (now.size == r->seen.size) {
    if (!record_matches(fd, key, *r, threads)) return RECORD_OTHER;
    r->seen = now;
    return RECORD_GREW;
  }
  // The recorded part must end a line, and the new one start a message.
  char edge[6];
  if (pread_full(fd, edge, sizeof edge, r->seen.size - 1) != static_cast<ssize_t>(sizeof edge) || edge[0] != '\n' ||
      std::memcmp(edge + 1, SEPARATOR.data(), SEPARATOR.size()) != 0)
    return RECORD_OTHER;
  if (!record_matches(fd, key, *r, threads)) return RECORD_OTHER;
  std::vector<record_entry> added;
  if (!index_new(fd, r->seen.size, now.size, key, &added)) return RECORD_OTHER;
  r->entries.insert(r->entries.end(), added.begin(), added.end());
  r->seen = now;
  return RECORD_GREW;
}
