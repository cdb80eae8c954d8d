// SPDX-License-Identifier: BSD-2-Clause
// Feeds arbitrary bytes to the grant file's parser and, as a user's
// ~/.ownerd, to the choice of reply, checking that what is chosen was
// allowed and would fit a reply.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "request.hpp"
#include "users.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto grants = grants_parse(text, "fuzz");
  sock_address local, remote;
  local.in.sin_family = remote.in.sin_family = AF_INET;
  local.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.in.sin_addr.s_addr = htonl(0xc0000201);
  local.set_port(6667);
  remote.set_port(40000);
  const unsigned rights = grants_for(grants, "alice", local, remote);
  if (rights & ~31u) std::abort();
  const user_choice choice = user_file_choice(text, local, remote, [&](const user_choice& c) {
    return c.reply != user_reply::numeric;
  });
  if (choice.reply == user_reply::numeric) std::abort();
  if (choice.reply == user_reply::name) {
    if (choice.name.empty() || choice.name.size() > longest_name) std::abort();
    for (char c : choice.name)
      if (c <= ' ' || c > '~' || c == ':' || c == ',') std::abort();
  }
  return 0;
}
