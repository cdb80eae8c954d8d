// SPDX-License-Identifier: BSD-2-Clause
// Login: USER, PASS and APOP, the password and secrets-file checks and the
// switch to the user's identity.
#include "client_io.hpp"
#include "dot_lock_keeper.hpp"
#include "limits.hpp"
#include "mailbox.hpp"
#include "md5.hpp"
#include "session.hpp"
#include "tls.hpp"
#include "login.hpp"
#include "messages.hpp"
#include "pam_login.hpp"
#include "signals.hpp"
#include "startup.hpp"
#include "monitor_wire.hpp"
#include "privsep.hpp"

#include <cctype>
#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <shadow.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char* APOP_FILE = "/etc/apop";
constexpr const char* SUSPENDED_SHELL = "/bin/acct_susp";

// Lets unique_ptr close the file on every return path; it is not called for a null pointer, so a
// failed fopen needs no care.
struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The cast to unsigned char matters: tolower is undefined for the negative values that bytes above
// 127 have where char is signed.
void fold(char* name) {
  for (; *name; ++name) *name = static_cast<char>(std::tolower(static_cast<unsigned char>(*name)));
}

// Takes a length because the name may be a piece of a longer line with no NUL after it. A name too
// long for cli_user is cut, leaving room for the NUL.
void set_user(const char* name, std::size_t length) {
  if (length > sess.cli_user.size() - 1) length = sess.cli_user.size() - 1;
  std::memcpy(sess.cli_user.data(), name, length);
  sess.cli_user[length] = '\0';
}

// The whole identity, supplementary groups first: setuid alone would leave the
// session in root's groups.
[[nodiscard]] login_result become(const char* name, uid_t uid, gid_t gid) {
  return prepare_identity(name, uid, gid) && take_identity(name, uid, gid) ? login_result::accepted
                                                                           : login_result::refused;
}

// The secret of `name` in the secrets file, or false when there is none.
[[nodiscard]] bool apop_secret(const char* name, std::string& secret) {
  std::unique_ptr<FILE, file_closer> file(std::fopen(APOP_FILE, "r"));
  if (!file) return false;
  const std::size_t name_length = std::strlen(name);
  char line[1024];
  while (get_line(line, sizeof line, file.get())) {
    const char* colon = std::strchr(line, ':');
    if (!colon || static_cast<std::size_t>(colon - line) != name_length ||
        std::memcmp(line, name, name_length) != 0)
      continue;
    const char* end = std::strchr(colon + 1, '\n');
    secret.assign(colon + 1, end ? end : colon + 1 + std::strlen(colon + 1));
    return true;
  }
  return false;
}

// The brake on refused logins; a signal caught meanwhile ends the session
// at its end, as it would have during it.
void refusal_delay() {
  sleep(REFUSAL_DELAY);
  act_on_signal();
}

[[nodiscard]] int logged_in() { return logged_in_with(tls_summary()); }

// The pre-login process's half of a login: the monitor checks, logs and
// delays; an accepted login leaves this process for the monitor's session.
[[nodiscard]] login_result verdict_of(request_kind kind, std::uint8_t flags, const char* secret) {
  switch (prelogin_ask(kind, flags, sess.cli_user.data(), secret)) {
    case VERDICT_ACCEPTED: prelogin_handover();
    case VERDICT_SUSPENDED: return login_result::suspended;
    default: return login_result::refused;
  }
}

// The account of name, folded to lower case in place, with its ids; null
// when there is none.
[[nodiscard]] const passwd* account(char* name, uid_t& uid, gid_t& gid) {
  fold(name);
  const passwd* pw = getpwnam(name);
  if (pw) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  return pw;
}

[[nodiscard]] login_result of_pam(pam_check_result result) {
  switch (result) {
    case PAM_CHECK_OK: return login_result::accepted;
    case PAM_CHECK_ACCOUNT: return login_result::pam_account_refused;
    default: return login_result::refused;
  }
}

}  // namespace

bool prepare_identity(const char* name, uid_t uid, gid_t gid) {
  // Only root can clear what another user left in place of the work directory.
  mbox_claim(name, uid, gid);
  if (initgroups(name, gid) != 0) {
    pam_forget_login();
    return false;
  }
  if (!pam_login_pending()) return true;
  // After initgroups, so that the groups PAM's credentials add stay.
  if (!pam_open_mail_session()) return false;
  privsep_after_session(pam_close_mail_session);
  return true;
}

bool take_identity(const char* name, uid_t uid, gid_t gid) {
  // The PAM session is the after-session keeper's to close by now.
  pam_leave_session();
  // A failure leaves the locks to liblockfile's helper.
  char spool[MBOX_PATH_MAX + 1];
  std::snprintf(spool, sizeof spool, "%s%s", SPOOL_DIR, name);
  (void)dot_lock_keeper_start(spool, uid);
  if (setgid(gid) != 0 || setuid(uid) != 0) return false;
  // The switch must be for good: root may not be had back.
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return false;
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) return false;
  if (getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid) return false;
  return true;
}

void log_refusal(login_result result, const char* name) {
  if (result == login_result::pam_account_refused) return;  // logged with its reason
  if (result == login_result::suspended)
    syslog(LOG_MAIL | LOG_INFO, "Suspended user access attempt: %s from %s", name, sess.cli_addr.data());
  else
    syslog(LOG_MAIL | LOG_INFO, "Invalid user or password for \"%s\" from %s", name, sess.cli_addr.data());
}

