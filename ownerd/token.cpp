// SPDX-License-Identifier: BSD-2-Clause
#include "token.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "settings.hpp"
#include "wrappers.hpp"

namespace {

// Turns a connection's uid, time and ports into 32 hex digits and back. token_make packs the facts
// into two 64-bit halves and mixes them in keyed rounds; token_read runs the same rounds backwards
// and accepts the result only if the check word reappears. token_load fills a key from a file, and
// token_start uses it to set server_key, which token_now reads without a lock, so token_start has
// to come first. Changing the round count, the check word or the packing makes tokens already
// given out unreadable.
constexpr int feistel_rounds = 8;
constexpr std::uint32_t check_word = 0x6f776e72;

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Builds the word from p[7] down to p[0], so the bytes read as little-endian whatever the host's
// own order.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void sipround(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// The round function: SipHash of the round number and the half.
std::uint64_t round_value(const token_key& key, int round, std::uint64_t half) {
  // The round number leads the message, so one key gives a different function in each round. The
  // half follows lowest byte first, which keeps tokens the same on hosts of either byte order.
  std::uint8_t message[9];
  message[0] = static_cast<std::uint8_t>(round);
  for (int i = 0; i < 8; ++i) message[1 + i] = static_cast<std::uint8_t>(half >> (8 * i));
  return siphash24(key.key, message, sizeof message);
}

token_key server_key;
bool server_key_loaded = false;

}  // namespace

std::uint64_t siphash24(const std::array<std::uint8_t, 16>& key, const void* data, size_t size) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  const std::uint64_t k0 = load64(key.data()), k1 = load64(key.data() + 8);
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  const size_t whole = size - size % 8;
  for (size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = load64(in + at);
    v3 ^= m;
    sipround(v0, v1, v2, v3);
    sipround(v0, v1, v2, v3);
    v0 ^= m;
  }
  // This closing word is mixed in even when size is a multiple of 8: the size's low byte on top,
  // up to seven leftover bytes below. For round_value's 9 bytes, whole is 8, the top byte is 9 and
  // in[8] fills the lowest.
  std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
  for (size_t i = 0; i < size % 8; ++i) last |= static_cast<std::uint64_t>(in[whole + i]) << (8 * i);
  v3 ^= last;
  sipround(v0, v1, v2, v3);
  sipround(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) sipround(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

void token_make(const token_key& key, const token_facts& facts, char (&text)[token_text_size]) {
  std::uint64_t left = (static_cast<std::uint64_t>(facts.uid) << 32) | facts.time;
  // Ports 113 and 40000 give 0x00719c40 above the check word.
  std::uint64_t right = (static_cast<std::uint64_t>(facts.local_port) << 48) |
                        (static_cast<std::uint64_t>(facts.remote_port) << 32) | check_word;
  for (int round = 0; round < feistel_rounds; ++round) {
    const std::uint64_t next = left ^ round_value(key, round, right);
    left = right;
    right = next;
  }
  s_snprintf(text, token_text_size, "%016llx%016llx", static_cast<unsigned long long>(left),
             static_cast<unsigned long long>(right));
}

bool token_read(const token_key& key, std::string_view text, token_facts* facts) {
  if (text.size() != token_text_size - 1) return false;
  std::uint64_t halves[2] = {0, 0};
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only lower-case digits pass, as token_make prints no others.
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    halves[i / 16] = (halves[i / 16] << 4) | static_cast<std::uint64_t>(digit);
  }
  std::uint64_t left = halves[0], right = halves[1];
  for (int round = feistel_rounds - 1; round >= 0; --round) {
    // After a round, left holds the old right half, the very input round_value had, so a second
    // XOR with the same value restores the old left half.
    const std::uint64_t previous = right ^ round_value(key, round, left);
    right = left;
    left = previous;
  }
  // Nothing is written to facts before this test passes.
  if (static_cast<std::uint32_t>(right) != check_word) return false;
  facts->uid = static_cast<std::uint32_t>(left >> 32);
  facts->time = static_cast<std::uint32_t>(left);
  facts->local_port = static_cast<std::uint16_t>(right >> 48);
  facts->remote_port = static_cast<std::uint16_t>(right >> 32);
  return true;
}

int token_load(const char* path, token_key* key) {
  const int fd = s_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    syslog(LOG_ERR, "open(\"%s\"): %m", path);
    return -1;
  }
  struct stat st {};
  int result = -1;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    syslog(LOG_ERR, "%s: not a regular file of root's that only root may read", path);
  } else {
    // Read into a local first, so a failed or short read leaves the caller's key as it was.
    token_key loaded;
    size_t held = 0;
    ssize_t got = 0;
    while (held < loaded.key.size() && (got = s_read(fd, loaded.key.data() + held, loaded.key.size() - held)) > 0)
      held += static_cast<size_t>(got);
    if (held < loaded.key.size()) {
      if (got < 0) syslog(LOG_ERR, "read(\"%s\"): %m", path);
      else syslog(LOG_ERR, "%s: a secret needs at least %zu bytes", path, loaded.key.size());
    } else {
      *key = loaded;
      result = 0;
    }
  }
  (void)s_close(fd);
  return result;
}

int token_start() {
  // With no secret configured this is a success, and tokens_on() stays false.
  if (!settings.token_secret) return 0;
  if (token_load(settings.token_secret, &server_key) < 0) return -1;
  server_key_loaded = true;
  return 0;
}

bool tokens_on() { return server_key_loaded; }

void token_now(std::uint32_t uid, std::uint16_t local_port, std::uint16_t remote_port,
               char (&text)[token_text_size]) {
  token_make(server_key, {uid, static_cast<std::uint32_t>(std::time(nullptr)), local_port, remote_port}, text);
}
