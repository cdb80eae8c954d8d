// SPDX-License-Identifier: BSD-2-Clause
// A keyed 64-bit hash of a byte stream fed in pieces of any size (SipHash
// with one round per word and three at the end).  Without the key nobody
// can make two texts that hash alike, so a message that someone else sent
// cannot pass for one already known.
#pragma once

#include <cstddef>
#include <cstdint>

struct hash_key {
  std::uint64_t k0 = 0, k1 = 0;
};

template <int WordRounds, int FinalRounds>
class basic_keyed_hash {
public:
  explicit basic_keyed_hash(const hash_key& key) { start(key); }

  void start(const hash_key& key) {
    v0_ = key.k0 ^ 0x736f6d6570736575ULL;
    v1_ = key.k1 ^ 0x646f72616e646f6dULL;
    v2_ = key.k0 ^ 0x6c7967656e657261ULL;
    v3_ = key.k1 ^ 0x7465646279746573ULL;
    tail_ = 0;
    length_ = 0;
  }

  void feed(const char* data, std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t have = length_ & 7;
    length_ += n;
    // Complete a word begun by the last piece.
    while (have != 0 && have < 8 && n > 0) {
      tail_ |= static_cast<std::uint64_t>(*p++) << (8 * have++);
      --n;
    }
    if (have == 8) {
      word(tail_);
      tail_ = 0;
    }
    for (; n >= 8; n -= 8, p += 8) {
      std::uint64_t m = 0;
      for (int i = 0; i < 8; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
      word(m);
    }
    for (std::size_t i = 0; i < n; ++i) tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }

  std::uint64_t finish() {
    const std::uint64_t last = tail_ | (length_ << 56);
    v3_ ^= last;
    for (int i = 0; i < WordRounds; ++i) round();
    v0_ ^= last;
    v2_ ^= 0xff;
    for (int i = 0; i < FinalRounds; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13) ^ v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17) ^ v2_;
    v2_ = rotl(v2_, 32);
  }

  void word(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < WordRounds; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_;     // the bytes of an unfinished word
  std::uint64_t length_;   // bytes fed
};

using keyed_hash = basic_keyed_hash<1, 3>;
