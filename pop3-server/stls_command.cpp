// SPDX-License-Identifier: BSD-2-Clause
#include "stls_command.hpp"

#include "client_io.hpp"
#include "session.hpp"
#include "tls.hpp"

int cmd_stls(int state) {
  if (tls_active()) return svr_reply(state, "-ERR command not permitted when TLS active\r\n");
  // The session starts over once the handshake is done.
  sess.cli_user[0] = '\0';
  stls_request();
  return svr_reply(ST_USER, "+OK Begin TLS negotiation\r\n");
}
