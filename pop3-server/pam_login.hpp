// SPDX-License-Identifier: BSD-2-Clause
// Password logins through PAM (-P SERVICE): the password and the account
// are PAM's to judge, and a PAM session with the user's credentials spans
// the mail session.  APOP stays with the secrets file.
#pragma once

#include <sys/types.h>

// -P: the PAM service; null (the default) checks /etc/shadow as before.
extern const char* pam_service;

enum pam_check_result {
  PAM_CHECK_OK = 0,
  PAM_CHECK_WRONG = -1,    // no such user or a wrong password
  PAM_CHECK_ACCOUNT = -3,  // a right password for an account PAM refuses; logged
};

// pam_authenticate and pam_acct_mgmt for name, as the client at rhost.
// PAM's own delay after a failure is left out: the login has its own.
[[nodiscard]] pam_check_result pam_check_login(const char* name, const char* password, const char* rhost);

// Whether an accepted pam_check_login waits for its session.
[[nodiscard]] bool pam_login_pending();
// Drops an accepted login whose identity switch failed.
void pam_forget_login();
// After an accepted pam_check_login, as root, after initgroups: establishes
// the credentials and opens the session.  False when the session could not
// be opened (logged).
[[nodiscard]] bool pam_open_mail_session();
// Closes that session: in the root process that outlives the mail session
// (privsep_after_session), once it has ended.
void pam_close_mail_session();
// In the session's process, before the switch: frees its copy of PAM's
// state (the keeper holds the one that closes the session).
void pam_leave_session();
