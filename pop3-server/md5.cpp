// SPDX-License-Identifier: BSD-2-Clause
// The RFC 1321 message digest.  Whole blocks are compressed straight from the
// caller's bytes; only partial blocks are copied into the context.
#include "md5.hpp"

#include <bit>
#include <cstring>

// Computes MD5 digests piece by piece: md5_init sets the starting state, md5_update takes input of
// any length, and md5_final pads the remainder and writes the result. Whole blocks pass through
// md5_block, which advances both the state and the byte count, so bytes still waiting in the
// buffer are not yet part of total. digest_hex runs the full sequence on md5_shared_ctx, so two
// digests must not be interleaved on that context.
md5_ctx md5_shared_ctx;

namespace {

// The memcpy lets p have any alignment, as callers' bytes handed straight to md5_block may; the
// swap keeps words little-endian on a big-endian host.
inline std::uint32_t load_le32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(unsigned char* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

inline void add_total(md5_ctx* ctx, std::size_t length) {
  // Joined into 64 bits, the low word carries into the high one: 0xffffffc0 plus 64 leaves 0 and
  // adds one to the high word.
  const std::uint64_t total =
      ((static_cast<std::uint64_t>(ctx->total[1]) << 32) | ctx->total[0]) + length;
  ctx->total[0] = static_cast<std::uint32_t>(total);
  ctx->total[1] = static_cast<std::uint32_t>(total >> 32);
}

// The four round functions; G as a sum of two independent halves, so that
// both can be computed at once.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// Where a bit of d is set only the first half can have it, elsewhere only the second, so the sum
// never carries and equals an OR.
#define MD5_G(b, c, d) (((d) & (b)) + (~(d) & (c)))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))
// Words are read from the block where they are used: fewer registers spill.
#define X(i) load_le32(p + 4 * (i))
// A step changes only a; the calls rotate the names passed for a to d, so no values are moved
// between steps.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += f((b), (c), (d)) + (x) + (t);   \
  (a) = std::rotl((a), (s)) + (b)

}  // namespace

void md5_init(md5_ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->total[0] = 0;
  ctx->total[1] = 0;
  ctx->buflen = 0;
}

void md5_block(md5_ctx* ctx, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  const unsigned char* const end = p + (length & ~std::size_t{63});
  std::uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];

  // Counts length as given, while the loop stops at the last whole block; a length that is not a
  // multiple of 64 would count bytes never compressed.
  add_total(ctx, length);
  for (; p < end; p += 64) {
    const std::uint32_t sa = a, sb = b, sc = c, sd = d;

    MD5_STEP(MD5_F, a, b, c, d, X(0), 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, X(1), 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, X(2), 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, X(3), 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, X(4), 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, X(5), 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, X(6), 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, X(7), 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, X(8), 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, X(9), 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, X(10), 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, X(11), 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, X(12), 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, X(13), 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, X(14), 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, X(15), 0x49b40821, 22);

    MD5_STEP(MD5_G, a, b, c, d, X(1), 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, X(6), 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, X(11), 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, X(0), 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, X(5), 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, X(10), 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, X(15), 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, X(4), 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, X(9), 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, X(14), 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, X(3), 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, X(8), 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, X(13), 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, X(2), 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, X(7), 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, X(12), 0x8d2a4c8a, 20);

    MD5_STEP(MD5_H, a, b, c, d, X(5), 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, X(8), 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, X(11), 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, X(14), 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, X(1), 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, X(4), 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, X(7), 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, X(10), 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, X(13), 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, X(0), 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, X(3), 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, X(6), 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, X(9), 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, X(12), 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, X(15), 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, X(2), 0xc4ac5665, 23);

    MD5_STEP(MD5_I, a, b, c, d, X(0), 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, X(7), 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, X(14), 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, X(5), 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, X(12), 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, X(3), 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, X(10), 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, X(1), 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, X(8), 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, X(15), 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, X(6), 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, X(13), 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, X(4), 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, X(11), 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, X(2), 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, X(9), 0xeb86d391, 21);

    // Adding the values from before the rounds chains the blocks: these sums are the next block's
    // starting state.
    a += sa;
    b += sb;
    c += sc;
    d += sd;
  }
  ctx->state[0] = a;
  ctx->state[1] = b;
  ctx->state[2] = c;
  ctx->state[3] = d;
}

void md5_update(md5_ctx* ctx, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);

  if (ctx->buflen > 0) {
    const std::size_t room = sizeof ctx->buffer - ctx->buflen;
    const std::size_t take = length < room ? length : room;
    std::memcpy(ctx->buffer + ctx->buflen, p, take);
    ctx->buflen += static_cast<std::uint32_t>(take);
    p += take;
    length -= take;
    // Exactly 64 bytes stay waiting, so buflen is between 0 and 64 when md5_update returns. With
    // 10 bytes waiting and 100 more, buflen reaches 110, one block is compressed and 46 bytes
    // remain.
    if (ctx->buflen > 64) {
      const std::size_t whole = ctx->buflen & ~std::uint32_t{63};
      md5_block(ctx, ctx->buffer, whole);
      ctx->buflen -= static_cast<std::uint32_t>(whole);
      // The source starts at least 64 bytes in and fewer than 64 bytes are left, so the ranges
      // cannot overlap.
      std::memcpy(ctx->buffer, ctx->buffer + whole, ctx->buflen);
    }
  }
  // Input left over from the step above means the buffer was filled to 128 and emptied, so
  // compressing directly from p keeps the bytes in order.
  if (length > 64) {
    const std::size_t whole = length & ~std::size_t{63};
    md5_block(ctx, p, whole);
    p += whole;
    length -= whole;
  }
  if (length > 0) {
    std::memcpy(ctx->buffer + ctx->buflen, p, length);
    ctx->buflen += static_cast<std::uint32_t>(length);
  }
}

unsigned char* md5_final(md5_ctx* ctx, unsigned char* out) {
  // The waiting bytes were not counted before; they must be added before the bit length is taken,
  // and the padding counted later by md5_block does not affect it.
  add_total(ctx, ctx->buflen);
  const std::size_t used = ctx->buflen;
  // The 0x80 byte and the 8-byte length must both fit. With 55 bytes used, the marker lands at 55
  // and the length at 56, one block in all; with 56 used, the length moves to 120 and two blocks
  // are compressed.
  const std::size_t pad_to = used < 56 ? 56 : 120;
  ctx->buffer[used] = 0x80;
  std::memset(ctx->buffer + used + 1, 0, pad_to - used - 1);

  const std::uint64_t bits =
      ((static_cast<std::uint64_t>(ctx->total[1]) << 32) | ctx->total[0]) << 3;
  store_le32(ctx->buffer + pad_to, static_cast<std::uint32_t>(bits));
  store_le32(ctx->buffer + pad_to + 4, static_cast<std::uint32_t>(bits >> 32));
  md5_block(ctx, ctx->buffer, pad_to + 8);

  for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, ctx->state[i]);
  return out;
}

void md5_hex(const unsigned char* digest, char* out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

// Restarts the shared context, so a digest still in progress on it is lost.
void digest_hex(const void* data, std::size_t length, char* out) {
  unsigned char digest[16];
  md5_init(&md5_shared_ctx);
  md5_update(&md5_shared_ctx, data, length);
  md5_final(&md5_shared_ctx, digest);
  md5_hex(digest, out);
}