int logged_in_with(const char* tls) {
  if (tls && *tls)
    syslog(LOG_MAIL | LOG_INFO, "Servicing %s @ %s (%s)", sess.cli_user.data(), sess.cli_addr.data(), tls);
  else
    syslog(LOG_MAIL | LOG_INFO, "Servicing %s @ %s", sess.cli_user.data(), sess.cli_addr.data());
  svr_reply(0, "%s%s", SPOOL_DIR, sess.cli_user.data());
  return mbox_open(sess.svr_buf.data());
}

login_result check_password(char* name, const char* password) {
  uid_t uid;
  gid_t gid;
  const login_result result = verify_password(name, password, uid, gid);
  return result != login_result::accepted ? result : become(name, uid, gid);
}

login_result check_apop(char* name, const char* digest) {
  uid_t uid;
  gid_t gid;
  const login_result result = verify_apop(name, digest, uid, gid);
  return result != login_result::accepted ? result : become(name, uid, gid);
}

login_result verify_password(char* name, const char* password, uid_t& uid, gid_t& gid) {
  const passwd* pw = account(name, uid, gid);
  if (!pw) return login_result::refused;
  std::string stored = pw->pw_passwd ? pw->pw_passwd : "";
  if (pam_service == nullptr && (stored.starts_with('!') || stored == "*NONE*")) {
    syslog(LOG_MAIL | LOG_INFO, "User locked: %s", name);
    return login_result::refused;
  }
  if (pw->pw_shell && std::strncmp(pw->pw_shell, SUSPENDED_SHELL, std::strlen(SUSPENDED_SHELL)) == 0)
    return login_result::suspended;
  if (pam_service != nullptr) return of_pam(pam_check_login(name, password, sess.cli_addr.data()));
  if (stored == "x" || stored == "*") {
    const spwd* sp = getspnam(name);
    if (!sp) {
      syslog(LOG_MAIL | LOG_INFO, "No shadow entry for user %s", name);
      return login_result::refused;
    }
    stored = sp->sp_pwdp ? sp->sp_pwdp : "";
  }
  const char* hashed = crypt(password, stored.c_str());
  return hashed && stored == hashed ? login_result::accepted : login_result::refused;
}

login_result verify_apop(char* name, const char* digest, uid_t& uid, gid_t& gid) {
  if (!account(name, uid, gid)) return login_result::refused;
  std::string challenge = sess.svr_stamp.data();
  std::string secret;
  if (!apop_secret(name, secret)) return login_result::refused;
  challenge += secret;
  char expected[33];
  digest_hex(challenge.data(), challenge.size(), expected);
  return std::strcmp(digest, expected) == 0 ? login_result::accepted : login_result::refused;
}

int cmd_user_state(int state, char* line) {
  if (is_command(line, "quit")) return cmd_quit();
  if (is_command(line, "user")) {
    set_login_name(skip_space(line + 4));
    return svr_reply(ST_PASS, "+OK please send PASS command\r\n");
  }
  if (is_command(line, "apop")) {
    char* arg = skip_space(line + 4);
    char* name_end = arg;
    while (*name_end && !std::isspace(static_cast<unsigned char>(*name_end))) ++name_end;
    set_user(arg, static_cast<std::size_t>(name_end - arg));
    const char* digest = skip_space(name_end);
    if (prelogin_active()) {
      if (verdict_of(REQ_APOP, 0, digest) != login_result::accepted)
        return svr_reply(ST_USER, "-ERR invalid usercode or hashcode, please try again\r\n");
    } else if (check_apop(sess.cli_user.data(), digest) != login_result::accepted) {
      log_refusal(login_result::refused, sess.cli_user.data());
      // The same brake as a refused PASS, or digests could be guessed at speed.
      refusal_delay();
      return svr_reply(ST_USER, "-ERR invalid usercode or hashcode, please try again\r\n");
    }
    return logged_in();
  }
  return svr_reply(state, "%s  USER, APOP, QUIT\r\n", INVALID_COMMAND);
}

int cmd_pass_state(int state, char* line) {
  if (is_command(line, "quit")) return cmd_quit();
  if (!is_command(line, "pass")) {
    return svr_reply(state, "%s  PASS,  QUIT\r\n", INVALID_COMMAND);
  }
  return password_login(skip_space(line + 4), "");
}

// "bob@host" gives length 3; without an "@" strcspn returns the whole length.
void set_login_name(const char* arg) { set_user(arg, std::strcspn(arg, "@")); }

int password_login(const char* password, const char* code) {
  const login_result result = prelogin_active() ? verdict_of(REQ_PASS, password ? REQ_RENICE : REQ_REFUSE, password)
                             : password          ? check_password(sess.cli_user.data(), password)
                                                 : login_result::refused;
  if (result != login_result::accepted && !prelogin_active()) {
    log_refusal(result, sess.cli_user.data());
    refusal_delay();
  }
  switch (result) {
    case login_result::accepted:
      break;
    case login_result::suspended:
      return svr_reply(ST_USER, "-ERR %saccount is SUSPENDED. Call for assistance.\r\n", code);
    case login_result::refused:
    case login_result::pam_account_refused:
      return svr_reply(ST_USER, "-ERR %sinvalid usercode or password, please try again\r\n", code);
  }
  errno = 0;
  if (nice(nice_incr) < 0) syslog(LOG_MAIL | LOG_INFO, "Nice command failed - %d", errno);
  return logged_in();
}
