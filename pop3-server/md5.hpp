// SPDX-License-Identifier: BSD-2-Clause
// The MD5 message digest, computed incrementally.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_ctx {
  std::uint32_t state[4];  // A, B, C, D
  std::uint32_t total[2];  // bytes processed, low word first
  std::uint32_t buflen;    // bytes waiting in buffer
  alignas(8) unsigned char buffer[128];
};

// The one context of the process, shared by APOP and UIDL.
extern md5_ctx md5_shared_ctx;

void md5_init(md5_ctx* ctx);
void md5_update(md5_ctx* ctx, const void* bytes, std::size_t length);
// Writes the 16 digest bytes to out and returns it; the context must be
// initialised again before further use.
unsigned char* md5_final(md5_ctx* ctx, unsigned char* out);
// Compresses length / 64 whole blocks (length a multiple of 64) and counts
// them in total.
void md5_block(md5_ctx* ctx, const void* bytes, std::size_t length);

// MD5 of length bytes at data as 32 lower-case hex digits and a NUL (33 bytes).
void digest_hex(const void* data, std::size_t length, char* out);
// The 16 digest bytes as 32 lower-case hex digits and a NUL.
void md5_hex(const unsigned char* digest, char* out);
