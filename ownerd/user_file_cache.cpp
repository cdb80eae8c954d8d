// SPDX-License-Identifier: BSD-2-Clause
#include "user_file_cache.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <unordered_map>

#include "users.hpp"
#include "wrappers.hpp"

namespace user_file_cache {

namespace {

using clock_type = std::chrono::steady_clock;

struct kept_answer {
  std::string home;
  origin from;
  std::uint64_t marked = 0;
  clock_type::time_point read_at;
  std::string text;  // empty: no file
};

// Everything below is guarded by cache_lock.
std::mutex cache_lock;
int watch_fd = -1;
// Events read so far; each watch remembers the count at its last event,
// and an overflowed queue, which may have lost any, counts for every watch.
std::uint64_t events_read = 0;
std::uint64_t overflowed_at = 0;
std::unordered_map<int, std::uint64_t> last_event;
std::unordered_map<uid_t, kept_answer> answers;

// Reads every event queued so far.  Only the home itself and the user's
// file matter: a busy home's other files leave its answer alone.
void read_events() {
  if (watch_fd < 0) return;
  for (;;) {
    alignas(inotify_event) char buffer[4096];
    const ssize_t got = retry([&] { return read(watch_fd, buffer, sizeof buffer); });
    if (got <= 0) {
      // Nothing more is queued (EAGAIN); any other failure may have lost
      // events, so nothing kept is trusted.
      if (got < 0 && errno != EAGAIN) overflowed_at = ++events_read;
      return;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      ++events_read;
      if (event->mask & IN_Q_OVERFLOW) {
        overflowed_at = events_read;
        answers.clear();
        continue;
      }
      if (event->len == 0 || std::strcmp(event->name, user_file_name) == 0) last_event[event->wd] = events_read;
    }
  }
}

// Whether the home's path still leads to the directory the helper read.
bool same_home(const char* home, const origin& from) {
  struct stat st;
  return stat(home, &st) == 0 && S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == from.device &&
         static_cast<std::uint64_t>(st.st_ino) == from.inode;
}

// Whether an event that may change the answer came after `marked`.
bool changed_since(int watch, std::uint64_t marked) {
  if (overflowed_at > marked) return true;
  const auto last = last_event.find(watch);
  return last != last_event.end() && last->second > marked;
}

}  // namespace

int start() {
  std::lock_guard<std::mutex> hold(cache_lock);
  if (watch_fd < 0) watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without it every question goes to the helper, as it always could.
  if (watch_fd < 0) syslog(LOG_WARNING, "inotify_init1() failed (%m): users' files are read for every query");
  return watch_fd;
}

ssize_t find(uid_t uid, const char* home, char* text, size_t size) {
  if (!home) return -1;
  origin from;
  {
    std::lock_guard<std::mutex> hold(cache_lock);
    const auto kept = answers.find(uid);
    if (kept == answers.end()) return -1;
    from = kept->second.from;
  }
  // Looked at without the lock: a path walk may wait on a slow file system.
  const bool home_same = same_home(home, from);
  std::lock_guard<std::mutex> hold(cache_lock);
  // Before the answer is looked up: an overflowed queue drops them all.
  read_events();
  const auto kept = answers.find(uid);
  if (kept == answers.end()) return -1;
  const kept_answer& answer = kept->second;
  if (!home_same || answer.home != home || answer.from.device != from.device || answer.from.inode != from.inode ||
      clock_type::now() - answer.read_at >= cache_life || changed_since(answer.from.watch, answer.marked) ||
      answer.text.size() > size) {
    answers.erase(kept);
    return -1;
  }
  std::memcpy(text, answer.text.data(), answer.text.size());
  return static_cast<ssize_t>(answer.text.size());
}

std::uint64_t mark() {
  std::lock_guard<std::mutex> hold(cache_lock);
  read_events();
  return events_read;
}

void store(uid_t uid, const char* home, const origin& from, std::uint64_t marked, const char* text, ssize_t length) {
  // A file that could not be read is asked about again every time: what
  // made it unreadable may be out of the watch's sight.
  if (from.watch < 0 || length < 0 || !home) return;
  std::lock_guard<std::mutex> hold(cache_lock);
  if (watch_fd < 0) return;
  read_events();
  if (changed_since(from.watch, marked)) return;
  if (answers.size() >= most_kept && answers.find(uid) == answers.end()) answers.clear();
  kept_answer& answer = answers[uid];
  answer.home = home;
  answer.from = from;
  answer.marked = marked;
  answer.read_at = clock_type::now();
  answer.text.assign(text, static_cast<size_t>(length));
}

void forget() {
  std::lock_guard<std::mutex> hold(cache_lock);
  answers.clear();
}

}  // namespace user_file_cache
