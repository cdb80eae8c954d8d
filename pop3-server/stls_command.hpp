// SPDX-License-Identifier: BSD-2-Clause
// STLS (RFC 2595): the command that turns a session in the clear into a TLS
// one.  Offered with -c; the handshake itself is tls.cpp's, run once the
// "+OK" has gone out.
#pragma once

// Takes the AUTHORIZATION state; leaves its reply in sess.svr_buf and
// returns the next state: ST_USER, the session starting over, after an
// accepted STLS.
[[nodiscard]] int cmd_stls(int state);
