// SPDX-License-Identifier: BSD-2-Clause
#include "users.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "homes.hpp"
#include "kernel.hpp"
#include "name_cache.hpp"
#include "request.hpp"
#include "settings.hpp"
#include "user_file_cache.hpp"

namespace {

// A grant file that large is a mistake, not a list of users.
constexpr off_t grant_file_limit = 1 << 20;
// Both the letters in a random name and the bytes drawn for it, one byte a letter.
constexpr size_t random_name_length = 8;

// Cuts the first word off the front of text and returns it as a view into the same characters.
// From " lport 80" it returns "lport" and leaves " 80"; an empty result means no words are left.
std::string_view next_word(std::string_view* text) {
  constexpr std::string_view blanks = " \t\r";
  const size_t start = text->find_first_not_of(blanks);
  if (start == std::string_view::npos) {
    *text = {};
    return {};
  }
  text->remove_prefix(start);
  const size_t end = text->find_first_of(blanks);
  const std::string_view word = text->substr(0, end);
  text->remove_prefix(end == std::string_view::npos ? text->size() : end);
  return word;
}

bool parse_number(std::string_view text, unsigned long limit, unsigned long* out) {
  // Ten digits at most, leading zeros included, keep the sum below within a 64-bit unsigned long
  // before it is compared with the limit. Signs and blanks are refused, and out is written only on
  // success.
  if (text.empty() || text.size() > 10) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > limit) return false;
  *out = value;
  return true;
}

bool parse_ports(std::string_view text, user_place::ports* out) {
  // Without a dash, substr takes the whole text, so "80" becomes the range 80 to 80. "-80" and
  // "80-" fail because one side is empty.
  const size_t dash = text.find('-');
  unsigned long low = 0, high = 0;
  if (!parse_number(text.substr(0, dash), 65535, &low)) return false;
  high = low;
  if (dash != std::string_view::npos && !parse_number(text.substr(dash + 1), 65535, &high)) return false;
  // Port 0 and a range that runs backwards, such as "90-80", are refused.
  if (low < 1 || high < low) return false;
  *out = {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
  return true;
}

bool parse_network(std::string_view text, user_place::network* out) {
  const size_t slash = text.find('/');
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  const std::string address(text.substr(0, slash));
  user_place::network net;
  if (inet_pton(AF_INET, address.c_str(), net.bytes) == 1)
    net.family = AF_INET;
  else if (inet_pton(AF_INET6, address.c_str(), net.bytes) == 1)
    net.family = AF_INET6;
  else
    return false;
  // An address without a slash stands for that single host: all 32 or 128 bits must match. "/0" is
  // accepted and matches every address of its family.
  const unsigned long width = net.family == AF_INET ? 32 : 128;
  unsigned long bits = width;
  if (slash != std::string_view::npos && !parse_number(text.substr(slash + 1), width, &bits)) return false;
  net.bits = static_cast<int>(bits);
  *out = net;
  return true;
}

// The WHERE words that follow a line's own; false at the first bad one.
bool parse_place(std::string_view rest, user_place* place) {
  for (;;) {
    // Words are taken in pairs. A key without its value hands an empty text to the parser, which
    // refuses it, and an unknown key leaves ok false. A key given twice keeps its last value. On
    // failure, place may already hold the pairs before the bad one.
    const std::string_view key = next_word(&rest);
    if (key.empty()) return true;
    const std::string_view value = next_word(&rest);
    bool ok = false;
    if (key == "lport") ok = parse_ports(value, &place->local_port);
    else if (key == "rport") ok = parse_ports(value, &place->remote_port);
    else if (key == "laddr") ok = parse_network(value, &place->local_addr);
    else if (key == "raddr") ok = parse_network(value, &place->remote_addr);
    if (!ok) return false;
  }
}

bool in_network(const user_place::network& net, const sock_address& at) {
  // Family 0 restricts nothing; otherwise an address of the other family never matches.
  if (net.family == 0) return true;
  if (net.family != at.family()) return false;
  const auto* bytes = net.family == AF_INET ? reinterpret_cast<const std::uint8_t*>(&at.in.sin_addr)
                                            : reinterpret_cast<const std::uint8_t*>(&at.in6.sin6_addr);
  // Whole bytes are compared first, then the bits left over. For a /20, whole is 2 and left is 4,
  // so the mask is 0xf0 and only the upper half of the third byte counts.
  const int whole = net.bits / 8;
  if (std::memcmp(bytes, net.bytes, static_cast<size_t>(whole)) != 0) return false;
  const int left = net.bits % 8;
  // Needed before bytes[whole] is touched: at /32 or /128 that index lies past the end of the
  // address.
  if (left == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - left));
  return (bytes[whole] & mask) == (net.bytes[whole] & mask);
}

