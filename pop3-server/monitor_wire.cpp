// SPDX-License-Identifier: BSD-2-Clause
#include "monitor_wire.hpp"

#include <cstring>

namespace {

// The field holds length bytes with no NUL among them, then only NULs.
bool field_ok(const char* field, std::size_t size, std::size_t length) {
  // Strictly less, so at least one NUL ends the text and the memchr below stays inside the field.
  if (length >= size) return false;
  if (std::memchr(field, '\0', length) != nullptr) return false;
  for (std::size_t i = length; i < size; ++i)
    if (field[i] != '\0') return false;
  return true;
}

bool printable(const char* text, std::size_t length) {
  // Bytes above 0x7f fail whether char is signed or not: they are either negative or greater than
  // 0x7e.
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] < 0x20 || text[i] > 0x7e) return false;
  return true;
}

}  // namespace

bool make_request(monitor_request& out, request_kind kind, std::uint8_t flags, const char* name, const char* secret) {
  // Clearing everything gives the NUL fill and the zero reserved field that parse_request insists
  // on.
  std::memset(&out, 0, sizeof out);
  const std::size_t name_length = name ? std::strlen(name) : 0;
  const std::size_t secret_length = secret ? std::strlen(secret) : 0;
  // Lengths are checked before the copies and before the 16-bit casts; on failure out stays all
  // zero.
  if (name_length > REQ_NAME_MAX || secret_length > REQ_SECRET_MAX) return false;
  out.kind = kind;
  out.flags = flags;
  out.name_length = static_cast<std::uint16_t>(name_length);
  out.secret_length = static_cast<std::uint16_t>(secret_length);
  if (name_length) std::memcpy(out.name, name, name_length);
  if (secret_length) std::memcpy(out.secret, secret, secret_length);
  return true;
}

bool parse_request(const void* data, std::size_t length, monitor_request& out) {
  if (length != sizeof out) return false;
  // The copy comes before the checks, so after a false return out holds the rejected bytes and
  // must not be used.
  std::memcpy(&out, data, sizeof out);
  if (out.reserved != 0) return false;
  if (!field_ok(out.name, sizeof out.name, out.name_length) ||
      !field_ok(out.secret, sizeof out.secret, out.secret_length))
    return false;
  switch (out.kind) {
    case REQ_PASS:
      // Either flag, both or none may be set; a bit outside the two refuses the request.
      return (out.flags & ~(REQ_REFUSE | REQ_RENICE)) == 0;
    case REQ_APOP:
      return out.flags == 0;
    case REQ_TLS:
      return out.flags == 0 && out.name_length == 0 && out.secret_length == 0;
    case REQ_HANDOVER:
      return out.flags == 0 && out.name_length == 0 && out.secret_length <= REQ_SUMMARY_MAX &&
             printable(out.secret, out.secret_length);
    default:
      return false;
  }
}
