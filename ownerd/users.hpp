// SPDX-License-Identifier: BSD-2-Clause
// Per-user replies.  The administrator's grant file says who may choose
// what, and where; each user's ~/.ownerd chooses within that grant.
//
//   grant file:   WHO RIGHT[,RIGHT...] [WHERE...]
//                 WHO is a user name or "*"; RIGHT is hide, name, any-name,
//                 random or numeric
//   ~/.ownerd:    hide | name NAME | random | numeric  [WHERE...]
//   WHERE:        lport N[-M]  rport N[-M]  laddr ADDR[/BITS]  raddr ADDR[/BITS]
//
// In the user's file the first line whose place matches and whose reply
// the grant allows there decides; with none, the reply is as without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "wrappers.hpp"

struct kernel_request;

// The user's own file in their home.
constexpr const char* user_file_name = ".ownerd";
// Longer user files are refused rather than read.
constexpr size_t user_file_limit = 4096;

enum user_right : unsigned {
  right_hide = 1,
  right_name = 2,
  right_any_name = 4,  // a name that is another local user's
  right_random = 8,
  right_numeric = 16,
};

// Where a line applies: the ports and addresses of the queried connection.
struct user_place {
  struct ports {
    std::uint16_t low = 1, high = 65535;
  };
  struct network {
    int family = 0;  // 0: any address
    std::uint8_t bytes[16]{};
    int bits = 0;
  };
  ports local_port, remote_port;
  network local_addr, remote_addr;
};

[[nodiscard]] bool place_matches(const user_place& place, const sock_address& local, const sock_address& remote);

struct grant_line {
  std::string who;  // "*" for everyone
  unsigned rights = 0;
  user_place place;
};

// Parses a grant file's text; bad lines are logged against path and
// skipped, so that a mistake grants less, never more.
[[nodiscard]] std::vector<grant_line> grants_parse(std::string_view text, const char* path);

// The rights the grants give the user on the connection.
[[nodiscard]] unsigned grants_for(const std::vector<grant_line>& grants, const char* user, const sock_address& local,
                                  const sock_address& remote);

enum class user_reply { as_before, hide, name, random, numeric };
struct user_choice {
  user_reply reply = user_reply::as_before;
  std::string name;  // for name
};

// The first line of a user's file that matches the connection and that
// `allowed` lets through.  `allowed(reply, name)` says whether the grant
// permits that reply (and name).
template <typename Allowed>
[[nodiscard]] user_choice user_file_choice(std::string_view text, const sock_address& local,
                                           const sock_address& remote, Allowed allowed);

// At start-up, when a grant file is set: loads it and has SIGHUP reload
// it.  0, or -1 (logged).
[[nodiscard]] int users_start();

// Loads the grant file named by the settings; called at start-up and when
// SIGHUP asked for it.  0, or -1 when the file is unusable (logged): at
// start-up no one then has any right, later the grants in force stay.
[[nodiscard]] int grants_load();
// Installs the SIGHUP handler that does that; 0, or -1.
[[nodiscard]] int grants_watch();

// What the connection's owner chose, within the grant.  -1 when their
// choice cannot be told (a file that cannot be read or is refused).
[[nodiscard]] int user_choice_of(uid_t uid, const char* user, const char* home, const kernel_request* request,
                                 user_choice* choice);

// home/.ownerd; false for no home text or one too long.
[[nodiscard]] bool user_file_path(const char* home, std::string* path);

// Reads a user's file as its owner would: no symlink, nothing but a
// regular file of the user's own, at most user_file_limit bytes.  The
// length read, 0 for no file, or -1 (cannot tell, or refused).  `seen`,
// when given, gets the file's status when there is one.
[[nodiscard]] ssize_t user_file_read(uid_t uid, const char* home, char* buffer, size_t size,
                                     struct stat* seen = nullptr);

// ---- the template's body ----

namespace users_detail {
[[nodiscard]] bool parse_choice_line(std::string_view line, user_choice* choice, user_place* place);
}

template <typename Allowed>
user_choice user_file_choice(std::string_view text, const sock_address& local, const sock_address& remote,
                             Allowed allowed) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    user_choice choice;
    user_place place;
    if (!users_detail::parse_choice_line(line, &choice, &place)) continue;
    if (place_matches(place, local, remote) && allowed(choice)) return choice;
  }
  return {};
}
