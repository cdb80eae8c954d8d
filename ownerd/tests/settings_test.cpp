// SPDX-License-Identifier: BSD-2-Clause
// The shipped /etc/ownerd.conf claims to hold every key at its built-in
// default: read through the parser, it must leave the settings as they
// start.  Its account is the one exception: "nobody" is what the unset
// default (-1) stands for, and naming it also sets its group.
#include "settings.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>

#include "conf.hpp"
#include "support.hpp"

// Texts the parser stores are never freed (they may be in use).
extern "C" const char* __lsan_default_suppressions() { return "leak:str2str\n"; }

namespace {

bool same(const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); }

}  // namespace

TEST(Settings, ShippedFileHoldsTheBuiltInDefaults) {
  SANDBOX_REQUIRED();
  const server_settings built_in = settings;
  ASSERT_EQ(conf_parse(testing_support::source_path("deploy/ownerd.conf").c_str(), 0), 0);
  EXPECT_EQ(conf_errors(), 0);
  const server_settings& s = settings;
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(built_in.uid, -1);
  EXPECT_EQ(s.uid, static_cast<int>(nobody->pw_uid));
  EXPECT_EQ(s.gid, static_cast<int>(nobody->pw_gid));

  const struct {
    const char* name;
    const char *shipped, *expected;
  } texts[] = {
      {"program_name", s.program_name, built_in.program_name},
      {"pid_file", s.pid_file, built_in.pid_file},
      {"charset", s.charset, built_in.charset},
      {"opsys", s.opsys, built_in.opsys},
  };
  for (const auto& t : texts) EXPECT_TRUE(same(t.shipped, t.expected)) << t.name;
  EXPECT_EQ(s.listen_addr, built_in.listen_addr);
  const struct {
    const char* name;
    int shipped, expected;
  } numbers[] = {
      {"debug", s.debug, built_in.debug},
      {"listen_fd", s.listen_fd, built_in.listen_fd},
      {"port", s.port, built_in.port},
      {"listen_ipv6", s.listen_ipv6, built_in.listen_ipv6},
      {"backlog", s.backlog, built_in.backlog},
      {"reuse_addr", s.reuse_addr, built_in.reuse_addr},
      {"extensions", s.extensions, built_in.extensions},
      {"multiquery", s.multiquery, built_in.multiquery},
      {"timeout", s.timeout, built_in.timeout},
      {"max_requests", s.max_requests, built_in.max_requests},
      {"kernel_threads", s.kernel_threads, built_in.kernel_threads},
      {"kernel_buffers", s.kernel_buffers, built_in.kernel_buffers},
      {"kernel_attempts", s.kernel_attempts, built_in.kernel_attempts},
      {"kernel_netlink", s.kernel_netlink, built_in.kernel_netlink},
      {"uid_only", s.uid_only, built_in.uid_only},
      {"noident", s.noident, built_in.noident},
      {"reply_level", s.reply_level, built_in.reply_level},
      {"forward_uid", s.forward_uid, built_in.forward_uid},
      {"forward_port", s.forward_port, built_in.forward_port},
      {"forward_timeout", s.forward_timeout, built_in.forward_timeout},
  };
  for (const auto& n : numbers) EXPECT_EQ(n.shipped, n.expected) << n.name;
}
