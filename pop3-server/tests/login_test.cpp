// SPDX-License-Identifier: BSD-2-Clause
// USER, PASS and APOP end to end against real password, shadow and secrets
// files: every acceptance and refusal, its reply, its log lines, its delay,
// and the identity the session runs with afterwards.
#include <crypt.h>
#include <sstream>
#include <syslog.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace std::chrono_literals;

namespace {

// An unknown name, a wrong password and a locked account all get this same text, so the reply does
// not tell a client which names exist. The log lines are what tell a lock from a mismatch.
const std::string BAD_PASSWORD = "-ERR invalid usercode or password, please try again\r\n";
const std::string BAD_DIGEST = "-ERR invalid usercode or hashcode, please try again\r\n";
const std::string SUSPENDED = "-ERR account is SUSPENDED. Call for assistance.\r\n";

// The count is 0 because these tests put no mail in the spool.
std::string ready(const std::string& name) {
  return "+OK 0 messages ready for " + name + " in /var/spool/mail/" + name + "\r\n";
}

// The id serves as both user and group id. Without a shadow_field the account has no shadow entry,
// which the "noshadow" case depends on.
void add_user(const std::string& name, uid_t id, const std::string& passwd_field,
              std::optional<std::string> shadow_field, const std::string& shell = "/bin/sh") {
  add_account({.name = name, .uid = id, .gid = id, .passwd_field = passwd_field,
               .shadow_field = std::move(shadow_field), .home = "", .shell = shell});
}

// alice (2001) in her own group and in "team" (2100); password "secret".
void add_alice() {
  add_group("alice", 2001);
  add_group("team", 2100, "alice");
  add_user("alice", 2001, "x", make_hash("secret"));
}

// The server and the time stamp of its greeting.
struct Client {
  Launched server;
  std::string stamp;
};

// The sleep divisor of 1000 keeps refusals quick, so most tests look for the requested sleep in
// the shim's log instead of timing it. A divisor of 1 gives the real delay.
Client connect(const std::vector<std::string>& args = {}, int sleep_div = 1000) {
  Client c{start_server(args, 1, sleep_div), ""};
  const std::string greeting = c.server.read_line();
  const auto at = greeting.find("ready at ");
  EXPECT_NE(at, std::string::npos) << greeting;
  const auto end = greeting.find('>', at);
  // "ready at " is 9 characters long, and the stamp runs from there through the closing '>', which
  // is part of what APOP digests. If either mark is missing the stamp stays empty.
  if (at != std::string::npos && end != std::string::npos) c.stamp = greeting.substr(at + 9, end + 1 - (at + 9));
  return c;
}

// Returns the text after the name, its colon and the tab that follows, hence size plus 2:
// "Uid:\t0\t0\t0\t0" yields "0\t0\t0\t0". A field that is not there yields an empty string.
std::string proc_field(pid_t pid, const std::string& field) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 2);
  return "";
}

int nice_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the command name in parentheses, which may itself hold spaces or a ')'.
  // Starting two characters past the last ')' lands on field 3, whatever the name is.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) rest >> field;  // field 19 is the nice value
  return std::stoi(field);
}

}  // namespace

TEST(Login, PasswordOfEveryHashKindIsAccepted) {
  SANDBOX_REQUIRED();
  struct Case { std::string name; std::string passwd; std::optional<std::string> shadow; };
  // A traditional DES hash is the two salt characters and eleven more. The length check stops the
  // test early if the C library did not produce one, as the two DES cases would then mean nothing.
  const std::string des = crypt("secret", "ab");
  ASSERT_EQ(des.size(), 13u);
  // Both "x" and "*" in the password field send the server to the shadow entry. The two plain
  // accounts have their hash in the password file itself and no shadow entry at all.
  const std::vector<Case> cases = {
      {"yes", "x", make_hash("secret", "$y$")},
      {"sha", "x", make_hash("secret", "$6$")},
      {"des", "x", des},
      {"star", "*", make_hash("secret", "$6$")},
      {"plain", make_hash("secret", "$y$"), std::nullopt},
      {"plaindes", des, std::nullopt},
  };
  uid_t uid = 3000;
  for (const auto& c : cases) {
    add_user(c.name, ++uid, c.passwd, c.shadow);
    // Set up before the server starts, so that no log line of this session can come too early to
    // be caught.
    SyslogCatcher syslog;
    Client client = connect();
    EXPECT_EQ(command(client.server, "USER " + c.name), "+OK please send PASS command\r\n");
    EXPECT_EQ(command(client.server, "PASS secret"), ready(c.name)) << c.name;
    const auto line = syslog.wait_for("Servicing " + c.name + " @ 127.0.0.1");
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->priority, LOG_MAIL | LOG_INFO);
    EXPECT_EQ(command(client.server, "QUIT").substr(0, 4), "+OK ");
    EXPECT_EQ(exit_code(client.server.wait()), 0);
  }
}

