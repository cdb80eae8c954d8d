// SPDX-License-Identifier: BSD-2-Clause
// Whatever a killed session (or the user) left in the work directory, a
// login must end with no message lost: every message of the spool, and of
// the work file when a state file says a write-back was under way, is found
// afterwards in the spool or in a file still kept in the work directory.
// The one exception is a well-formed state file naming this very spool,
// which is trusted as the record of this user's own rewrite.
//
// Input (consumed in order): the spool; then for each name of the work
// directory its kind (absent, file, directory, symlink to the spool, symlink
// elsewhere) and a file's content; then whether the state file is one of
// the right shape, and its phase and numbers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mailbox.hpp"
#include "fuzz_check.hpp"
#include "session.hpp"

namespace {

constexpr const char* USER = "fuzz";
constexpr const char* SPOOL = "/var/spool/mail/fuzz";
constexpr const char* DIR_PATH = "/var/spool/pop/fuzz";
constexpr const char* ELSEWHERE = "/tmp/elsewhere";

std::string read_path(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    CHECK(n == 0);
  }
  ::close(fd);
  return out;
}

void write_path(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  CHECK(fd >= 0);
  CHECK(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  CHECK(::close(fd) == 0);
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          remove_tree(path + "/" + e->d_name);
      ::closedir(d);
    }
    CHECK(::rmdir(path.c_str()) == 0);
  } else {
    CHECK(::unlink(path.c_str()) == 0);
  }
}

// The messages of a text: each separator line with what follows it up to
// the next separator line.
std::vector<std::string> messages(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    if (text.substr(pos, end - pos).starts_with("From "))
      out.emplace_back(text.substr(pos, end - pos));
    else if (!out.empty())
      out.back().append(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Every message of want appears, byte for byte, in pool, as often as in want
// (a message glued to the end of another still counts: its bytes are there).
void check_found(const std::vector<std::string>& want, const std::string& pool) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::size_t needed = 0;
    for (const std::string& m : want) needed += m == want[i];
    std::size_t found = 0;
    for (std::size_t at = pool.find(want[i]); at != std::string::npos; at = pool.find(want[i], at + want[i].size()))
      ++found;
    if (found < needed) {
      std::fprintf(stderr, "lost message %zu of %zu (%zu bytes): found %zu of %zu\n", i, want.size(),
                   want[i].size(), found, needed);
      std::abort();
    }
  }
}

enum kind { ABSENT, REGULAR, DIRECTORY, LINK_TO_SPOOL, LINK_ELSEWHERE, KINDS };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static char host[] = "fuzz";
  sess.svr_host = host;
  std::snprintf(sess.cli_user.data(), sess.cli_user.size(), "%s", USER);

  remove_tree(DIR_PATH);
  remove_tree(ELSEWHERE);
  ::unlink(SPOOL);
  const std::string spool = in.ConsumeRandomLengthString(4096);
  write_path(SPOOL, spool);
  write_path(ELSEWHERE, "From elsewhere\n");
  struct stat spool_st;
  CHECK(::stat(SPOOL, &spool_st) == 0);
  CHECK(::mkdir(DIR_PATH, 0700) == 0);

  std::string work, hold;
  for (const char* name : {"work", "hold", "state", "state.new", "uids", "lock", "junk"}) {
    const std::string path = std::string(DIR_PATH) + "/" + name;
    switch (in.ConsumeIntegralInRange<int>(0, KINDS - 1)) {
      case ABSENT: break;
      case REGULAR: {
        std::string content = in.ConsumeRandomLengthString(4096);
        if (std::strcmp(name, "state") == 0 && in.ConsumeBool()) {
          // One of the shape a session writes, with numbers near the sizes
          // at hand.
          const char phase = "ewc"[in.ConsumeIntegralInRange<int>(0, 2)];
          const long limit = static_cast<long>(spool.size() + work.size() + hold.size()) + 2;
          long n[4];
          for (long& v : n) v = in.ConsumeIntegralInRange<long>(0, limit);
          const bool this_spool = in.ConsumeBool();
          unsigned long dev = this_spool ? spool_st.st_dev : in.ConsumeIntegral<unsigned long>();
          unsigned long ino = this_spool ? spool_st.st_ino : in.ConsumeIntegral<unsigned long>();
          char text[160];
          std::snprintf(text, sizeof text, "%c %ld %ld %ld %ld %lu %lu\n", phase, n[0], n[1], n[2], n[3], dev, ino);
          content = text;
        }
        write_path(path, content);
        if (std::strcmp(name, "work") == 0) work = content;
        if (std::strcmp(name, "hold") == 0) hold = content;
        break;
      }
      case DIRECTORY: CHECK(::mkdir(path.c_str(), 0700) == 0); break;
      case LINK_TO_SPOOL: CHECK(::symlink(SPOOL, path.c_str()) == 0); break;
      case LINK_ELSEWHERE: CHECK(::symlink(ELSEWHERE, path.c_str()) == 0); break;
    }
  }
  // A state file that is this spool's own record decides what the spool
  // holds; any other leaves every message where a person can find it.
  const std::string state_text = read_path(std::string(DIR_PATH) + "/state");
  char phase;
  long a, b, c, d;
  unsigned long dev = 0, ino = 0;
  const bool names_spool = std::sscanf(state_text.c_str(), "%c %ld %ld %ld %ld %lu %lu", &phase, &a, &b, &c, &d,
                                       &dev, &ino) == 7 &&
                           dev == spool_st.st_dev && ino == spool_st.st_ino;
  struct stat st;
  const bool state_present = ::lstat((std::string(DIR_PATH) + "/state").c_str(), &st) == 0;

  std::vector<std::string> want;
  if (!names_spool) {
    want = messages(spool);
    if (state_present)
      for (std::string& m : messages(work)) want.push_back(std::move(m));
  }

  if (mbox_open(SPOOL) == ST_TRANS) {
    mbox_close();
    mbox_release_spent();
  }

  std::string pool = read_path(SPOOL);
  pool += '\n';
  pool += read_path(std::string(DIR_PATH) + "/work");
  pool += '\n';
  pool += read_path(std::string(DIR_PATH) + "/hold");
  check_found(want, pool);
  CHECK(sess.work_file == nullptr && sess.mbox_path == nullptr && sess.msg_table == nullptr);
  return 0;
}
