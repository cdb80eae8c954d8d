// SPDX-License-Identifier: BSD-2-Clause
// ownerd-reveal [-C FILE] TOKEN: the user, time and ports a privacy token
// stands for, read with the server's secret (root only).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

#include "conf.hpp"
#include "homes.hpp"
#include "settings.hpp"
#include "token.hpp"

namespace {

constexpr char config_file[] = "/etc/ownerd.conf";
constexpr char usage[] = "usage: ownerd-reveal [-C FILE] TOKEN\n";

}  // namespace

int main(int argc, char** argv) {
  settings.program_name = "ownerd-reveal";
  // What the parsers log is the administrator's to read at once.
  openlog(settings.program_name, LOG_PERROR, LOG_DAEMON);
  (void)conf_parse(config_file, 1);
  int option;
  while ((option = getopt(argc, argv, "C:")) != -1) {
    if (option != 'C' || conf_parse(optarg, 0) < 0) {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  if (optind + 1 != argc) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (!settings.token_secret) {
    std::fputs("ownerd-reveal: result:token-secret is not set\n", stderr);
    return 1;
  }
  token_key key;
  if (token_load(settings.token_secret, &key) < 0) return 1;
  token_facts facts;
  if (!token_read(key, argv[optind], &facts)) {
    std::fprintf(stderr, "ownerd-reveal: %s: not a token of this secret\n", argv[optind]);
    return 1;
  }
  char when[32];
  const std::time_t seconds = facts.time;
  std::tm utc{};
  if (!gmtime_r(&seconds, &utc) || std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) return 1;
  account_entry account;
  const int found = account_lookup(facts.uid, &account);
  std::printf("user %s (uid %u), %s, ports %u , %u\n", found == 1 ? account.entry.pw_name : "?", facts.uid, when,
              facts.local_port, facts.remote_port);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