bool in_ports(const user_place::ports& ports, std::uint16_t port) { return port >= ports.low && port <= ports.high; }

bool parse_rights(std::string_view text, unsigned* out) {
  static constexpr struct {
    std::string_view word;
    user_right right;
  } names[] = {{"hide", right_hide},     {"name", right_name},       {"any-name", right_any_name},
               {"random", right_random}, {"numeric", right_numeric}};
  unsigned rights = 0;
  // A comma always promises another word, so "hide," goes round once more with an empty word and
  // is refused, as is an empty list.
  for (bool more = !text.empty(); more;) {
    const size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    more = comma != std::string_view::npos;
    text = more ? text.substr(comma + 1) : std::string_view{};
    bool known = false;
    for (const auto& n : names)
      if (word == n.word) {
        rights |= n.right;
        known = true;
      }
    if (!known) return false;
  }
  *out = rights;
  return rights != 0;
}

// A chosen name goes into the reply and the asker's records.
bool name_is_sound(std::string_view name) {
  if (name.empty() || name.size() > longest_name) return false;
  // Leaves printable ASCII without blank, colon or comma. Bytes above 127 fail whether char is
  // signed (negative, so below the blank) or not (above the tilde).
  for (char c : name)
    if (c <= ' ' || c > '~' || c == ':' || c == ',') return false;
  return true;
}

// The '#' cuts wherever it stands, even inside a word, so no name in these files can contain one.
// Without one, the whole line is returned.
std::string_view without_comment(std::string_view line) { return line.substr(0, line.find('#')); }

// ---- the grants in force ----

std::mutex grants_lock;
// Queries copy this pointer and then read the list without the lock; a reload swaps in a new list
// and never edits this one. It starts as an empty list, not null, so it can be dereferenced before
// any load.
std::shared_ptr<const std::vector<grant_line>> grants_now = std::make_shared<const std::vector<grant_line>>();
std::atomic<bool> grants_stale{false};

// The first query after a SIGHUP does the reload itself. The exchange lets one thread through for
// each signal seen; others meanwhile carry on with the list in force.
std::shared_ptr<const std::vector<grant_line>> current_grants() {
  // Read before it is taken: every query looks, and a write each time
  // would pass the flag's cache line from processor to processor.
  if (grants_stale.load(std::memory_order_relaxed) && grants_stale.exchange(false)) {
    (void)grants_load();
    // Both caches are emptied even when the reload failed, so a SIGHUP also makes later queries
    // look afresh at users' files and names.
    user_file_cache::forget();
    name_cache::forget();
  }
  std::lock_guard<std::mutex> hold(grants_lock);
  return grants_now;
}

// Only sets the flag: opening files, allocating or taking a mutex is not allowed in a signal
// handler, so current_grants does that work later.
void on_hangup(int) { grants_stale.store(true); }

// Rights given by a file anyone could write would be anyone's to take.
bool grant_file_trusted(const struct stat& st) {
  // Others may read the file; only write permission for group or others rules it out. The size
  // limit also bounds the buffer grants_load allocates.
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         st.st_size <= grant_file_limit;
}

// A random name that is no local user's.
bool random_name(std::string* out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned char noise[random_name_length];
    // A failed or short draw gives up at once, so no name is built from bytes that were not
    // filled.
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) return false;
    std::string name;
    for (unsigned char c : noise) name += static_cast<char>('a' + c % 26);
    account_entry other;
    // Only a result of 0 accepts the name; any other costs one of the four attempts.
    if (account_named(name.c_str(), &other) == 0) {
      *out = std::move(name);
      return true;
    }
  }
  return false;
}

}  // namespace

