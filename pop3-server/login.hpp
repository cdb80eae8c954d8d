// Login: USER, PASS and APOP, the password and secrets-file checks and the
// switch to the user's identity.
#pragma once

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
