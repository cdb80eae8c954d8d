// SPDX-License-Identifier: BSD-2-Clause
// The session's time limits, in seconds, each named once.
#pragma once

// The wait for a command line, in any state.  An AUTH continuation and a
// TLS handshake are waits on the client too, and a client that stalls in
// them is ended like an idle one.
inline constexpr unsigned COMMAND_TIMEOUT = 600;
// Each write to a client that has stopped reading.
inline constexpr unsigned WRITE_TIMEOUT = 120;
// The brake after a refused login: the only one, so that passwords and
// APOP digests cannot be guessed at speed.
inline constexpr unsigned REFUSAL_DELAY = 5;
