// SPDX-License-Identifier: BSD-2-Clause
#include "spool_index.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "file_io.hpp"
#include "helper_threads.hpp"
#include "separator_scan.hpp"
#include "session.hpp"
#include "startup.hpp"

namespace {

constexpr std::size_t CHUNK = 256 * 1024;
// Bytes read past a chunk, so that a line starting in it can be tested.
constexpr std::size_t LOOKAHEAD = SEPARATOR.size();
// How far past its stretch a thread reads to hash the message it began.
constexpr long TAIL_LIMIT = 4L * 1024 * 1024;

// One thread's stretch [from, to): the line starts and newlines in it are
// its own.  A separator whose newline lies beyond the stretch is settled
// from the next stretches' first newline.
struct stretch {
  int fd;
  long size;
  long from;
  long to;
  const hash_key* key;
  spool_sep* seps = nullptr;
  long count = 0;
  long capacity = 0;
  long lines = 0;        // newlines in the stretch
  long first_nl = -1;    // the first of them
  bool last_nl = true;   // the stretch's last byte is a newline
  bool failed = false;   // a read error or an early end
  bool no_memory = false;
};

[[nodiscard]] bool add_sep(stretch& s, long at) {
  if (s.count == s.capacity) {
    long grown = s.capacity == 0 ? 64 : s.capacity * 2;
    auto* p = static_cast<spool_sep*>(std::realloc(s.seps, static_cast<std::size_t>(grown) * sizeof(spool_sep)));
    if (p == nullptr) return false;
    s.seps = p;
    s.capacity = grown;
  }
  s.seps[s.count++] = spool_sep{at, -1, s.lines, 0, false};
  return true;
}

// Hashes the rest of the stretch's last message, which runs on past the
// stretch to the next separator or the end of the spool: true once it is
// all in the hash.  A message that runs on for more than TAIL_LIMIT bytes
// is left unhashed (its id is digested), and so is one that a read failed.
[[nodiscard]] bool finish_past_stretch(const stretch& s, keyed_hash& hash, char* buf) {
  bool line_start = s.last_nl;
  long at = s.to;
  for (; at < s.size && at - s.to < TAIL_LIMIT;) {
    long own = std::min<long>(static_cast<long>(CHUNK), s.size - at);
    long want = std::min<long>(own + static_cast<long>(LOOKAHEAD), s.size - at);
    if (pread_full(s.fd, buf, static_cast<std::size_t>(want), at) != want) return false;
    const char* next = nullptr;
    (void)walk_lines(
        buf, buf + own, buf + want, line_start,
        [&](const char* sep) {
          next = sep;
          return false;
        },
        [](const char*) { return true; });
    if (next != nullptr) {
      hash.feed(buf, static_cast<std::size_t>(next - buf));
      return true;
    }
    line_start = buf[own - 1] == '\n';
    hash.feed(buf, static_cast<std::size_t>(own));
    at += own;
  }
  return at == s.size;
}

void* scan_stretch(void* arg) {
  stretch& s = *static_cast<stretch*>(arg);
  char* buf = static_cast<char*>(std::malloc(1 + CHUNK + LOOKAHEAD));
  if (buf == nullptr) {
    s.no_memory = true;
    return nullptr;
  }
  bool open_sep = false;  // the last separator found still waits for its newline
  // The message begun by the last separator found, hashed up to hashed_to.
  // One that a stretch before began is not this thread's to hash.
  std::optional<keyed_hash> hash;
  long hashed_to = 0;
  for (long c = s.from; c < s.to;) {
    long own = std::min<long>(static_cast<long>(CHUNK), s.to - c);
    // One byte before the chunk tells whether it starts a line.
    long start = c > 0 ? c - 1 : 0;
    long want = std::min<long>(c + own + static_cast<long>(LOOKAHEAD), s.size) - start;
    ssize_t got = pread_full(s.fd, buf, static_cast<std::size_t>(want), start);
    if (got != want) {
      s.failed = true;
      break;
    }
    const char* base = buf - start;  // base[i] is byte i of the file
    const char* p = base + c;
    const char* end = p + own;
    const char* data_end = base + start + want;
    const bool line_start = c == 0 || base[c - 1] == '\n';
    (void)walk_lines(
        p, end, data_end, line_start,
        [&](const char* sep) {
          const long at = sep - base;
          if (!add_sep(s, at)) {
            s.no_memory = true;
            return false;
          }
          open_sep = true;
          if (s.key != nullptr) {
            if (hash) {
              hash->feed(base + hashed_to, static_cast<std::size_t>(at - hashed_to));
              s.seps[s.count - 2].hash = hash->finish();
              s.seps[s.count - 2].hashed = true;
            }
            hash.emplace(*s.key);
            hashed_to = at;
          }
          return true;
        },
        [&](const char* nl) {
          const long at = nl - base;
          if (s.first_nl < 0) s.first_nl = at;
          if (open_sep) {
            s.seps[s.count - 1].line_end = at;
            open_sep = false;
          }
          ++s.lines;
          return true;
        });
    if (s.no_memory) break;
    s.last_nl = base[c + own - 1] == '\n';
    c += own;
    if (hash) {
      hash->feed(base + hashed_to, static_cast<std::size_t>(c - hashed_to));
      hashed_to = c;
    }
  }
  if (hash && !s.failed && !s.no_memory && finish_past_stretch(s, *hash, buf)) {
    s.seps[s.count - 1].hash = hash->finish();
    s.seps[s.count - 1].hashed = true;
  }
  std::free(buf);
  return nullptr;
}

}  // namespace

