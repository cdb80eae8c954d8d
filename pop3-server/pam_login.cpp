// SPDX-License-Identifier: BSD-2-Clause
#include "pam_login.hpp"

#include "child_signal.hpp"

#include <dlfcn.h>
#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>
#include <shadow.h>
#include <syslog.h>

// Runs a password login through libpam, loaded at run time, and later the PAM session around the
// mail session. One global handle carries the state: pam_check_login starts it and leaves it open
// only for an accepted login, pam_open_mail_session sets credentials and opens the session on it,
// and pam_close_mail_session ends it. pam_forget_login drops an accepted login instead, and
// pam_leave_session frees a process's own copy. PAM asks for the name and password through
// converse, which reads them from the shared answers.
const char* pam_service = nullptr;

namespace {

// libpam, loaded only once -P asks for it: linked in, it and the libraries
// it needs would add to the start of every connection.
#define PAM_FUNCTIONS(X) \
  X(pam_start)           \
  X(pam_end)             \
  X(pam_set_item)        \
  X(pam_authenticate)    \
  X(pam_acct_mgmt)       \
  X(pam_setcred)         \
  X(pam_open_session)    \
  X(pam_close_session)   \
  X(pam_strerror)

struct pam_api {
#define MEMBER(name) decltype(&::name) name;
  PAM_FUNCTIONS(MEMBER)
#undef MEMBER
};
pam_api lib{};

bool load_pam() {
  static int loaded = 0;  // 1 loaded, -1 failed
  if (loaded != 0) return loaded > 0;
  // Set before the attempt so that every early return below is remembered: later calls then fail
  // at once without loading or logging again.
  loaded = -1;
  void* handle = dlopen("libpam.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    syslog(LOG_MAIL | LOG_INFO, "PAM cannot be loaded: %s", dlerror());
    return false;
  }
#define LOAD(name)                                                          \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name));     \
  if (lib.name == nullptr) {                                                \
    syslog(LOG_MAIL | LOG_INFO, "PAM cannot be loaded: %s", dlerror());     \
    return false;                                                           \
  }
  PAM_FUNCTIONS(LOAD)
#undef LOAD
  loaded = 1;
  return true;
}

// PAM_TTY for modules that match on it (pam_time, pam_access): no terminal,
// the service's name.
constexpr const char* PAM_TTY_NAME = "pop3";

pam_handle_t* handle = nullptr;

// What the conversation may answer: the login name, and the password only
// during pam_authenticate.
struct conv_answers {
  const char* name = nullptr;
  const char* password = nullptr;
} answers;

void free_responses(pam_response* r, int n) {
  for (int i = 0; i < n; ++i) {
    // Entries not yet answered are null because converse callocs the array, so a half-filled one
    // can be freed too.
    if (r[i].resp != nullptr) {
      explicit_bzero(r[i].resp, std::strlen(r[i].resp));
      std::free(r[i].resp);
    }
  }
  std::free(r);
}

int converse(int n, const pam_message** msg, pam_response** resp, void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* a = static_cast<const conv_answers*>(data);
  auto* r = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(n), sizeof(pam_response)));
  if (r == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const char* answer = nullptr;
    switch (msg[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: answer = a->password; break;
      case PAM_PROMPT_ECHO_ON: answer = a->name; break;
      case PAM_ERROR_MSG:
      // Nothing to answer: continue goes to the next message with resp null, past the test that
      // would fail the conversation.
      case PAM_TEXT_INFO: continue;
      default: break;
    }
    // A null answer means an unknown style or a password prompt outside pam_authenticate; either
    // fails the whole conversation. The answer is duplicated because PAM frees the strings and the
    // array after a success.
    if (answer == nullptr || (r[i].resp = strdup(answer)) == nullptr) {
      free_responses(r, n);
      return PAM_CONV_ERR;
    }
  }
  *resp = r;
  return PAM_SUCCESS;
}

// PAM's failure delay (pam_unix asks for two seconds) would come on top of
// the login's own.
void no_delay(int, unsigned, void*) {}

void end_handle(int status) {
  if (handle != nullptr) lib.pam_end(handle, status);
  handle = nullptr;
}