TEST(Login, EveryRefusalHasItsReplyLogLinesAndDelay) {
  SANDBOX_REQUIRED();
  add_alice();
  const std::string hash = make_hash("secret");
  // The right hash follows the '!', and the case below sends the right password, so it is the lock
  // alone that refuses.
  add_user("lockd", 2002, "!" + hash, std::nullopt);
  add_user("nonee", 2003, "*NONE*", std::nullopt);
  // Locked and suspended at once: the lock wins, and the client gets the ordinary refusal instead
  // of the suspension notice.
  add_user("lockedsusp", 2004, "!" + hash, std::nullopt, "/bin/acct_susp");
  add_user("susp", 2005, "x", hash, "/bin/acct_susp");
  // A shell that only begins with /bin/acct_susp counts as suspended too.
  add_user("susp2", 2006, hash, std::nullopt, "/bin/acct_suspended/sh");
  add_user("noshadow", 2007, "x", std::nullopt);

  struct Case { std::string user, password, reply; std::vector<std::string> logged; };
  const auto invalid = [](const std::string& name) {
    return "Invalid user or password for \"" + name + "\" from 127.0.0.1";
  };
  // "susp" sends a wrong password and "Susp2" the right one, yet both get the suspension reply, so
  // that reply says nothing about the password. "secret x" is refused because the password is the
  // whole rest of the line, not its first word. Names are logged folded to lower case, as "Susp2"
  // shows.
  const std::vector<Case> cases = {
      {"nosuch", "secret", BAD_PASSWORD, {invalid("nosuch")}},
      {"alice", "Secret", BAD_PASSWORD, {invalid("alice")}},
      {"alice", "secret x", BAD_PASSWORD, {invalid("alice")}},
      {"lockd", "secret", BAD_PASSWORD, {"User locked: lockd", invalid("lockd")}},
      {"nonee", "secret", BAD_PASSWORD, {"User locked: nonee", invalid("nonee")}},
      {"lockedsusp", "secret", BAD_PASSWORD, {"User locked: lockedsusp", invalid("lockedsusp")}},
      {"susp", "wrong", SUSPENDED, {"Suspended user access attempt: susp from 127.0.0.1"}},
      {"Susp2", "secret", SUSPENDED, {"Suspended user access attempt: susp2 from 127.0.0.1"}},
      {"noshadow", "secret", BAD_PASSWORD, {"No shadow entry for user noshadow", invalid("noshadow")}},
      {"", "secret", BAD_PASSWORD, {invalid("")}},
  };
  for (const auto& c : cases) {
    SyslogCatcher syslog;
    Client client = connect();
    command(client.server, "USER " + c.user);
    EXPECT_EQ(command(client.server, "PASS " + c.password), c.reply) << c.user;
    // Back to the start: USER or APOP again.
    EXPECT_EQ(command(client.server, "PASS secret"), INVALID_USER) << c.user;
    command(client.server, "QUIT");
    EXPECT_EQ(exit_code(client.server.wait()), 0);
    for (const auto& line : c.logged) EXPECT_TRUE(syslog.wait_for(line, 2s)) << line;
    // After the expected lines have arrived, a little longer is allowed for stray ones, so that
    // the count below also fails on a line too many.
    syslog.collect(50ms);
    EXPECT_EQ(syslog.lines().size(), c.logged.size()) << c.user;
    EXPECT_FALSE(syslog.contains("Servicing"));
    EXPECT_EQ(read_file(SHIM_LOG).find("sleep 5\n") != std::string::npos, true) << c.user;
  }
}

