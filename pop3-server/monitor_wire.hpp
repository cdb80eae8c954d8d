// SPDX-License-Identifier: BSD-2-Clause
// The messages between the pre-login process and the monitor.  Requests
// have one fixed size and every field is checked: the monitor runs as root
// and reads what an unprivileged, possibly subverted, process wrote.
#pragma once

#include <cstddef>
#include <cstdint>

enum request_kind : std::uint8_t {
  REQ_PASS = 1,      // name, password: PASS or AUTH PLAIN
  REQ_APOP = 2,      // name, digest
  REQ_TLS = 3,       // a handshake begins: no reply in the clear from now on
  REQ_HANDOVER = 4,  // after an accepted login; secret: the TLS summary or ""
};
// REQ_PASS flags.
inline constexpr std::uint8_t REQ_REFUSE = 0x1;  // refuse without a check (AUTH PLAIN for another user)
inline constexpr std::uint8_t REQ_RENICE = 0x2;  // a password login: -n applies

inline constexpr std::size_t REQ_NAME_MAX = 127;
inline constexpr std::size_t REQ_SECRET_MAX = 767;
// A TLS summary ("TLSv1.3 TLS_AES_128_GCM_SHA256") goes into the log: short.
inline constexpr std::size_t REQ_SUMMARY_MAX = 127;

struct monitor_request {
  std::uint8_t kind;
  std::uint8_t flags;
  std::uint16_t name_length;
  std::uint16_t secret_length;
  std::uint16_t reserved;
  char name[REQ_NAME_MAX + 1];      // NUL padded
  char secret[REQ_SECRET_MAX + 1];  // NUL padded
};
static_assert(sizeof(monitor_request) == 904, "the request's size is part of the protocol");

// The monitor's answers to REQ_PASS and REQ_APOP: one byte.
enum monitor_verdict : std::uint8_t { VERDICT_ACCEPTED = 0xa5, VERDICT_REFUSED = 0x5a, VERDICT_SUSPENDED = 0x3c };

// Fills `out` from name and secret (null secret: empty); false when either
// is too long for the message.
[[nodiscard]] bool make_request(monitor_request& out, request_kind kind, std::uint8_t flags, const char* name,
                                const char* secret);
// Accepts exactly one well-formed request of `length` bytes: a known kind
// with its own flags, lengths in range, no NUL inside and only NULs after
// each field, reserved zero, and for REQ_TLS and REQ_HANDOVER no name and
// (for the summary) at most REQ_SUMMARY_MAX printable characters.  The fields are then C strings.
[[nodiscard]] bool parse_request(const void* data, std::size_t length, monitor_request& out);