// A password pam_unix can never match: the account was locked by usermod -L
// or passwd -l.  Said in the log as the shadow check says it.
void note_locked(const char* name) {
  const spwd* sp = getspnam(name);
  if (sp != nullptr && sp->sp_pwdp != nullptr && sp->sp_pwdp[0] == '!')
    syslog(LOG_MAIL | LOG_INFO, "User locked: %s", name);
}

}  // namespace

void pam_close_mail_session() {
  child_signal_guard guard;
  // Undoes pam_open_mail_session in reverse: session first, then credentials, even if closing
  // failed. Needs the handle that call left open.
  const int result = lib.pam_close_session(handle, 0);
  if (result != PAM_SUCCESS)
    syslog(LOG_MAIL | LOG_INFO, "PAM session close failed: %s", lib.pam_strerror(handle, result));
  (void)lib.pam_setcred(handle, PAM_DELETE_CRED);
  end_handle(result);
}

pam_check_result pam_check_login(const char* name, const char* password, const char* rhost) {
  child_signal_guard guard;
  // Ends a login left from an earlier check, whose handle pam_start would otherwise overwrite.
  end_handle(PAM_SUCCESS);
  if (!load_pam()) return PAM_CHECK_WRONG;
  // Keeps the caller's pointers, not copies: name must stay valid until pam_open_mail_session,
  // which may log it.
  answers = conv_answers{name, password};
  static pam_conv conv{converse, &answers};
  int r = lib.pam_start(pam_service, name, &conv, &handle);
  if (r != PAM_SUCCESS) {
    syslog(LOG_MAIL | LOG_INFO, "PAM service %s cannot start: %s", pam_service, lib.pam_strerror(handle, r));
    end_handle(r);
    return PAM_CHECK_WRONG;
  }
  // The first item that fails stops the chain, and its code in r skips pam_authenticate and ends
  // as PAM_CHECK_WRONG.
  if ((r = lib.pam_set_item(handle, PAM_RHOST, rhost)) == PAM_SUCCESS &&
      (r = lib.pam_set_item(handle, PAM_TTY, PAM_TTY_NAME)) == PAM_SUCCESS)
    r = lib.pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(no_delay));
  if (r == PAM_SUCCESS) r = lib.pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  answers.password = nullptr;
  if (r != PAM_SUCCESS) {
    if (r == PAM_AUTH_ERR) note_locked(name);
    end_handle(r);
    return PAM_CHECK_WRONG;
  }
  r = lib.pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  // The handle stays open on this return alone, for the session; each refusal ends it, which is
  // what pam_login_pending relies on.
  if (r == PAM_SUCCESS) return PAM_CHECK_OK;
  if (r == PAM_ACCT_EXPIRED)
    syslog(LOG_MAIL | LOG_INFO, "Account expired: %s from %s", name, rhost);
  else if (r == PAM_NEW_AUTHTOK_REQD)
    syslog(LOG_MAIL | LOG_INFO, "Password change required: %s from %s", name, rhost);
  else
    syslog(LOG_MAIL | LOG_INFO, "Account refused (%s): %s from %s", lib.pam_strerror(handle, r), name, rhost);
  end_handle(r);
  return PAM_CHECK_ACCOUNT;
}

bool pam_login_pending() { return handle != nullptr; }

void pam_forget_login() { end_handle(PAM_SUCCESS); }

bool pam_open_mail_session() {
  child_signal_guard guard;
  int r = lib.pam_setcred(handle, PAM_ESTABLISH_CRED);
  if (r == PAM_SUCCESS) {
    r = lib.pam_open_session(handle, 0);
    // Credentials were set before the session, so a failed opening must take them back.
    if (r != PAM_SUCCESS) (void)lib.pam_setcred(handle, PAM_DELETE_CRED);
  }
  if (r != PAM_SUCCESS) {
    syslog(LOG_MAIL | LOG_INFO, "PAM session for %s failed: %s", answers.name, lib.pam_strerror(handle, r));
    end_handle(r);
    return false;
  }
  return true;
}

void pam_leave_session() {
  // Without a PAM login there is no handle, and lib may not have been loaded.
  if (handle == nullptr) return;
  // PAM_DATA_SILENT frees this copy without closing anything.
  lib.pam_end(handle, PAM_SUCCESS | PAM_DATA_SILENT);
  handle = nullptr;
}
