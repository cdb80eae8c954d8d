// SPDX-License-Identifier: BSD-2-Clause
// Privilege separation: nothing the client sends is read by root.
//
// The process the super-server started stays root as the monitor until a
// login is accepted.  A child, the pre-login process, does everything before
// that (TLS, the greeting, the authorization commands) as an unprivileged
// account, chrooted into an empty directory, without capabilities and, where
// the kernel offers it, under a system-call filter.  It asks the monitor to
// check each login over a socketpair.  After an accepted login the monitor
// takes the user's identity and runs the session itself; with TLS the
// pre-login process stays as the session's TLS end and relays plaintext, so
// the key never reaches a process of the user's.
#pragma once

#include <cstdint>

#include "monitor_wire.hpp"

// -U: the pre-login process's account.
inline constexpr const char* PRELOGIN_ACCOUNT = "pop3-login";
extern const char* prelogin_account;
// The empty directory it is chrooted into; made (root's, mode 0555) when
// missing, refused when it is anything else.
inline constexpr const char* PRELOGIN_ROOT = "/run/pop3-server";

// In the process the super-server started, after start-up: forks the
// pre-login process and serves as its monitor.  Returns only after an
// accepted login, as the user, with the client's stream in place of stdin
// and stdout, the login's reply in svr_buf; returns the next state.  Every
// other end of the session ends the process with the pre-login process's
// status.
int privsep_start(const char* program);

// For an authority that keeps state around the mail session (a PAM session):
// registered before the identity switch (from prepare_identity, say), `end`
// runs as root once the user's session has ended, in a process forked for
// it that waits for that end.  At most one; null clears it.
void privsep_after_session(void (*end)());

// True in the pre-login process.
bool prelogin_active();
// The pre-login process's request for a login check; waits for the verdict
// (a caught signal ends the session meanwhile, as in any wait).
std::uint8_t prelogin_ask(request_kind kind, std::uint8_t flags, const char* name, const char* secret);
// Tells the monitor that a TLS handshake begins (no reply of its own may
// then go to the client in the clear).  Nothing outside the pre-login
// process.
void prelogin_note_tls();
// After an accepted login: hands the session over to the monitor, with the
// input read ahead; with TLS this process then relays until the session's end.
[[noreturn]] void prelogin_handover();
