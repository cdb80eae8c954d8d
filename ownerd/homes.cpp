// SPDX-License-Identifier: BSD-2-Clause
#include "homes.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "helper_process.hpp"
#include "request.hpp"
#include "settings.hpp"
#include "users.hpp"
#include "wrappers.hpp"

namespace {

// Entries larger than this are refused rather than grown into.
constexpr size_t largest_entry = 1 << 20;

// The fixed messages: the sequence number tells a late answer from the
// one awaited.
enum home_kind : std::uint32_t { ask_noident = 0, ask_user_file = 1 };
struct home_question {
  std::uint32_t sequence;
  std::uint32_t uid;
  std::uint32_t kind;
};
// Only the header and `result` bytes of text are sent.
struct home_answer {
  std::uint32_t sequence;
  std::int32_t result;
  char text[user_file_limit];
};
constexpr size_t answer_header = offsetof(home_answer, text);

// A server answering many queries at once keeps a few helpers, one
// question at a time on each's socket.
constexpr int most_helpers = 4;
struct helper_link {
  std::mutex lock;
  int fd = -1;
  std::uint32_t sequence = 0;
};
helper_link helpers[most_helpers];
int helper_count = 0;
std::atomic<unsigned> helper_turn{0};

// A free helper when there is one, else the next in turn; returned locked.
helper_link& take_helper(std::unique_lock<std::mutex>* hold) {
  for (int i = 0; i < helper_count; ++i) {
    std::unique_lock<std::mutex> attempt(helpers[i].lock, std::try_to_lock);
    if (attempt.owns_lock()) {
      *hold = std::move(attempt);
      return helpers[i];
    }
  }
  helper_link& next = helpers[helper_turn.fetch_add(1) % static_cast<unsigned>(helper_count)];
  *hold = std::unique_lock<std::mutex>(next.lock);
  return next;
}

// The helper's result; a user file's text goes into text.
int ask_helper(uid_t uid, home_kind kind, char* text = nullptr, size_t size = 0) {
  std::unique_lock<std::mutex> hold;
  helper_link& link = take_helper(&hold);
  const int helper_fd = link.fd;
  const home_question question{++link.sequence, static_cast<std::uint32_t>(uid), kind};
  if (retry([&] { return send(helper_fd, &question, sizeof question, MSG_NOSIGNAL); }) !=
      static_cast<ssize_t>(sizeof question))
    return -1;
  for (;;) {
    home_answer answer;
    const ssize_t got = retry([&] { return recv(helper_fd, &answer, sizeof answer, 0); });
    if (got < static_cast<ssize_t>(answer_header)) return -1;
    if (answer.sequence != question.sequence) continue;
    if (kind == ask_noident) return answer.result < 0 ? -1 : answer.result > 0 ? 1 : 0;
    const size_t length = static_cast<size_t>(got) - answer_header;
    if (answer.result < 0 || static_cast<size_t>(answer.result) != length || length > size) return -1;
    std::memcpy(text, answer.text, length);
    return answer.result;
  }
}

// Reads the user's file with the user's own rights on the file system, so
// that no link or mode lets them have the helper read what they could not.
ssize_t user_file_as_owner(const passwd& entry, char* text, size_t size) {
  const uid_t uid = entry.pw_uid;
  (void)setfsgid(entry.pw_gid);
  (void)setfsuid(uid);
  // setfsuid reports the previous value: asking again shows whether it took.
  const bool switched = static_cast<uid_t>(setfsuid(uid)) == uid && static_cast<gid_t>(setfsgid(entry.pw_gid)) == entry.pw_gid;
  const ssize_t length = switched ? user_file_read(uid, entry.pw_dir, text, size) : -1;
  (void)setfsuid(0);
  (void)setfsgid(0);
  if (setfsuid(0) != 0 || setfsgid(0) != 0) _exit(1);
  return length;
}

}  // namespace

namespace {

// The lookup, with texts grown as the C library asks.
template <typename Lookup>
int lookup_grown(account_entry* account, Lookup lookup) {
  char* texts = account->small.data();
  size_t size = account->small.size();
  for (;;) {
    passwd* found = nullptr;
    const int r = lookup(texts, size, &found);
    if (r == 0) return found ? 1 : 0;
    if (r != ERANGE || size >= largest_entry) {
      errno = r;
      return -1;
    }
    size *= 2;
    account->large.reset(new (std::nothrow) char[size]);
    if (!account->large) {
      errno = ENOMEM;
      return -1;
    }
    texts = account->large.get();
  }
}

}  // namespace

int account_lookup(uid_t uid, account_entry* account) {
  return lookup_grown(account, [&](char* texts, size_t size, passwd** found) {
    return s_getpwuid_r(uid, &account->entry, texts, size, found);
  });
}

int account_named(const char* name, account_entry* account) {
  return lookup_grown(account, [&](char* texts, size_t size, passwd** found) {
    const int r = retry_code([&] { return getpwnam_r(name, &account->entry, texts, size, found); });
    if (r != 0) *found = nullptr;
    return r;
  });
}

namespace {

// One helper on its socket; -1 (logged) when it cannot be started.  Its
// reads wait at most 5 s: a home on a hung file server must not hold every
// query that asks about it.
int start_helper(helper_link* link) {
  link->fd = helper_process_start(homes_serve);
  return link->fd < 0 ? -1 : 0;
}

}  // namespace

int homes_start(int wanted) {
  if ((!settings.noident && !settings.user_grants) || geteuid() != 0) return 0;
  // Forked while no helper holds a socket but its own: each keeps only
  // descriptor 3.
  for (int i = 0; i < std::clamp(wanted, 1, most_helpers); ++i) {
    if (start_helper(&helpers[i]) < 0) return -1;
    helper_count = i + 1;
  }
  return 0;
}

int noident_of(uid_t uid, const char* home) {
  return helper_count > 0 ? ask_helper(uid, ask_noident) : check_noident(home);
}

ssize_t user_file_of(uid_t uid, const char* home, char* text, size_t size) {
  if (helper_count == 0) return user_file_read(uid, home, text, size);
  // Where the server may look itself, a file that is not there needs no
  // round trip to the helper: most users have none.
  if (std::string path; user_file_path(home, &path)) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0 && (errno == ENOENT || errno == ENOTDIR)) return 0;
  }
  return ask_helper(uid, ask_user_file, text, size);
}

void homes_serve(int fd) {
  for (;;) {
    home_question question{};
    const ssize_t got = retry([&] { return recv(fd, &question, sizeof question, 0); });
    if (got == 0) return;
    if (got != static_cast<ssize_t>(sizeof question)) {
      if (got < 0) return;
      continue;
    }
    // The home is the one the password file names for the uid, never a
    // path the server could choose.
    account_entry account;
    const int found = account_lookup(static_cast<uid_t>(question.uid), &account);
    home_answer answer;
    answer.sequence = question.sequence;
    size_t length = answer_header;
    if (found <= 0)
      answer.result = found;
    else if (question.kind == ask_user_file) {
      const ssize_t text = user_file_as_owner(account.entry, answer.text, sizeof answer.text);
      answer.result = static_cast<std::int32_t>(text);
      if (text > 0) length += static_cast<size_t>(text);
    } else {
      answer.result = check_noident(account.entry.pw_dir);
    }
    if (retry([&] { return send(fd, &answer, length, MSG_NOSIGNAL); }) != static_cast<ssize_t>(length)) return;
  }
}
