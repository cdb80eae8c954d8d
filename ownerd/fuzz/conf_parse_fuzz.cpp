// SPDX-License-Identifier: BSD-2-Clause
// Feeds arbitrary bytes to the configuration parser as a file, with a small
// tree of files it can include.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "conf.hpp"
#include "nat.hpp"
#include "settings.hpp"

namespace {

constexpr const char* input_path = "/tmp/fuzz-conf/input.conf";

void write(const char* path, std::string_view content) {
  if (FILE* f = std::fopen(path, "w")) {
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
}

// Files that never end or block (devices, fifos, the kernel's log) are the
// operator's business, not the parser's: keep them out of include values.
bool names_a_special_file(std::string_view text) {
  for (std::string_view part : {"/dev", "/proc", "/sys", "/run"})
    if (text.find(part) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Texts replaced in the settings are never freed, by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:str2str\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mkdir("/tmp/fuzz-conf", 0700);
  // Relative names resolve here, where nothing but these files lies.
  if (chdir("/tmp/fuzz-conf") != 0) return 0;
  write("/tmp/fuzz-conf/a", "server:port = 2000\ninclude = /tmp/fuzz-conf/b\n");
  write("/tmp/fuzz-conf/b", "include = /tmp/fuzz-conf/a\ninclude = /tmp/fuzz-conf/input.conf\nfoo = bar\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (names_a_special_file(text)) return -1;
  write(input_path, text);
  settings = server_settings{};
  nat_map_clear();
  (void)conf_parse(input_path, 0);
  (void)conf_parse(input_path, 1);
  return 0;
}
