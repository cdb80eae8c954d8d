// Login: USER, PASS and APOP, the password and secrets-file checks and the
// switch to the user's identity.
#include "client_io.hpp"
#include "dot_lock_keeper.hpp"
#include "mailbox.hpp"
#include "md5.hpp"
#include "session.hpp"
#include "tls.hpp"
#include "login.hpp"
#include "messages.hpp"
#include "pam_login.hpp"
#include "signals.hpp"
#include "startup.hpp"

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
constexpr unsigned REFUSAL_DELAY = 5;

struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};

void fold(char* name) {
  for (; *name; ++name) *name = static_cast<char>(std::tolower(static_cast<unsigned char>(*name)));
}

void set_user(const char* name, std::size_t length) {
  if (length > sess.cli_user.size() - 1) length = sess.cli_user.size() - 1;
  std::memcpy(sess.cli_user.data(), name, length);
  sess.cli_user[length] = '\0';
}

// The whole identity, supplementary groups first: setuid alone would leave the
// session in root's groups.
[[nodiscard]] int become(const char* name, uid_t uid, gid_t gid, bool pam_session = false) {
  // Only root can clear what another user left in place of the work directory.
  mbox_claim(name, uid, gid);
  if (initgroups(name, gid) != 0) return -1;
  // After initgroups, so that the groups PAM's credentials add stay.
  if (pam_session && pam_open_mail_session() != 0) return -1;
  // A failure leaves the locks to liblockfile's helper.
  char spool[MBOX_PATH_MAX + 1];
  std::snprintf(spool, sizeof spool, "%s%s", SPOOL_DIR, name);
  (void)dot_lock_keeper_start(spool, uid);
  if (setgid(gid) != 0) return -1;
  if (setuid(uid) != 0) return -1;
  return 0;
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

// After an accepted PASS or APOP: the mailbox decides the next state.
[[nodiscard]] int logged_in() {
  if (const char* tls = tls_summary())
    syslog(LOG_MAIL | LOG_INFO, "Servicing %s @ %s (%s)", sess.cli_user.data(), sess.cli_addr.data(), tls);
  else
    syslog(LOG_MAIL | LOG_INFO, "Servicing %s @ %s", sess.cli_user.data(), sess.cli_addr.data());
  svr_reply(0, "%s%s", SPOOL_DIR, sess.cli_user.data());
  return mbox_open(sess.svr_buf.data());
}

}  // namespace

int check_password(char* name, const char* password) {
  fold(name);
  const passwd* pw = getpwnam(name);
  if (!pw) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::string stored = pw->pw_passwd ? pw->pw_passwd : "";
  if (pam_service == nullptr && (stored.starts_with('!') || stored == "*NONE*")) {
    syslog(LOG_MAIL | LOG_INFO, "User locked: %s", name);
    return -1;
  }
  if (pw->pw_shell && std::strncmp(pw->pw_shell, SUSPENDED_SHELL, std::strlen(SUSPENDED_SHELL)) == 0)
    return -2;
  if (pam_service != nullptr) {
    const pam_check_result r = pam_check_login(name, password, sess.cli_addr.data());
    return r == PAM_CHECK_OK ? become(name, uid, gid, true) : r;
  }
  if (stored == "x" || stored == "*") {
    const spwd* sp = getspnam(name);
    if (!sp) {
      syslog(LOG_MAIL | LOG_INFO, "No shadow entry for user %s", name);
      return -1;
    }
    stored = sp->sp_pwdp ? sp->sp_pwdp : "";
  }
  const char* hashed = crypt(password, stored.c_str());
  if (!hashed || stored != hashed) return -1;
  return become(name, uid, gid);
}

int check_apop(char* name, const char* digest) {
  fold(name);
  const passwd* pw = getpwnam(name);
  if (!pw) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  std::string challenge = sess.svr_stamp.data();
  std::string secret;
  if (!apop_secret(name, secret)) return -1;
  challenge += secret;
  char expected[33];
  digest_hex(challenge.data(), challenge.size(), expected);
  if (std::strcmp(digest, expected) != 0) return -1;
  return become(name, uid, gid);
}

int cmd_user_state(int state, char* line) {
  if (std::strncmp(line, "quit", 4) == 0) return cmd_quit();
  if (std::strncmp(line, "user", 4) == 0) {
    set_login_name(skip_space(line + 4));
    return svr_reply(ST_PASS, "+OK please send PASS command\r\n");
  }
  if (std::strncmp(line, "apop", 4) == 0) {
    char* arg = skip_space(line + 4);
    char* name_end = arg;
    while (*name_end && !std::isspace(static_cast<unsigned char>(*name_end))) ++name_end;
    set_user(arg, static_cast<std::size_t>(name_end - arg));
    const char* digest = skip_space(name_end);
    if (check_apop(sess.cli_user.data(), digest) != 0) {
      syslog(LOG_MAIL | LOG_INFO, "Invalid user or password for \"%s\" from %s", sess.cli_user.data(),
             sess.cli_addr.data());
      // The same brake as a refused PASS, or digests could be guessed at speed.
      refusal_delay();
      return svr_reply(ST_USER, "-ERR invalid usercode or hashcode, please try again\r\n");
    }
    return logged_in();
  }
  return svr_reply(state, "%s  USER, APOP, QUIT\r\n", INVALID_COMMAND);
}

int cmd_pass_state(int state, char* line) {
  if (std::strncmp(line, "quit", 4) == 0) return cmd_quit();
  if (std::strncmp(line, "pass", 4) != 0) {
    return svr_reply(state, "%s  PASS,  QUIT\r\n", INVALID_COMMAND);
  }
  return password_login(skip_space(line + 4), "");
}

void set_login_name(const char* arg) { set_user(arg, std::strcspn(arg, "@")); }

int password_login(const char* password, const char* code) {
  switch (password ? check_password(sess.cli_user.data(), password) : -1) {
    case 0:
      break;
    case -2:
      syslog(LOG_MAIL | LOG_INFO, "Suspended user access attempt: %s from %s", sess.cli_user.data(),
             sess.cli_addr.data());
      refusal_delay();
      return svr_reply(ST_USER, "-ERR %saccount is SUSPENDED. Call for assistance.\r\n", code);
    case PAM_CHECK_ACCOUNT:  // logged with its reason
      refusal_delay();
      return svr_reply(ST_USER, "-ERR %sinvalid usercode or password, please try again\r\n", code);
    default:
      syslog(LOG_MAIL | LOG_INFO, "Invalid user or password for \"%s\" from %s", sess.cli_user.data(),
             sess.cli_addr.data());
      refusal_delay();
      return svr_reply(ST_USER, "-ERR %sinvalid usercode or password, please try again\r\n", code);
  }
  errno = 0;
  if (nice(nice_incr) < 0) syslog(LOG_MAIL | LOG_INFO, "Nice command failed - %d", errno);
  return logged_in();
}
