// SPDX-License-Identifier: BSD-2-Clause
// The command loop of a TLS-configured session (-c), as svr_session runs it:
// command lines of any bytes, CAPA, STLS and AUTH PLAIN with base64 initial
// responses and continuation lines, with the require-TLS policy on or off
// (the first byte).  Every command must leave one complete reply; with the
// policy on, no login may get past the authorization state; and whatever
// base64 the decoder accepts must be exactly OpenSSL's encoding of what it
// decoded.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_io.hpp"
#include "session.hpp"
#include "commands.hpp"
#include "capa_auth.hpp"
#include "login.hpp"
#include "tls.hpp"

// The refusal delay would stall the fuzzer, and the command time limits
// would disarm its own timer: these stand in for the C library's.
extern "C" unsigned sleep(unsigned) { return 0; }
extern "C" unsigned alarm(unsigned) { return 0; }

namespace {

void check_reply() {
  const std::size_t length = strnlen(sess.svr_buf.data(), SVR_BUF_LIMIT);
  if (std::strcmp(sess.svr_buf.data(), ".\r\n") == 0) return;  // the end of CAPA's list
  if (length < 3 || length >= SVR_BUF_LIMIT || std::strcmp(sess.svr_buf.data() + length - 2, "\r\n") != 0 ||
      (std::strncmp(sess.svr_buf.data(), "+OK", 3) != 0 && std::strncmp(sess.svr_buf.data(), "-ERR", 4) != 0))
    std::abort();
}

// Accepted base64 is canonical: re-encoding what came out gives the text back.
void check_base64(const char* text) {
  static char decoded[4096];
  const std::size_t length = std::strlen(text);
  if (length > 4 * sizeof decoded / 3) return;
  const long n = base64_decode(text, decoded, sizeof decoded);
  if (n < 0) return;
  std::string encoded(4 * ((static_cast<std::size_t>(n) + 2) / 3) + 1, '\0');
  const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(decoded), static_cast<int>(n));
  if (static_cast<std::size_t>(m) != length || std::memcmp(encoded.data(), text, length) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char host[] = "fuzz";
  sess.svr_host = host;
  // The option alone turns the commands on; no handshake is ever run here.
  tls_cert_file = "fuzz";
  // Multi-line replies and continuation prompts go to standard output.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tls_required = data[0] & 1;
  // A last line answers a continuation the input may leave open: its end
  // of input would end the process, as it ends a session.
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  input += "\n*\n";
  FILE* stream = fmemopen(input.data(), input.size(), "r");
  if (!stream) return 0;
  FILE* saved = stdin;
  stdin = stream;  // AUTH reads its continuation where the loop reads commands
  std::array<char, CAPA_LINE_SIZE> line;
  int state = ST_USER;
  while (state != ST_DONE && get_line(line.data(), cli_line_size(), stdin)) {
    if (std::strlen(line.data()) > CAPA_LINE_SIZE - 1) std::abort();
    clean_line(line.data());
    check_base64(line.data());
    if (std::strncmp(line.data(), "auth plain ", 11) == 0) check_base64(line.data() + 11);
    sess.svr_buf[0] = '\0';
    if (!ext_command(state, line.data())) {
      switch (state) {
        case ST_USER: state = cmd_user_state(state, line.data()); break;
        case ST_PASS: state = cmd_pass_state(state, line.data()); break;
        default: state = cmd_halt_state(state, line.data()); break;
      }
    }
    check_reply();
    if (state != ST_USER && state != ST_PASS && state != ST_DONE && state != ST_TRANS && state != ST_HALTED)
      std::abort();
    if (tls_required && state != ST_USER && state != ST_DONE) std::abort();
  }
  stdin = saved;
  std::fclose(stream);
  return 0;
}
