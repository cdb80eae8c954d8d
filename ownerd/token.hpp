// SPDX-License-Identifier: BSD-2-Clause
// Privacy tokens: a USERID reply that names no one to the asker, but that
// the administrator can turn back into the user, the time and the ports.
//
// The token is the encryption, under a secret only root can read, of one
// 128-bit block: uid, time (seconds), this host's port, the asker's port
// and a fixed check word.  An eight-round Feistel network with SipHash-2-4
// as its round function makes the block cipher.  Nothing needs to be kept per token: a token from a complaint months
// later decodes as long as the secret is kept, and one the secret did not
// make fails the check word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

// SipHash-2-4 of data under a 128-bit key.
[[nodiscard]] std::uint64_t siphash24(const std::array<std::uint8_t, 16>& key, const void* data, size_t size);

struct token_key {
  std::array<std::uint8_t, 16> key{};
};

struct token_facts {
  std::uint32_t uid = 0;
  std::uint32_t time = 0;  // seconds since the epoch
  std::uint16_t local_port = 0, remote_port = 0;
};

constexpr size_t token_text_size = 33;  // 32 hex digits and a terminator

void token_make(const token_key& key, const token_facts& facts, char (&text)[token_text_size]);
// false for a text that is not a token this key made.
[[nodiscard]] bool token_read(const token_key& key, std::string_view text, token_facts* facts);

// Reads the key from path: a regular file of root's that no one else may
// read or write, of at least 16 bytes (the first 16 are the key).  0, or
// -1 with the reason logged.
[[nodiscard]] int token_load(const char* path, token_key* key);

// At start-up, before the privilege drop, when "result:token-secret" is
// set: loads the server's key.  0, or -1 (logged): the server then must
// not start, as it would name users it was told to hide behind tokens.
[[nodiscard]] int token_start();
// Whether replies carry tokens; and the token for a connection's owner now.
[[nodiscard]] bool tokens_on();
void token_now(std::uint32_t uid, std::uint16_t local_port, std::uint16_t remote_port,
               char (&text)[token_text_size]);