namespace users_detail {

// Reads one line such as "name alice rport 1-1023". A blank or comment-only line gives false as
// well, and after false the choice and place may be partly filled, so neither should be used.
bool parse_choice_line(std::string_view line, user_choice* choice, user_place* place) {
  std::string_view rest = without_comment(line);
  const std::string_view word = next_word(&rest);
  if (word == "hide") choice->reply = user_reply::hide;
  else if (word == "random") choice->reply = user_reply::random;
  else if (word == "numeric") choice->reply = user_reply::numeric;
  else if (word == "name") {
    const std::string_view name = next_word(&rest);
    if (!name_is_sound(name)) return false;
    choice->reply = user_reply::name;
    choice->name = name;
  } else {
    return false;
  }
  return parse_place(rest, place);
}

}  // namespace users_detail

bool place_matches(const user_place& place, const sock_address& local, const sock_address& remote) {
  return in_ports(place.local_port, local.port()) && in_ports(place.remote_port, remote.port()) &&
         in_network(place.local_addr, local) && in_network(place.remote_addr, remote);
}

// A bad line is logged and skipped, and the lines around it still count.
std::vector<grant_line> grants_parse(std::string_view text, const char* path) {
  std::vector<grant_line> grants;
  int number = 0;
  while (!text.empty()) {
    // Counted before blank lines are skipped, so the number logged is the line's number in the
    // file.
    ++number;
    const size_t end = text.find('\n');
    std::string_view rest = without_comment(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const std::string_view who = next_word(&rest);
    if (who.empty()) continue;
    grant_line grant;
    grant.who = who;
    // The order matters: next_word takes the rights off the front of rest before parse_place reads
    // what remains.
    if (!parse_rights(next_word(&rest), &grant.rights) || !parse_place(rest, &grant.place)) {
      syslog(LOG_ERR, "%s: %d: invalid grant", path, number);
      continue;
    }
    grants.push_back(std::move(grant));
  }
  return grants;
}

// Adds up the rights of every matching line. No line can take a right away, so the order of lines
// in the file makes no difference.
unsigned grants_for(const std::vector<grant_line>& grants, const char* user, const sock_address& local,
                    const sock_address& remote) {
  unsigned rights = 0;
  for (const grant_line& grant : grants)
    if ((grant.who == "*" || grant.who == user) && place_matches(grant.place, local, remote)) rights |= grant.rights;
  return rights;
}

int grants_load() {
  // The new list is built aside and put in force only after the whole file was read.
  auto grants = std::make_shared<std::vector<grant_line>>();
  int result = -1;
  const int fd = s_open(settings.user_grants, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    syslog(LOG_ERR, "open(\"%s\"): %m", settings.user_grants);
  } else if (fstat(fd, &st) < 0 || !grant_file_trusted(st)) {
    syslog(LOG_ERR, "%s: not a regular file of root's that only root may write", settings.user_grants);
  } else {
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t held = 0;
    for (;;) {
      const ssize_t got = s_read(fd, text.data() + held, text.size() - held);
      // Stops at an error, at the end of a file that has shrunk, or at the size fstat gave; bytes
      // appended after that are not read.
      if (got <= 0 || (held += static_cast<size_t>(got)) == text.size()) {
        if (got < 0) syslog(LOG_ERR, "read(\"%s\"): %m", settings.user_grants);
        else result = 0;
        break;
      }
    }
    text.resize(held);
    if (result == 0) *grants = grants_parse(text, settings.user_grants);
  }
  if (fd >= 0) (void)s_close(fd);
  // A reload that fails changes nothing: users who chose to hide stay hidden.
  static bool loaded = false;
  if (result < 0) {
    if (loaded) syslog(LOG_ERR, "%s: the grants read before stay in force", settings.user_grants);
    return result;
  }
  loaded = true;
  std::lock_guard<std::mutex> hold(grants_lock);
  // The lock covers just this swap. The former list lives on until the last query holding it lets
  // go.
  grants_now = std::move(grants);
  return result;
}

int users_start() {
  if (!settings.user_grants) return 0;
  // An unusable file is logged and grants nothing; the server still answers.
  (void)grants_load();
  // The handler is installed even when the load failed, so a corrected file can be brought in by
  // SIGHUP without a restart.
  return grants_watch();
}

int grants_watch() {
  struct sigaction action {};
  action.sa_handler = on_hangup;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets restartable system calls that the signal interrupts resume instead of failing
  // with EINTR.
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGHUP, &action, nullptr) < 0) {
    syslog(LOG_ERR, "sigaction(SIGHUP) failed: %m");
    return -1;
  }
  return 0;
}

