// SPDX-License-Identifier: BSD-2-Clause
// Command lines of any bytes through the line reader, the normaliser and the
// handlers of every state that answers without delay: each must leave one
// complete reply line in svr_buf.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_io.hpp"
#include "session.hpp"
#include "commands.hpp"
#include "login.hpp"

namespace {

void check_reply() {
  const std::size_t length = strnlen(sess.svr_buf.data(), SVR_BUF_LIMIT);
  if (length < 3 || length >= SVR_BUF_LIMIT || std::strcmp(sess.svr_buf.data() + length - 2, "\r\n") != 0 ||
      (std::strncmp(sess.svr_buf.data(), "+OK", 3) != 0 && std::strncmp(sess.svr_buf.data(), "-ERR", 4) != 0))
    std::abort();
}

}  // namespace

// The brake on a refused APOP is time, not behaviour; here it passes at
// once, or each refusal would cost the fuzzer five seconds.
extern "C" unsigned sleep(unsigned) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static char host[] = "fuzz";
  sess.svr_host = host;
  FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
  if (!stream) return 0;
  std::array<char, CLI_LINE_SIZE> line;
  while (char* text = get_line(line.data(), static_cast<int>(line.size()), stream)) {
    const std::size_t length = std::strlen(text);
    if (length > CLI_LINE_SIZE - 1) std::abort();
    clean_line(text);
    const std::size_t cleaned = std::strlen(text);
    if (cleaned > length || (cleaned > 0 && (text[cleaned - 1] == '\r' || text[cleaned - 1] == '\n')))
      std::abort();
    // PASS is left out: a refusal waits five seconds by design.
    for (auto handler : {cmd_user_state, cmd_trans_state, cmd_halt_state}) {
      char copy[CLI_LINE_SIZE];
      std::memcpy(copy, text, cleaned + 1);
      sess.svr_buf[0] = '\0';
      handler(ST_USER, copy);
      check_reply();
    }
  }
  std::fclose(stream);
  return 0;
}
