// SPDX-License-Identifier: BSD-2-Clause
// Any bytes as the ids file a session finds in the work directory, then a
// mailbox of messages known by hash and length: whatever the file holds, an
// id given out is 32 lower-case hex digits, and the file written back at the
// end gives every message the id it had in this session, at the next login.
//
// Input: byte 0 says whether the file begins with the right magic (bit 0),
// whether it exists (bit 1) and the number of messages (bits 2-7); then 16
// bytes per message (hash, length); the rest is the file's content.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_check.hpp"
#include "session.hpp"
#include "uid_cache.hpp"

namespace {

constexpr const char* DIR = "/tmp/uidfuzz";
constexpr const char* FILE_PATH = "/tmp/uidfuzz/uids";

bool well_formed(const char* id) {
  if (id == nullptr || std::strlen(id) != 32) return false;
  for (int i = 0; i < 32; ++i)
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  return true;
}

struct message {
  std::uint64_t hash;
  long length;
};

// One session's use of the cache: begin, note every hash, fill; entries the
// file did not know get a made-up digest, as UIDL would compute one.
std::vector<std::string> one_session(const std::vector<message>& msgs, bool save) {
  int dir = ::open(DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  CHECK(dir >= 0);
  hash_key key;
  CHECK(uid_cache_begin(dir, &key));
  ::close(dir);
  std::vector<msg_entry> table(msgs.size());
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    table[i].raw_len = msgs[i].length;
    uid_cache_note(static_cast<int>(i), msgs[i].hash);
  }
  uid_cache_fill(table.data(), static_cast<int>(table.size()));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].uid != nullptr) {
      CHECK(well_formed(table[i].uid));
    } else {
      char made[33];
      std::snprintf(made, sizeof made, "%016llx%016llx", static_cast<unsigned long long>(msgs[i].hash),
                    static_cast<unsigned long long>(msgs[i].length));
      table[i].uid = strdup(made);
    }
    ids.emplace_back(table[i].uid);
  }
  if (save) uid_cache_save(table.data(), static_cast<int>(table.size()));
  for (msg_entry& e : table) std::free(e.uid);
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  uid_cache_wanted = true;
  const bool magic = (data[0] & 1) != 0;
  const bool exists = (data[0] & 2) != 0;
  std::size_t count = data[0] >> 2;
  std::size_t at = 1;
  std::vector<message> msgs;
  for (; count > 0 && at + 16 <= size; --count, at += 16) {
    message m{};
    std::memcpy(&m.hash, data + at, 8);
    std::int64_t length;
    std::memcpy(&length, data + at + 8, 8);
    m.length = static_cast<long>(length & 0xffffff);
    msgs.push_back(m);
  }

  ::mkdir(DIR, 0700);
  ::unlink(FILE_PATH);
  if (exists) {
    std::string content = magic ? std::string("pop3uid1") : std::string();
    content.append(reinterpret_cast<const char*>(data + at), size - at);
    int fd = ::open(FILE_PATH, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    CHECK(fd >= 0);
    CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    CHECK(::close(fd) == 0);
  }

  std::vector<std::string> first = one_session(msgs, true);
  // Two messages of the same hash and length are one message to the file:
  // the second session may give both the first one's id.
  std::vector<std::string> second = one_session(msgs, false);
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    bool twin = false;
    for (std::size_t j = 0; j < i; ++j)
      twin |= msgs[j].hash == msgs[i].hash && msgs[j].length == msgs[i].length;
    if (!twin) CHECK(second[i] == first[i]);
  }
  return 0;
}
