// SPDX-License-Identifier: BSD-2-Clause
// TLS for the client connection (-c, -k, -s, -r).  Without -c none of it is
// reachable and the session speaks exactly as before.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Options (scan_args).  tls_cert_file set means TLS is configured.
extern const char* tls_cert_file;  // -c: certificate chain, PEM
extern const char* tls_key_file;   // -k: private key, PEM; null: in the -c file
extern int tls_implicit;           // -s: handshake before the greeting
extern int tls_required;           // -r: no USER, PASS or AUTH PLAIN in the clear

// Command lines may be this long once CAPA is offered: 255 octets with the
// CR LF.
inline constexpr std::size_t CAPA_LINE_SIZE = 256;
// The command line size of the session: CAPA_LINE_SIZE with -c, else the
// original CLI_LINE_SIZE.
[[nodiscard]] int cli_line_size();
// Whether libssl can be loaded: its name and version in why, or the loader's
// reason.
[[nodiscard]] bool tls_loadable(std::string& why);

// At start-up, as root, after the system log is open: reads and checks the
// certificate and key, and with -s runs the handshake.  Ends the process on
// failure: status 1 for a refused certificate or key (no greeting), 0 for a
// client whose handshake failed.  Does nothing without -c.
void tls_setup();
// Its two steps: the certificate and key (as root), then the -s handshake.
void tls_load();
void tls_begin();
// Runs the handshake on the connection, under the command time limit; the
// client's input read so far is discarded first.  False (logged) on failure.
[[nodiscard]] bool tls_start();
// True once a handshake has completed.
[[nodiscard]] bool tls_active();
// "TLSv1.3 TLS_AES_128_GCM_SHA256" for the login line, or null without TLS.
[[nodiscard]] const char* tls_summary();

// Writes through TLS once it is active: what write(2) would return, errno
// set on failure.
[[nodiscard]] ssize_t tls_write(const char* text, std::size_t length);
// True once TLS has been started on the connection (handshake or after).
[[nodiscard]] bool tls_engaged();
// Ends TLS on the connection with close_notify; nothing is sent through it
// afterwards.
void tls_close();
// For the abnormal shutdown: sends what fits without waiting, through TLS,
// unless the shutdown interrupted TLS itself or the handshake.
void tls_send_nowait(const char* text, std::size_t length);

// After each reply has gone out: runs the handshake that an accepted STLS
// asked for.  False when that handshake failed (the session ends).
[[nodiscard]] bool stls_after_reply();
// Asks for that handshake (the STLS handler, once its "+OK" is in svr_buf).
void stls_request();
// Registers what runs as each handshake begins, when from then on no reply
// may go to the client in the clear (the pre-login process tells the
// monitor); set once at start-up, before any handshake.
void tls_on_handshake(void (*begun)());

// The pre-login process after a login under TLS: relays between TLS and
// the session's plaintext socket until either ends, then closes TLS.
[[noreturn]] void tls_relay(int session);
