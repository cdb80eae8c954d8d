// Every setting starts at its built-in default.
#include "settings.hpp"

#include <gtest/gtest.h>
#include <string>

// This reads the live global object, so it holds only while nothing else in the same process has
// changed a setting.
TEST(Settings, StartAtTheirDefaults) {
  const server_settings& s = settings;
  EXPECT_STREQ(s.program_name, "ownerd");
  EXPECT_STREQ(s.pid_file, "/etc/ownerd.pid");
  EXPECT_STREQ(s.opsys, "UNIX");
  EXPECT_EQ(s.charset, nullptr);
  EXPECT_EQ(s.listen_addr, 0u);
  struct field {
    const char* name;
    int value;
    int expected;
  };
  // The integer settings share one loop, and the name beside each value tells which one failed. A
  // new integer setting needs a row here. Where 0 would be a real value, as for uid and listen_fd,
  // the default is -1.
  const field fields[] = {
      {"debug", s.debug, 0},
      {"uid", s.uid, -1},
      {"gid", s.gid, 0},
      {"listen_fd", s.listen_fd, -1},
      {"port", s.port, 113},
      {"backlog", s.backlog, 256},
      {"reuse_addr", s.reuse_addr, 1},
      {"extensions", s.extensions, 0},
      {"multiquery", s.multiquery, 0},
      {"timeout", s.timeout, 120},
      {"max_requests", s.max_requests, 0},
      {"kernel_threads", s.kernel_threads, 4},
      {"kernel_buffers", s.kernel_buffers, 16},
      {"kernel_attempts", s.kernel_attempts, 5},
      {"kernel_netlink", s.kernel_netlink, 1},
      {"uid_only", s.uid_only, 0},
      {"noident", s.noident, 0},
      {"reply_level", s.reply_level, -1},
  };
  for (const field& f : fields) EXPECT_EQ(f.value, f.expected) << f.name;
}
