// SPDX-License-Identifier: BSD-2-Clause
#include "name_cache.hpp"

#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

#include "homes.hpp"

namespace name_cache {

namespace {

using clock_type = std::chrono::steady_clock;

// What tells one state of the password file from another: a file replaced
// (as the account tools do), rewritten in place, or only touched.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
  bool operator==(const file_identity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// A file that cannot be looked at counts as changed every time.
bool identity_of(file_identity* out) {
  struct stat st;
  if (stat(password_file, &st) < 0) return false;
  *out = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return true;
}

struct kept_answer {
  bool known;
  clock_type::time_point at;
};

// Guarded by cache_lock: the answers hold for the file as `seen` shows it.
std::mutex cache_lock;
file_identity seen;
std::unordered_map<std::string, kept_answer> answers;

}  // namespace

int known_user(const char* name) {
  file_identity now_file;
  const bool file_seen = identity_of(&now_file);
  const auto now = clock_type::now();
  {
    std::lock_guard<std::mutex> hold(cache_lock);
    if (!file_seen || !(now_file == seen)) {
      answers.clear();
      if (file_seen) seen = now_file;
    } else if (const auto kept = answers.find(name); kept != answers.end()) {
      if (now - kept->second.at < name_life) return kept->second.known ? 1 : 0;
      answers.erase(kept);
    }
  }
  account_entry other;
  const int found = account_named(name, &other);
  // The file is looked at again: an answer read while it changed belongs
  // to neither state and is not kept.
  file_identity after;
  if (found < 0 || !file_seen || !identity_of(&after) || !(after == now_file)) return found;
  std::lock_guard<std::mutex> hold(cache_lock);
  if (!(seen == now_file)) return found;
  if (answers.size() >= most_kept) answers.clear();
  answers[name] = {found == 1, now};
  return found;
}

void forget() {
  std::lock_guard<std::mutex> hold(cache_lock);
  answers.clear();
}

}  // namespace name_cache
