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
#include <sys/inotify.h>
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
#include "user_file_cache.hpp"
#include "users.hpp"
#include "wrappers.hpp"

namespace {

// Entries larger than this are refused rather than grown into.
constexpr size_t largest_entry = 1 << 20;

// The fixed messages: the sequence number tells a late answer from the
// one awaited.  take_watches carries, once, the descriptor of the instance
// the helper watches the homes it reads on, and is not answered.
enum home_kind : std::uint32_t { ask_noident = 0, ask_user_file = 1, take_watches = 2 };
struct home_question {
  std::uint32_t sequence;
  std::uint32_t uid;
  std::uint32_t kind;
};
// Only the header and `result` bytes of text are sent.
struct home_answer {
  std::uint32_t sequence;
  std::int32_t result;
  // For a user's file: the watch on the home, -1 for none, and the home.
  std::int32_t watch;
  std::uint64_t device, inode;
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

// The helper's result; a user file's text goes into text, and where it
// was read into from.
int ask_helper(uid_t uid, home_kind kind, char* text = nullptr, size_t size = 0,
               user_file_cache::origin* from = nullptr) {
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
    if (from) *from = {answer.watch, answer.device, answer.inode};
    return answer.result;
  }
}

// Reads the user's file with the user's own rights on the file system, so
// that no link or mode lets them have the helper read what they could not.
ssize_t user_file_as_owner(const passwd& entry, char* text, size_t size, struct stat* seen) {
  const uid_t uid = entry.pw_uid;
  (void)setfsgid(entry.pw_gid);
  (void)setfsuid(uid);
  // setfsuid reports the previous value: asking again shows whether it took.
  const bool switched = static_cast<uid_t>(setfsuid(uid)) == uid && static_cast<gid_t>(setfsgid(entry.pw_gid)) == entry.pw_gid;
  const ssize_t length = switched ? user_file_read(uid, entry.pw_dir, text, size, seen) : -1;
  (void)setfsuid(0);
  (void)setfsgid(0);
  if (setfsuid(0) != 0 || setfsgid(0) != 0) _exit(1);
  return length;
}

// In the helper: the instance it watches the homes it reads on, handed
// over by the server; -1 until then, or when there is none.
int helper_watches = -1;

constexpr std::uint32_t watched_changes = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool home_is(const char* home, std::uint64_t device, std::uint64_t inode) {
  struct stat st;
  return stat(home, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device &&
         static_cast<std::uint64_t>(st.st_ino) == inode;
}

// A watch on the directory home leads to, which is the one whose identity
// it reports; -1 for none.
int watch_home(const char* home, std::uint64_t* device, std::uint64_t* inode) {
  if (helper_watches < 0 || !home) return -1;
  const int dir = open(home, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (dir < 0) return -1;
  int watch = -1;
  struct stat st;
  if (fstat(dir, &st) == 0) {
    char path[64];
    s_snprintf(path, sizeof path, "/proc/self/fd/%d", dir);
    watch = inotify_add_watch(helper_watches, path, watched_changes);
    *device = static_cast<std::uint64_t>(st.st_dev);
    *inode = static_cast<std::uint64_t>(st.st_ino);
  }
  (void)close(dir);
  return watch;
}

// A question, and the descriptor that came with it (or -1).
ssize_t receive_question(int fd, home_question* question, int* passed) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{question, sizeof *question};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = retry([&] { return recvmsg(fd, &message, MSG_CMSG_CLOEXEC); });
  *passed = -1;
  if (got < 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(passed, CMSG_DATA(c), sizeof(int));
  return got;
}

// Hands a helper the watch instance; 0, or -1 (logged).
int hand_watches(int helper_fd, int watches) {
  home_question question{0, 0, take_watches};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  iovec part{&question, sizeof question};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &watches, sizeof(int));
  if (retry([&] { return sendmsg(helper_fd, &message, MSG_NOSIGNAL); }) != static_cast<ssize_t>(sizeof question)) {
    syslog(LOG_ERR, "sendmsg() to the homes helper failed: %m");
    return -1;
  }
  return 0;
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
  // A server for one connection, which asks for one helper, asks too few
  // questions to be worth watching homes for.
  const int watches = settings.user_grants && wanted > 1 ? user_file_cache::start() : -1;
  // Forked while no helper holds a socket but its own: each keeps only
  // descriptor 3, and is handed the watches after.
  for (int i = 0; i < std::clamp(wanted, 1, most_helpers); ++i) {
    if (start_helper(&helpers[i]) < 0) return -1;
    helper_count = i + 1;
    if (watches >= 0 && hand_watches(helpers[i].fd, watches) < 0) return -1;
  }
  return 0;
}

int noident_of(uid_t uid, const char* home) {
  return helper_count > 0 ? ask_helper(uid, ask_noident) : check_noident(home);
}

ssize_t user_file_of(uid_t uid, const char* home, char* text, size_t size) {
  if (helper_count == 0) return user_file_read(uid, home, text, size);
  if (const ssize_t kept = user_file_cache::find(uid, home, text, size); kept >= 0) return kept;
  // Where the server may look itself, a file that is not there needs no
  // round trip to the helper: most users have none.
  if (std::string path; user_file_path(home, &path)) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0 && (errno == ENOENT || errno == ENOTDIR)) return 0;
  }
  const std::uint64_t marked = user_file_cache::mark();
  user_file_cache::origin from;
  const ssize_t length = ask_helper(uid, ask_user_file, text, size, &from);
  user_file_cache::store(uid, home, from, marked, text, length);
  return length;
}

void homes_serve(int fd) {
  for (;;) {
    home_question question{};
    int passed = -1;
    const ssize_t got = receive_question(fd, &question, &passed);
    if (got == 0) return;
    if (got != static_cast<ssize_t>(sizeof question)) {
      if (got < 0) return;
      if (passed >= 0) (void)close(passed);
      continue;
    }
    if (question.kind == take_watches) {
      if (helper_watches < 0) helper_watches = passed;
      else if (passed >= 0) (void)close(passed);
      continue;
    }
    if (passed >= 0) (void)close(passed);
    // The home is the one the password file names for the uid, never a
    // path the server could choose.
    account_entry account;
    const int found = account_lookup(static_cast<uid_t>(question.uid), &account);
    home_answer answer;
    answer.sequence = question.sequence;
    answer.watch = -1;
    answer.device = answer.inode = 0;
    size_t length = answer_header;
    if (found <= 0)
      answer.result = found;
    else if (question.kind == ask_user_file) {
      // Watched before it is read, so that no change after the reading
      // goes unseen by the server.
      const char* home = account.entry.pw_dir;
      answer.watch = watch_home(home, &answer.device, &answer.inode);
      struct stat seen {};
      const ssize_t text = user_file_as_owner(account.entry, answer.text, sizeof answer.text, &seen);
      answer.result = static_cast<std::int32_t>(text);
      if (text > 0) length += static_cast<size_t>(text);
      // A file with a second name elsewhere may change out of the watch's
      // sight, and a home swapped while it was read is not the one watched.
      if (answer.watch >= 0 && (seen.st_nlink > 1 || !home_is(home, answer.device, answer.inode)))
        answer.watch = -1;
    } else {
      answer.result = check_noident(account.entry.pw_dir);
    }
    if (retry([&] { return send(fd, &answer, length, MSG_NOSIGNAL); }) != static_cast<ssize_t>(length)) return;
  }
}
