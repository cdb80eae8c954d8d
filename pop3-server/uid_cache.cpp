// SPDX-License-Identifier: BSD-2-Clause
#include "uid_cache.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "file_io.hpp"

bool uid_cache_wanted = false;

namespace {

constexpr const char* CACHE_NAME = "uids";
constexpr const char* CACHE_NEW_NAME = "uids.new";
constexpr char MAGIC[8] = {'p', 'o', 'p', '3', 'u', 'i', 'd', '1'};
constexpr std::size_t HEADER_SIZE = sizeof MAGIC + sizeof(hash_key);
// A file this large is not one we wrote for any mailbox we would load.
constexpr long LARGEST_FILE = 256L * 1024 * 1024;

// The file is this host's own, in its byte order: the magic, the key, then
// a record for each message: its hash and length, and its id as 32 hex
// digits.
struct record {
  std::uint64_t hash;
  std::int64_t length;
  char id[32];
};
static_assert(sizeof(record) == 48);

[[nodiscard]] bool before(const record& a, const record& b) {
  return a.hash != b.hash ? a.hash < b.hash : a.length < b.length;
}

struct message_hash {
  std::uint64_t value = 0;
  bool known = false;
};

int dir = -1;  // the work directory, while the cache is in use
hash_key key;
std::vector<message_hash> hashes;
std::vector<record> stored;  // sorted, as the file holds them
bool key_on_disk = false;

[[nodiscard]] bool hex_id(const char* id) {
  for (int i = 0; i < 32; ++i)
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  return true;
}

// The whole file, or empty when there is none we can trust: anything but a
// regular file of this user's, of the right shape, is ignored and replaced.
[[nodiscard]] std::vector<unsigned char> read_cache() {
  std::vector<unsigned char> bytes;
  int fd = ::openat(dir, CACHE_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size >= static_cast<off_t>(HEADER_SIZE) && st.st_size <= LARGEST_FILE &&
      (st.st_size - HEADER_SIZE) % sizeof(record) == 0) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    if (pread_full(fd, reinterpret_cast<char*>(bytes.data()), bytes.size(), 0) != st.st_size ||
        std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0)
      bytes.clear();
  }
  ::close(fd);
  return bytes;
}

// The records after the header; none when the file is not as written,
// and the digests are then made afresh.
[[nodiscard]] std::vector<record> parse_records(const std::vector<unsigned char>& bytes) {
  std::vector<record> records((bytes.size() - HEADER_SIZE) / sizeof(record));
  if (!records.empty()) std::memcpy(records.data(), bytes.data() + HEADER_SIZE, records.size() * sizeof(record));
  bool sound = std::is_sorted(records.begin(), records.end(), before);
  for (const record& r : records) sound = sound && hex_id(r.id);
  if (!sound) records.clear();
  return records;
}

[[nodiscard]] const record* find(std::uint64_t hash, long length) {
  record probe{hash, length, {}};
  auto at = std::lower_bound(stored.begin(), stored.end(), probe, before);
  if (at == stored.end() || at->hash != hash || at->length != length) return nullptr;
  return &*at;
}

// Replaces the file with the key and now.
void write_records(std::vector<record> now) {
  // Written aside and renamed over the old file, so that a reader finds
  // the old ids or the new, never a mixture.
  std::vector<unsigned char> bytes(HEADER_SIZE + now.size() * sizeof(record));
  std::memcpy(bytes.data(), MAGIC, sizeof MAGIC);
  std::memcpy(&bytes[sizeof MAGIC], &key, sizeof key);
  if (!now.empty()) std::memcpy(bytes.data() + HEADER_SIZE, now.data(), now.size() * sizeof(record));
  int fd = ::openat(dir, CACHE_NEW_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = write_all(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (::close(fd) != 0) written = false;
  if (!written || ::renameat(dir, CACHE_NEW_NAME, dir, CACHE_NAME) != 0) {
    ::unlinkat(dir, CACHE_NEW_NAME, 0);
    return;
  }
  stored = std::move(now);
  key_on_disk = true;
}

}  // namespace

bool uid_cache_begin(int dir_fd, hash_key* out) {
  if (!uid_cache_wanted) return false;
  if (dir >= 0) ::close(dir);
  dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return false;
  hashes.clear();
  stored.clear();
  std::vector<unsigned char> bytes = read_cache();
  if (bytes.size() >= HEADER_SIZE) {
    std::memcpy(&key, &bytes[sizeof MAGIC], sizeof key);
    stored = parse_records(bytes);
    key_on_disk = true;
  } else {
    key_on_disk = false;
    if (::getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
      ::close(dir);
      dir = -1;
      return false;
    }
  }
  *out = key;
  return true;
}

void uid_cache_note(int index, std::uint64_t hash) {
  if (dir < 0 || index < 0) return;
  if (hashes.size() <= static_cast<std::size_t>(index)) hashes.resize(static_cast<std::size_t>(index) + 1);
  hashes[static_cast<std::size_t>(index)] = message_hash{hash, true};
}

void uid_cache_fill(msg_entry* table, int count) {
  if (dir < 0 || hashes.empty()) return;
  for (int i = 0; i < count && static_cast<std::size_t>(i) < hashes.size(); ++i) {
    if (!hashes[i].known || table[i].uid != nullptr) continue;
    if (const record* r = find(hashes[i].value, table[i].raw_len)) {
      char id[33];
      std::memcpy(id, r->id, 32);
      id[32] = '\0';
      table[i].uid = strdup(id);  // null when memory is short: digested then
    }
  }
}

void uid_cache_save(const msg_entry* table, int count) {
  if (dir < 0 || hashes.empty()) return;
  std::vector<record> now;
  now.reserve(hashes.size());
  for (int i = 0; i < count && static_cast<std::size_t>(i) < hashes.size(); ++i) {
    if (!hashes[i].known || table[i].uid == nullptr || std::strlen(table[i].uid) != 32) continue;
    record r{hashes[i].value, table[i].raw_len, {}};
    std::memcpy(r.id, table[i].uid, 32);
    now.push_back(r);
  }
  std::sort(now.begin(), now.end(), before);
  now.erase(std::unique(now.begin(), now.end(),
                        [](const record& a, const record& b) { return a.hash == b.hash && a.length == b.length; }),
            now.end());
  if (now.size() == stored.size() &&
      std::equal(now.begin(), now.end(), stored.begin(),
                 [](const record& a, const record& b) { return std::memcmp(&a, &b, sizeof a) == 0; }))
    return;

  write_records(std::move(now));
}

bool uid_cache_key(hash_key* out) {
  if (dir < 0) return false;
  *out = key;
  return true;
}

bool uid_cache_hash(int index, std::uint64_t* out) {
  if (dir < 0 || index < 0 || static_cast<std::size_t>(index) >= hashes.size() || !hashes[index].known) return false;
  *out = hashes[index].value;
  return true;
}

void uid_cache_keep_key() {
  if (dir >= 0 && !key_on_disk) write_records(stored);
}
