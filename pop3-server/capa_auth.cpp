// SPDX-License-Identifier: BSD-2-Clause
// The commands a TLS-configured session adds (-c): CAPA (RFC 2449), AUTH
// PLAIN (RFC 5034, RFC 4616), the -r policy that keeps passwords off a
// connection in the clear, and the dispatch of those and of STLS
// (stls_command.cpp).
#include "capa_auth.hpp"

#include "client_io.hpp"
#include "limits.hpp"
#include "login.hpp"
#include "messages.hpp"
#include "session.hpp"
#include "session_end.hpp"
#include "stls_command.hpp"
#include "tls.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <strings.h>
#include <unistd.h>

namespace {

// A PLAIN message of three 255-octet fields, in base64, with its CR LF.
constexpr std::size_t RESPONSE_SIZE = 1030;
constexpr std::size_t MESSAGE_SIZE = 3 * 255 + 2;

constexpr const char* TLS_NEEDED = "-ERR [AUTH] TLS required: send STLS before logging in\r\n";
constexpr const char* AUTH_CODE = "[AUTH] ";

[[nodiscard]] bool authorization(int state) { return state == ST_USER || state == ST_PASS; }
[[nodiscard]] bool login_allowed() { return !tls_required || tls_active(); }

// What CAPA lists, and in which states each line is true.
struct capability {
  const char* line;
  bool (*shown)(int state);
};
constexpr capability capabilities[] = {
    {"TOP\r\n", [](int state) { return state != ST_HALTED; }},
    {"UIDL\r\n", [](int state) { return state != ST_HALTED; }},
    {"USER\r\n", [](int state) { return authorization(state) && login_allowed(); }},
    {"SASL PLAIN\r\n", [](int state) { return authorization(state) && login_allowed(); }},
    {"STLS\r\n", [](int state) { return authorization(state) && !tls_active(); }},
    // No AUTH-RESP-CODE: PASS and APOP refusals keep their old texts,
    // without the [AUTH] code it would promise (only AUTH's carry it).
    {"RESP-CODES\r\n", [](int) { return true; }},
    // Lines are read through one buffered stream and every reply is sent
    // before the next line is read, so pipelined commands are answered in
    // order and none is lost.
    {"PIPELINING\r\n", [](int) { return true; }},
};

void cmd_capa(int state) {
  svr_data_out("+OK Capability list follows\r\n");
  for (const capability& c : capabilities)
    if (c.shown(state)) svr_data_out(c.line);
  svr_reply(state, "IMPLEMENTATION pop3-server-%s\r\n", SVR_VERSION);
  svr_data_out(sess.svr_buf.data());
  svr_reply(state, ".\r\n");
}

// Ends the line before its CR LF and trailing blanks.
void trim_end(char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  text[n] = '\0';
}

// The continuation: an empty challenge, then the client's line.  Null when
// the client's input ended.
[[nodiscard]] char* read_response(char* buf, std::size_t size) {
  svr_data_out("+ \r\n");
  if (!svr_flush()) return nullptr;
  alarm(COMMAND_TIMEOUT);
  char* line = get_line(buf, static_cast<int>(size), stdin);
  alarm(0);
  if (line) trim_end(line);
  return line;
}

// The part of a login name that names the account: before any "@", at most
// 127 characters, case ignored (the checks fold it).
[[nodiscard]] std::size_t name_length(const char* name, std::size_t length) {
  const void* at = std::memchr(name, '@', length);
  if (at) length = static_cast<std::size_t>(static_cast<const char*>(at) - name);
  return length < CLI_LINE_SIZE - 1 ? length : CLI_LINE_SIZE - 1;
}

[[nodiscard]] bool same_account(const char* a, std::size_t a_length, const char* b, std::size_t b_length) {
  a_length = name_length(a, a_length);
  b_length = name_length(b, b_length);
  return a_length == b_length && strncasecmp(a, b, a_length) == 0;
}

// authzid NUL authcid NUL passwd, as RFC 4616 lays it out.
[[nodiscard]] int plain_login(const char* message, std::size_t length) {
  const char* first = static_cast<const char*>(std::memchr(message, '\0', length));
  const char* second = first ? static_cast<const char*>(std::memchr(first + 1, '\0', length - static_cast<std::size_t>(first + 1 - message)))
                             : nullptr;
  const char* end = message + length;
  if (!second || second == first + 1 || second + 1 == end ||
      std::memchr(second + 1, '\0', static_cast<std::size_t>(end - second - 1)))
    return svr_reply(ST_USER, "-ERR malformed AUTH PLAIN response\r\n");
  const char* authcid = first + 1;
  const std::size_t authcid_length = static_cast<std::size_t>(second - authcid);
  set_login_name(authcid);
  const std::size_t authzid_length = static_cast<std::size_t>(first - message);
  // Acting for another user is not offered: such a request fails like a
  // wrong password, and no password is tried for it.
  const bool other = authzid_length > 0 && !same_account(message, authzid_length, authcid, authcid_length);
  return password_login(other ? nullptr : second + 1, AUTH_CODE);
}

[[nodiscard]] int cmd_auth(int state, char* line) {
  char* mechanism = skip_space(line + 4);
  char* end = mechanism;
  while (*end && !std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (end == mechanism) return svr_reply(state, "-ERR authentication mechanism required (e.g.  AUTH PLAIN)\r\n");
  if (end - mechanism != 5 || strncasecmp(mechanism, "plain", 5) != 0)
    return svr_reply(state, "-ERR unsupported authentication mechanism\r\n");
  if (!login_allowed()) return svr_reply(state, "%s", TLS_NEEDED);

  std::array<char, RESPONSE_SIZE> response;
  char* text = skip_space(end);
  if (!*text) {
    text = read_response(response.data(), response.size());
    if (!text) {
      // End of input: the session ends as it would between commands.
      svr_end_session();
    }
    if (std::strcmp(text, "*") == 0) return svr_reply(ST_USER, "-ERR authentication cancelled\r\n");
  }
  std::array<char, MESSAGE_SIZE + 1> message;
  const long length = base64_decode(text, message.data(), MESSAGE_SIZE);
  // The password is handed on as a C string.
  if (length >= 0) message[static_cast<std::size_t>(length)] = '\0';
  const int next = length < 0 ? svr_reply(ST_USER, "-ERR malformed AUTH PLAIN response\r\n")
                              : plain_login(message.data(), static_cast<std::size_t>(length));
  explicit_bzero(message.data(), message.size());
  explicit_bzero(response.data(), response.size());
  return next;
}

[[nodiscard]] int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

long base64_decode(const char* text, char* out, std::size_t size) {
  const std::size_t length = std::strlen(text);
  if (length % 4 != 0) return -1;
  std::size_t n = 0;
  for (std::size_t i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = k >= 4 - pad ? 0 : sextet(text[i + k]);
      if (v[k] < 0) return -1;
    }
    const unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    // Bits that the padding leaves over must be zero: one text per message.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) return -1;
    const std::size_t bytes = static_cast<std::size_t>(3 - pad);
    if (n + bytes > size) return -1;
    for (std::size_t k = 0; k < bytes; ++k) out[n++] = static_cast<char>(bits >> (16 - 8 * k));
  }
  return static_cast<long>(n);
}

bool ext_command(int& state, char* line) {
  if (!tls_cert_file) return false;
  if (is_command(line, "capa") && state != ST_DONE) {
    cmd_capa(state);
    return true;
  }
  if (!authorization(state)) return false;
  if (is_command(line, "stls")) {
    state = cmd_stls(state);
    return true;
  }
  if (is_command(line, "auth")) {
    state = cmd_auth(state, line);
    return true;
  }
  if (!login_allowed() && (is_command(line, "user") || is_command(line, "pass"))) {
    state = svr_reply(state, "%s", TLS_NEEDED);
    return true;
  }
  return false;
}
