// SPDX-License-Identifier: BSD-2-Clause
// The commands that come with TLS (-c): CAPA, AUTH PLAIN, and their dispatch
// with STLS.
#pragma once

#include <cstddef>

// The commands of the TLS-configured session, tried ahead of the state's
// own handler.  True when `line` was one of them; the reply is then in
// svr_buf and `state` is the next state.
[[nodiscard]] bool ext_command(int& state, char* line);
// Strict base64 (RFC 4648, padding required, no stray bits): the decoded
// length, or -1 for malformed text or an output that would not fit `size`.
[[nodiscard]] long base64_decode(const char* text, char* out, std::size_t size);