TEST(Login, RefusedPasswordIsAnsweredAfterFiveSeconds) {
  SANDBOX_REQUIRED();
  add_alice();
  Client client = connect({}, 1);
  command(client.server, "USER alice");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(command(client.server, "PASS wrong"), BAD_PASSWORD);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound is the delay itself. The upper one leaves 3 seconds for a slow machine but
  // would still catch a delay served twice, which takes 10.
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 8s);
}

TEST(Login, UserNameIsFoldedAndEndsAtTheAtSign) {
  SANDBOX_REQUIRED();
  add_alice();
  struct Case { std::vector<std::string> lines; std::string name; };
  // The third case has no blank between the command and the name. The last one is refused under a
  // longer name first, so anything left over from "alicelonger" would spoil the login as alice
  // that follows on the same connection.
  const std::vector<Case> cases = {
      {{"USER ALICE", "PASS secret"}, "alice"},
      {{"USER alice@mail.example.org", "PASS secret"}, "alice"},
      {{"USERAlice@host", "PASS secret"}, "alice"},
      {{"USER alicelonger@host", "PASS secret", "USER alice@h", "PASS secret"}, "alice"},
  };
  for (const auto& c : cases) {
    SyslogCatcher syslog;
    Client client = connect();
    std::string reply;
    // Only the reply to the last line is kept; the refusal in the middle of the last case goes
    // unchecked here.
    for (const auto& line : c.lines) reply = command(client.server, line);
    EXPECT_EQ(reply, ready(c.name)) << c.lines[0];
    EXPECT_TRUE(syslog.wait_for("Servicing alice @ 127.0.0.1")) << c.lines[0];
    command(client.server, "QUIT");
  }
}

