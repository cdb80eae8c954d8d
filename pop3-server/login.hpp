// Login: USER, PASS and APOP, the password and secrets-file checks and the
// switch to the user's identity.
#pragma once

#include <sys/types.h>

// The AUTHORIZATION state's handlers: each takes the state and the cleaned
// line, leaves its reply in sess.svr_buf and returns the next state.
int cmd_user_state(int state, char* line);
int cmd_pass_state(int state, char* line);

// Login checks: 0 accepted (the process now runs as the user), -1 refused,
// -2 suspended.  Both fold name to lower case in place.
int check_password(char* name, const char* password);
int check_apop(char* name, const char* digest);
// USER's rule for the login name: the text before any "@", into cli_user.
void set_login_name(const char* arg);
// PASS's check of cli_user and password, with its log lines and delay, and
// on success the login; `code` leads the refusal texts ("" for PASS).  A
// null password is refused without a check.  Returns the next state.
int password_login(const char* password, const char* code);

// The checks alone, with no change of identity: 0 accepted (uid and gid
// then those of the account), -1 refused, -2 suspended; name is folded.
// verify_password is where another authority over passwords plugs in.
int verify_password(char* name, const char* password, uid_t& uid, gid_t& gid);
int verify_apop(char* name, const char* digest, uid_t& uid, gid_t& gid);
// The identity switch in two steps: what still needs root around the user
// (the work directory's claim, the supplementary groups), then the group
// and user ids, checked, root then out of reach.  0, or -1 on failure.
int prepare_identity(const char* name, uid_t uid, gid_t gid);
int take_identity(uid_t uid, gid_t gid);
// The log line of a refused (-1) or suspended (-2) login of name.
void log_refusal(int result, const char* name);
// The login line ("Servicing ...", with the TLS summary when not null or
// empty) and the mailbox's opening, whose reply it leaves in svr_buf;
// returns the next state.
int logged_in_with(const char* tls);