// Finds the rights the grants give this user on this connection, then the choice in the user's own
// file that those rights allow. Returns 0 with the outcome in choice, or -1 when it could not be
// determined.
int user_choice_of(uid_t uid, const char* user, const char* home, const kernel_request* request,
                   user_choice* choice) {
  *choice = {};
  // Holding the pointer keeps this list alive to the end of the call, even if a reload replaces it
  // meanwhile.
  const auto grants = current_grants();
  const unsigned rights = grants_for(*grants, user, request->local_addr, request->remote_addr);
  // Without a right there is nothing the user could choose: no file is read.
  if (rights == 0) return 0;
  char text[user_file_limit];
  const ssize_t length = user_file_of(uid, home, text, sizeof text);
  // No file, or an empty one, is 0 and leaves the choice at its default; a failure is passed on as
  // -1.
  if (length <= 0) return static_cast<int>(length);
  bool unsure = false;
  *choice = user_file_choice(std::string_view(text, static_cast<size_t>(length)), request->local_addr,
                             request->remote_addr, [&](const user_choice& c) {
                               switch (c.reply) {
                                 case user_reply::hide: return (rights & right_hide) != 0;
                                 case user_reply::random: return (rights & right_random) != 0;
                                 case user_reply::numeric: return (rights & right_numeric) != 0;
                                 case user_reply::name: {
                                   if ((rights & right_name) == 0) return false;
                                   // Users may give their own name with right_name alone. Another
                                   // name also needs right_any_name, or must belong to no known
                                   // user; a lookup that fails refuses the name and is remembered
                                   // in unsure.
                                   if (c.name == user || (rights & right_any_name) != 0) return true;
                                   const int known = name_cache::known_user(c.name.c_str());
                                   if (known < 0) unsure = true;
                                   return known == 0;
                                 }
                                 case user_reply::as_before: break;
                               }
                               return false;
                             });
  // Whether the name is another user's could not be told: no one is named.
  if (unsure && choice->reply == user_reply::as_before) return -1;
  // The name is drawn only once the choice is settled.
  if (choice->reply == user_reply::random && !random_name(&choice->name)) return -1;
  return 0;
}

bool user_file_path(const char* home, std::string* path) {
  // A null or overlong home is refused. The join adds a slash only where home does not end in one,
  // as "/" does.
  if (!home || std::strlen(home) > 1024) return false;
  *path = std::string(home) + (std::string_view(home).ends_with('/') ? "" : "/") + user_file_name;
  return true;
}

// Returns the number of bytes put in buffer, 0 when there is no file, or -1 when it cannot be read
// or is refused. The text is not terminated.
ssize_t user_file_read(uid_t uid, const char* home, char* buffer, size_t size, struct stat* seen) {
  std::string path;
  if (!user_file_path(home, &path)) return -1;
  // O_NONBLOCK: a FIFO in its place must not hold the reader.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // A missing file or directory means the user chose nothing. Other errors, such as EACCES, or
  // ELOOP for a symbolic link, are failures, so they are not mistaken for that.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  struct stat st {};
  ssize_t result = -1;
  // Tested on the open descriptor, so the file checked is the file read, even if the path is
  // replaced meanwhile.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid && st.st_size >= 0 &&
      static_cast<size_t>(st.st_size) <= size) {
    if (seen) *seen = st;
    size_t held = 0;
    for (;;) {
      const ssize_t got = retry([&] { return read(fd, buffer + held, size - held); });
      if (got < 0) break;
      held += static_cast<size_t>(got);
      // Grown since fstat, past the limit: refused as a large one is.
      if (got == 0) {
        result = static_cast<ssize_t>(held);
        break;
      }
      // With the buffer full, a further read of zero bytes would look like the end of the file.
      // One spare byte tells the cases apart: a file of exactly size bytes is accepted, a longer
      // one gives -1.
      if (held == size) {
        char more;
        if (retry([&] { return read(fd, &more, 1); }) == 0) result = static_cast<ssize_t>(held);
        break;
      }
    }
  }
  (void)close(fd);
  return result;
}