int spool_find_separators(int fd, long size, int threads, const hash_key* key, spool_marks* out) {
  *out = spool_marks{};
  threads = std::clamp(threads, 1, HELPER_THREADS_MAX);
  if (size <= 0) return 0;
  // Stretches on chunk bounds, as even as that allows.
  long chunks = (size + static_cast<long>(CHUNK) - 1) / static_cast<long>(CHUNK);
  threads = static_cast<int>(std::min<long>(threads, chunks));
  std::array<stretch, HELPER_THREADS_MAX> parts;
  for (int k = 0; k < threads; ++k) {
    long from = chunks * k / threads * static_cast<long>(CHUNK);
    long to = std::min(size, chunks * (k + 1) / threads * static_cast<long>(CHUNK));
    parts[k] = stretch{fd, size, from, to, key};
  }
  run_parts(parts.data(), threads, scan_stretch);

  bool failed = false, no_memory = false;
  long total = 0;
  for (int k = 0; k < threads; ++k) {
    failed |= parts[k].failed;
    no_memory |= parts[k].no_memory;
    total += parts[k].count;
  }
  if (!failed && !no_memory && total > 0) {
    out->seps = static_cast<spool_sep*>(std::malloc(static_cast<std::size_t>(total) * sizeof(spool_sep)));
    no_memory = out->seps == nullptr;
  }
  long lines = 0;
  for (int k = 0; k < threads && !failed && !no_memory; ++k) {
    stretch& s = parts[k];
    for (long i = 0; i < s.count; ++i) {
      spool_sep sep = s.seps[i];
      sep.lines_before += lines;
      // A separator line running past its stretch ends at the first newline after it.
      for (int j = k + 1; sep.line_end < 0 && j < threads; ++j) sep.line_end = parts[j].first_nl;
      out->seps[out->count++] = sep;
    }
    lines += s.lines;
  }
  for (int k = 0; k < threads; ++k) std::free(parts[k].seps);
  if (no_memory) {
    std::free(out->seps);
    svr_abort(ABORT_NO_MEMORY);
  }
  if (failed) {
    std::free(out->seps);
    *out = spool_marks{};
    return -1;
  }
  out->lines = lines;
  out->ends_in_newline = parts[threads - 1].last_nl;
  return 0;
}
