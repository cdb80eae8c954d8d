// SPDX-License-Identifier: BSD-2-Clause
// Login: USER, PASS and APOP, the password and secrets-file checks and the
// switch to the user's identity.
#pragma once

#include <sys/types.h>

// The AUTHORIZATION state's handlers: each takes the state and the cleaned
// line, leaves its reply in sess.svr_buf and returns the next state.
[[nodiscard]] int cmd_user_state(int state, char* line);
[[nodiscard]] int cmd_pass_state(int state, char* line);

// What a login check found.
enum class login_result {
  accepted,
  refused,    // no such user, a wrong password or digest, a locked account
  suspended,  // the account's shell is the suspension shell
  pam_account_refused,  // (-P) a right password for an account PAM refuses; logged with its reason
};

// Login checks; accepted means the process now runs as the user.  Both
// fold name to lower case in place.
[[nodiscard]] login_result check_password(char* name, const char* password);
[[nodiscard]] login_result check_apop(char* name, const char* digest);
// USER's rule for the login name: the text before any "@", into cli_user.
void set_login_name(const char* arg);
// PASS's check of cli_user and password, with its log lines and delay, and
// on success the login; `code` leads the refusal texts ("" for PASS).  A
// null password is refused without a check.  Returns the next state.
[[nodiscard]] int password_login(const char* password, const char* code);

// The checks alone, with no change of identity (uid and gid, once
// accepted, those of the account); name is folded.  With -P the password
// and the account are PAM's to judge.
[[nodiscard]] login_result verify_password(char* name, const char* password, uid_t& uid, gid_t& gid);
[[nodiscard]] login_result verify_apop(char* name, const char* digest, uid_t& uid, gid_t& gid);
// The identity switch in two steps: what still needs root around the user
// (the work directory's claim, the supplementary groups, after a PAM
// password login its credentials and session), then the dot-lock keeper
// and the group and user ids, checked, root then out of reach.  False on
// failure (a PAM session that cannot be opened is logged).
[[nodiscard]] bool prepare_identity(const char* name, uid_t uid, gid_t gid);
[[nodiscard]] bool take_identity(const char* name, uid_t uid, gid_t gid);
// The log line of a refused or suspended login of name; none for one PAM's
// account check refused, whose reason is in the log already.
void log_refusal(login_result result, const char* name);
// The login line ("Servicing ...", with the TLS summary when not null or
// empty) and the mailbox's opening, whose reply it leaves in svr_buf;
// returns the next state.
[[nodiscard]] int logged_in_with(const char* tls);
