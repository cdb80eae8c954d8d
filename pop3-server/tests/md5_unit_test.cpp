// SPDX-License-Identifier: BSD-2-Clause
// The digest against RFC 1321's suite and against OpenSSL on random inputs,
// fed whole and in pieces.
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "md5.hpp"

namespace {

// Digests the data in pieces whose sizes are taken from the list in rotation; an empty list means
// one single update. A nonempty list needs at least one nonzero size, or the loop never advances.
std::string hex_of(const void* data, std::size_t length, const std::vector<std::size_t>& pieces = {}) {
  md5_ctx ctx;
  md5_init(&ctx);
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t at = 0;
  for (std::size_t i = 0; at < length; ++i) {
    std::size_t n = pieces.empty() ? length : pieces[i % pieces.size()];
    // The last piece is cut to what is left: 55 bytes in sevens end with a piece of 6.
    if (n > length - at) n = length - at;
    md5_update(&ctx, p + at, n);
    at += n;
  }
  unsigned char digest[16];
  EXPECT_EQ(md5_final(&ctx, digest), digest);
  char text[33];
  md5_hex(digest, text);
  return text;
}

// Shares md5_hex with hex_of, so comparing the two tests the digest; the literals in the RFC suite
// check the hex form.
std::string openssl_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr), 1);
  char text[33];
  md5_hex(digest, text);
  return text;
}

std::string random_bytes(std::mt19937& rng, std::size_t length) {
  std::string s(length, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace

TEST(Md5, Rfc1321Suite) {
  const std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : suite) {
    EXPECT_EQ(hex_of(text.data(), text.size()), digest) << text;
    char shared[33];
    digest_hex(text.data(), text.size(), shared);
    EXPECT_EQ(shared, digest) << text;
  }
}

// Padding takes one marker byte and eight length bytes: 55 + 9 fills a 64-byte block exactly,
// while 56 spills into another. The same edge returns at 119 and 120.
TEST(Md5, PaddingBoundariesInEveryPieceSize) {
  std::mt19937 rng(1321);
  for (std::size_t length : {55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129}) {
    const std::string data = random_bytes(rng, length);
    const std::string expected = openssl_hex(data);
    for (std::size_t piece : {1, 7, 55, 56, 63, 64, 65, 127, 128, 129})
      EXPECT_EQ(hex_of(data.data(), data.size(), {piece}), expected) << length << " in " << piece;
  }
}

TEST(Md5, RandomInputsWholeAndInRandomPieces) {
  // A fixed seed makes a failing input come back on the next run.
  std::mt19937 rng(20261221);
  std::vector<std::string> inputs;
  for (std::size_t length = 0; length <= 300; ++length) inputs.push_back(random_bytes(rng, length));
  // The extra 37 bytes make the last input end inside a block.
  for (std::size_t length : {1u << 20, 3u << 20, (3u << 20) + 37}) inputs.push_back(random_bytes(rng, length));
  for (const auto& data : inputs) {
    const std::string expected = openssl_hex(data);
    ASSERT_EQ(hex_of(data.data(), data.size()), expected) << data.size();
    std::vector<std::size_t> pieces;
    std::uniform_int_distribution<std::size_t> size(0, data.size() < 200 ? 70 : 5000);
    // Sizes may be 0, which tests empty updates; adding 1 to the first guarantees that hex_of's
    // loop ends.
    for (int i = 0; i < 16; ++i) pieces.push_back(size(rng) + (i == 0));
    ASSERT_EQ(hex_of(data.data(), data.size(), pieces), expected) << data.size();
  }
}

TEST(Md5, BlockCountsBytesWithCarry) {
  md5_ctx ctx;
  md5_init(&ctx);
  // Starts the low word 64 bytes short of wrapping, which spares hashing 4 GiB: 0xffffffc0 + 128
  // leaves 0x40 and carries 1 into the high word.
  ctx.total[0] = 0xffffffc0u;
  const unsigned char block[128] = {};
  md5_block(&ctx, block, sizeof block);
  EXPECT_EQ(ctx.total[0], 0x40u);
  EXPECT_EQ(ctx.total[1], 1u);
}