TEST(Login, ApopChecksTheDigestOfStampAndSecret) {
  SANDBOX_REQUIRED();
  add_alice();
  for (auto [name, id] : {std::pair{"carol", 2010}, {"dave", 2011}}) add_user(name, id, "x", make_hash("pw"));
  // alice has two lines, and only the first counts. carol's secret ends in a carriage return, and
  // dave's has a colon inside and a space at each end, all of which belong to the secret. ghost
  // has a secret but no account, so even a correct digest is refused.
  write_file("/etc/apop",
             "bob:other\nalice:tanstaafl\nalice:second\nghost:boo\ncarol:with cr\r\ndave: spaced:colon \n"
             "alicex:nope\n",
             0600);

  // The digest is made from the secret given here, not from the file, so a case can present one
  // the server should not accept.
  struct Case { std::string name; std::string secret; std::string form; bool accepted; };
  // form: %n name, %d lower-case digest; "U" in front sends the digest in upper case.
  const std::vector<Case> cases = {
      {"alice", "tanstaafl", "APOP alice %d", true},
      {"ALICE", "tanstaafl", "APOP ALICE   %d", true},
      {"carol", "with cr\r", "apop carol %d", true},
      {"dave", " spaced:colon ", "APOP dave %d", true},
      {"alice", "tanstaafl", "UAPOP alice %d", false},
      {"alice", "second", "APOP alice %d", false},
      {"alice", "tanstaafl", "APOP alice %d extra", false},
      {"carol", "with cr", "APOP carol %d", false},
      {"ghost", "boo", "APOP ghost %d", false},
      {"nosuch", "x", "APOP nosuch %d", false},
      {"", "", "APOP", false},
  };
  for (const auto& c : cases) {
    SyslogCatcher syslog;
    Client client = connect({"-n", "5"});
    // The stamp comes from this connection's greeting, so the digest can only be worked out once
    // connected.
    std::string digest = md5_hex(client.stamp + c.secret);
    std::string line = c.form;
    // The marker is removed before sending, so the server sees a plain APOP whose digest differs
    // only in case, and must refuse it.
    if (line[0] == 'U') {
      line.erase(0, 1);
      for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    if (const auto at = line.find("%d"); at != std::string::npos) line.replace(at, 2, digest);
    std::string folded = c.name;
    for (auto& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const int nice_before = nice_of(client.server.pid);
    if (c.accepted) {
      EXPECT_EQ(command(client.server, line), ready(folded)) << line;
      EXPECT_TRUE(syslog.wait_for("Servicing " + folded + " @ 127.0.0.1"));
      EXPECT_EQ(command(client.server, "NOOP"), "+OK\r\n");
      EXPECT_EQ(nice_of(client.server.pid), nice_before) << "APOP must not renice";
    } else {
      EXPECT_EQ(command(client.server, line), BAD_DIGEST) << line;
      EXPECT_TRUE(syslog.wait_for("Invalid user or password for \"" + folded + "\" from 127.0.0.1")) << line;
      // NOOP tells the two states apart: it answers +OK inside a session, but here the server is
      // still waiting for a login.
      EXPECT_EQ(command(client.server, "NOOP"), INVALID_USER);
      EXPECT_NE(read_file(SHIM_LOG).find("sleep 5\n"), std::string::npos) << "APOP refusals are delayed like PASS";
    }
    command(client.server, "QUIT");
    EXPECT_EQ(exit_code(client.server.wait()), 0);
  }
}

TEST(Login, ApopRefusedThenAcceptedAndWithoutSecretsFile) {
  SANDBOX_REQUIRED();
  add_alice();
  {
    Client client = connect();
    // Without /etc/apop the client gets the same reply as for a wrong digest.
    EXPECT_EQ(command(client.server, "APOP alice " + md5_hex(client.stamp + "tanstaafl")), BAD_DIGEST);
  }
  write_file("/etc/apop", "alice:tanstaafl\n", 0600);
  Client client = connect();
  // Both attempts use one connection and one stamp: a refusal neither closes the session nor
  // changes the stamp.
  EXPECT_EQ(command(client.server, "APOP alice " + md5_hex(client.stamp + "wrong")), BAD_DIGEST);
  EXPECT_EQ(command(client.server, "APOP alice " + md5_hex(client.stamp + "tanstaafl")), ready("alice"));
}

TEST(Login, SessionRunsWithTheUsersWholeIdentity) {
  SANDBOX_REQUIRED();
  add_alice();
  write_file("/etc/apop", "alice:tanstaafl\n", 0600);
  for (bool apop : {false, true}) {
    Client client = connect({"-n", "5"});
    const pid_t pid = client.server.pid;
    // The server is root until the login, so the ids seen afterwards are the login's doing.
    EXPECT_EQ(proc_field(pid, "Uid"), "0\t0\t0\t0");
    const int nice_before = nice_of(pid);
    if (apop) {
      EXPECT_EQ(command(client.server, "APOP alice " + md5_hex(client.stamp + "tanstaafl")), ready("alice"));
    } else {
      command(client.server, "USER alice");
      EXPECT_EQ(command(client.server, "PASS secret"), ready("alice"));
    }
    // The columns are the real, effective, saved and file system ids. All four must change, since
    // a saved id of 0 would let the process become root again.
    EXPECT_EQ(proc_field(pid, "Uid"), "2001\t2001\t2001\t2001");
    EXPECT_EQ(proc_field(pid, "Gid"), "2001\t2001\t2001\t2001");
    std::istringstream groups(proc_field(pid, "Groups"));
    std::vector<std::string> list;
    for (std::string g; groups >> g;) list.push_back(g);
    // The kernel's order of the groups is not part of the check, so the list is sorted first. It
    // must be exactly alice's own group and "team", with none of root's left over.
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<std::string>{"2001", "2100"})) << proc_field(pid, "Groups");
    // Measured against the value before the login, as the tests may themselves run reniced. Only
    // PASS applies the -n 5; a start above 14 would hit the limit of 19 and fail here.
    EXPECT_EQ(nice_of(pid), apop ? nice_before : nice_before + 5) << (apop ? "APOP" : "PASS");
    command(client.server, "QUIT");
    EXPECT_EQ(exit_code(client.server.wait()), 0);
  }
}
