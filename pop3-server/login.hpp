// SPDX-License-Identifier: BSD-2-Clause
// Login: USER, PASS and APOP, the password and secrets-file checks and the
// switch to the user's identity.
#pragma once

#include <sys/types.h>

// The AUTHORIZATION state's handlers: each takes the state and the cleaned
// line, leaves its reply in sess.svr_buf and returns the next state.
[[nodiscard]] int cmd_user_state(int state, char* line);
[[nodiscard]] int cmd_pass_state(int state, char* line);

// Login checks: 0 accepted (the process now runs as the user), -1 refused,
// -2 suspended, -3 (with -P) an account PAM refuses, already logged.  Both
// fold name to lower case in place.
[[nodiscard]] int check_password(char* name, const char* password);
[[nodiscard]] int check_apop(char* name, const char* digest);
// USER's rule for the login name: the text before any "@", into cli_user.
void set_login_name(const char* arg);
// PASS's check of cli_user and password, with its log lines and delay, and
// on success the login; `code` leads the refusal texts ("" for PASS).  A
// null password is refused without a check.  Returns the next state.
[[nodiscard]] int password_login(const char* password, const char* code);

// The checks alone, with no change of identity: 0 accepted (uid and gid
// then those of the account), -1 refused, -2 suspended, -3 (with -P) an
// account PAM refuses, already logged; name is folded.  With -P the
// password and the account are PAM's to judge.
[[nodiscard]] int verify_password(char* name, const char* password, uid_t& uid, gid_t& gid);
[[nodiscard]] int verify_apop(char* name, const char* digest, uid_t& uid, gid_t& gid);
// The identity switch in two steps: what still needs root around the user
// (the work directory's claim, the supplementary groups, after a PAM
// password login its credentials and session), then the dot-lock keeper
// and the group and user ids, checked, root then out of reach.  0, or -1
// on failure (a PAM session that cannot be opened is logged).
[[nodiscard]] int prepare_identity(const char* name, uid_t uid, gid_t gid);
[[nodiscard]] int take_identity(const char* name, uid_t uid, gid_t gid);
// The log line of a refused (-1) or suspended (-2) login of name; none for
// -3, whose reason is in the log already.
void log_refusal(int result, const char* name);
// The login line ("Servicing ...", with the TLS summary when not null or
// empty) and the mailbox's opening, whose reply it leaves in svr_buf;
// returns the next state.
[[nodiscard]] int logged_in_with(const char* tls);
