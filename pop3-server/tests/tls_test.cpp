// SPDX-License-Identifier: BSD-2-Clause
// TLS, CAPA and AUTH PLAIN (-c, -k, -s, -r): the start-up checks of the
// certificate and key, the commands on a plain connection, the handshake's
// faults, and real clients through openbsd-inetd on 110 (STLS), 995
// (implicit TLS) and 1110 (TLS required).  Certificates are made afresh by
// the openssl tool in every test.
#include <grp.h>
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <csignal>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace std::chrono_literals;

namespace {

// Fixed paths, written anew by make_key_pair in each test's SetUp. CERT is self-signed, so the
// clients below load the same file as their trust anchor, and one file serves both ends.
const std::string CERT = "/tmp/cert.pem";
const std::string KEY = "/tmp/key.pem";
const std::string OTHER_KEY = "/tmp/other-key.pem";
// Neither -s nor -r: the connection starts in the clear, STLS is on offer, and logins are accepted
// even before it.
const std::vector<std::string> TLS_ARGS = {"-c", CERT, "-k", KEY};

const std::string TLS_NEEDED = "-ERR [AUTH] TLS required: send STLS before logging in\r\n";
const std::string REFUSED = "-ERR [AUTH] invalid usercode or password, please try again\r\n";
const std::string MALFORMED = "-ERR malformed AUTH PLAIN response\r\n";
// Must match SPOOL's two messages and alice's spool path; a change to either breaks the tests that
// compare with READY.
const std::string READY = "+OK 2 messages ready for alice in /var/spool/mail/alice\r\n";

// Sizes expected further down come from this text without the "From " lines, with CR LF line ends
// and a 28-octet X-POP3-Rcpt line added. Message 1 is 28 + 14 + 2 + 12 = 56 octets, message 2 is
// 28 + 14 + 2 + 13 + 3 = 60, together 116. The lone dot at the end of message 2 tests
// dot-stuffing, and the stuffed dot is not counted.
const std::string SPOOL =
    "From a@example.org Mon Dec 21 09:00:00 2026\nSubject: one\n\nfirst body\n"
    "From b@example.org Mon Dec 21 09:01:00 2026\nSubject: two\n\nsecond body\n.\n";

std::string b64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes after its output. The 13 bytes of NUL alice NUL secret give 4 * 5 + 1 =
  // 21, and the resize to the returned 20 drops the NUL again. Empty input gives an empty string.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Builds the message authzid NUL authcid NUL password and encodes it. The NULs are appended by
// count, because a string literal holding one would be cut off there.
std::string plain(const std::string& authzid, const std::string& authcid, const std::string& password) {
  std::string message = authzid;
  message.append(1, '\0').append(authcid).append(1, '\0').append(password);
  return b64(message);
}

// The capability lines of a CAPA reply, without its status and end lines.
std::string capa_body(bool top_uidl, bool login, bool stls) {
  std::string body;
  if (top_uidl) body += "TOP\r\nUIDL\r\n";
  if (login) body += "USER\r\nSASL PLAIN\r\n";
  if (stls) body += "STLS\r\n";
  return body + "RESP-CODES\r\nPIPELINING\r\nIMPLEMENTATION pop3-server-1.006d\r\n";
}

// Sends a command and reads its whole multi-line reply.
std::string multi(Launched& s, const std::string& line) {
  // Suits replies that end with a lone dot. After a one-line reply such as -ERR the loop would go
  // on reading until read_line returns an empty string, which also ends it when the connection is
  // over.
  std::string text = command(s, line);
  for (std::string line; !(line = s.read_line()).empty();) {
    text += line;
    if (line == ".\r\n") break;
  }
  return text;
}

void make_key_pair(const std::string& cert, const std::string& key) {
  const auto r = run_command(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>&1");
  ASSERT_EQ(exit_code(r.status), 0) << r.out;
  // The server refuses a key that group or others can read. Setting the mode each time also undoes
  // a chmod left by an earlier case.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
}

// Debian's layout: root's key, readable by the group ssl-cert alone.
void ssl_cert_key(mode_t mode) {
  gid_t gid = 2200;
  if (const group* gr = ::getgrnam("ssl-cert"))
    gid = gr->gr_gid;
  else
    add_group("ssl-cert", gid);
  ASSERT_EQ(::chown(KEY.c_str(), 0, gid), 0);
  ASSERT_EQ(::chmod(KEY.c_str(), mode), 0);
}

// Gives each test two unrelated key pairs and one account, alice, who owns a spool with two
// messages. OTHER_KEY is there to be paired with the wrong certificate.
class Tls : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    make_key_pair(CERT, KEY);
    make_key_pair("/tmp/other-cert.pem", OTHER_KEY);
    add_group("alice", 2001);
    add_account({.name = "alice", .uid = 2001, .gid = 2001, .passwd_field = "x",
                 .shadow_field = make_hash("secret"), .home = "", .shell = "/bin/sh"});
    write_file("/var/spool/mail/alice", SPOOL, 0600);
    ASSERT_EQ(::chown("/var/spool/mail/alice", 2001, 2001), 0);
  }
};

}  // namespace

// Every refusal comes before the greeting, with a log line saying why, and
// the status of a start-up failure.
TEST_F(Tls, CertificateAndKeyAreCheckedBeforeTheGreeting) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> prepare;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"key 0644", TLS_ARGS, [] { ::chmod(KEY.c_str(), 0644); }, "TLS key " + KEY + " is readable by group or others"},
      {"key 0640", TLS_ARGS, [] { ::chmod(KEY.c_str(), 0640); }, "TLS key " + KEY + " is readable by group or others"},
      {"key of a user", TLS_ARGS, [] { (void)!::chown(KEY.c_str(), 2001, 2001); },
       "TLS key " + KEY + " is not owned by root"},
      {"wrong key", {"-c", CERT, "-k", OTHER_KEY}, [] {},
       "TLS key " + OTHER_KEY + " does not match certificate " + CERT},
      {"missing key", {"-c", CERT, "-k", "/tmp/none.pem"}, [] {},
       "TLS key /tmp/none.pem: No such file or directory"},
      {"missing certificate", {"-s", "-c", "/tmp/none.pem", "-k", KEY}, [] {},
       "TLS certificate /tmp/none.pem: No such file or directory"},
      {"no key in the certificate file", {"-c", CERT}, [] { ::chmod(CERT.c_str(), 0600); },
       "TLS key " + CERT + " holds no usable private key"},
      {"not a certificate", {"-c", KEY}, [] {}, "TLS certificate " + KEY + ": "},
      {"key 0660 root:ssl-cert", TLS_ARGS, [] { ssl_cert_key(0660); }, "TLS key " + KEY + " is writable by group or others"},
      {"key 0604 root:ssl-cert", TLS_ARGS, [] { ssl_cert_key(0604); }, "TLS key " + KEY + " is readable by group or others"},
      {"key 0602", TLS_ARGS, [] { ::chmod(KEY.c_str(), 0602); }, "TLS key " + KEY + " is writable by group or others"},
      // Refused at once: opening a FIFO for reading would wait for a writer.
      {"key a FIFO", {"-c", CERT, "-k", "/tmp/key.fifo"}, [] { ::mkfifo("/tmp/key.fifo", 0600); },
       "TLS key /tmp/key.fifo is not a regular file"},
      {"key a directory", {"-c", CERT, "-k", "/tmp/keydir"}, [] { ::mkdir("/tmp/keydir", 0700); },
       "TLS key /tmp/keydir is a directory"},
      {"certificate a FIFO", {"-c", "/tmp/cert.fifo", "-k", KEY}, [] { ::mkfifo("/tmp/cert.fifo", 0644); },
       "TLS certificate /tmp/cert.fifo is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_key_pair(CERT, KEY);
    c.prepare();
    SyslogCatcher syslog;
    Launched s = start_server(c.args);
    const pid_t server = s.pid;
    EXPECT_EQ(s.read_all(), "");
    EXPECT_EQ(exit_code(s.wait()), 1);
    const auto line = syslog.wait_for(c.logged);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->ident, server_path());
    EXPECT_EQ(line->pid, server) << "the log names the process the super-server started";
  }
  // Debian's ssl-cert key is served.
  make_key_pair(CERT, KEY);
  ssl_cert_key(0640);
  {
    Launched s = start_server(TLS_ARGS);
    EXPECT_EQ(s.read_line().rfind("+OK sandbox POP3 Server", 0), 0u);
    EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);
  }
  // Certificate and key in one file, as -c alone expects them.
  make_key_pair(CERT, KEY);
  write_file("/tmp/both.pem", read_file(CERT) + read_file(KEY), 0600);
  Launched s = start_server({"-c", "/tmp/both.pem"});
  EXPECT_EQ(s.read_line().rfind("+OK sandbox POP3 Server", 0), 0u);
  EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);

  for (const char* option : {"-s", "-r"}) {
    Launched refused = start_server({option});
    EXPECT_EQ(refused.read_all(), "Options k, s and r need a certificate (-c).\n  Use '-h' for help.\n");
    EXPECT_EQ(exit_code(refused.wait()), 1);
  }
}

TEST_F(Tls, WithoutACertificateTheNewCommandsAreInvalid) {
  Launched s = start_server();
  s.read_line();
  // Without -c these get the same reply as any unknown command, even the AUTH PLAIN line that
  // carries alice's correct password. The USER and PASS that follow show that the session is still
  // usable, and CAPA then gets the reply of the logged-in state.
  for (const char* line : {"CAPA", "STLS", "AUTH PLAIN", "AUTH PLAIN AGFsaWNlAHNlY3JldA=="})
    EXPECT_EQ(command(s, line), INVALID_USER) << line;
  command(s, "USER alice");
  command(s, "PASS secret");
  EXPECT_EQ(command(s, "CAPA"), INVALID_TRANS);
  EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);
}

// CAPA tells what the state and the policy allow right now.
TEST_F(Tls, CapaIsTruthfulForStateAndPolicy) {
  const std::string head = "+OK Capability list follows\r\n";
  {
    Launched s = start_server(TLS_ARGS);
    s.read_line();
    EXPECT_EQ(multi(s, "CAPA"), head + capa_body(true, true, true) + ".\r\n");
    EXPECT_EQ(command(s, "USER alice"), "+OK please send PASS command\r\n");
    // CAPA between USER and PASS changes nothing: logins are still listed, and the PASS on the
    // next line must still belong to the user named before. The lower-case form checks that case
    // is ignored.
    EXPECT_EQ(multi(s, "capa"), head + capa_body(true, true, true) + ".\r\n");
    EXPECT_EQ(command(s, "PASS secret"), READY);
    // Once logged in, neither logins nor STLS are listed, and the two commands after this one are
    // refused to match.
    EXPECT_EQ(multi(s, "CAPA"), head + capa_body(true, false, false) + ".\r\n");
    EXPECT_EQ(command(s, "STLS"), INVALID_TRANS);
    EXPECT_EQ(command(s, "AUTH PLAIN"), INVALID_TRANS);
    EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);
  }
  {
    // Halted: another session has the mailbox; only NOOP and QUIT remain.
    Launched first = start_server(TLS_ARGS);
    first.read_line();
    command(first, "USER alice");
    ASSERT_EQ(command(first, "PASS secret"), READY);
    Launched s = start_server(TLS_ARGS);
    s.read_line();
    command(s, "USER alice");
    EXPECT_EQ(command(s, "PASS secret"), "-ERR being read already /var/spool/mail/alice\r\n");
    EXPECT_EQ(multi(s, "CAPA"), head + capa_body(false, false, false) + ".\r\n");
    EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);
    EXPECT_EQ(command(first, "QUIT"), SHUTDOWN);
  }
  {
    // TLS required and not yet active: no login is offered, nor accepted.
    Launched s = start_server({"-r", "-c", CERT, "-k", KEY});
    s.read_line();
    // STLS is listed while USER and SASL are missing. The loop and the PASS after it check that
    // the commands left out are refused as well, each with the reply that names STLS as the way
    // on.
    EXPECT_EQ(multi(s, "CAPA"), head + capa_body(true, false, true) + ".\r\n");
    for (const char* line : {"USER alice", "AUTH PLAIN", "auth plain AGFsaWNlAHNlY3JldA=="})
      EXPECT_EQ(command(s, line), TLS_NEEDED) << line;
    EXPECT_EQ(command(s, "PASS secret"), TLS_NEEDED);
    EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);
  }
}

// AUTH PLAIN on a connection in the clear (no -r): the same check, log
// lines and delay as PASS.  The shim shortens the delay and records it.
TEST_F(Tls, AuthPlain) {
  add_account({.name = "longpw", .uid = 2002, .gid = 2002, .passwd_field = "x",
               .shadow_field = make_hash(std::string(170, 'p')), .home = "", .shell = "/bin/sh"});
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // the continuation prompt answered by the next line
    std::string reply;
    bool delayed;
  };
  const std::string long_line = "AUTH PLAIN " + plain("", "longpw", std::string(170, 'p'));
  ASSERT_EQ(long_line.size() + 2, 253u);
  const std::vector<Case> cases = {
      {"initial response", {"AUTH PLAIN " + plain("", "alice", "secret")}, READY, false},
      {"continuation", {"AUTH PLAIN", plain("alice", "alice", "secret")}, READY, false},
      {"mechanism in lower case", {"auth plain " + plain("", "Alice", "secret")}, READY, false},
      {"authorization identity of the same account", {"AUTH PLAIN " + plain("ALICE@example.org", "alice", "secret")},
       READY, false},
      {"253-octet line", {long_line}, "+OK 0 messages ready for longpw in /var/spool/mail/longpw\r\n", false},
      {"other authorization identity", {"AUTH PLAIN " + plain("root", "alice", "secret")}, REFUSED, true},
      {"wrong password", {"AUTH PLAIN", plain("", "alice", "wrong")}, REFUSED, true},
      {"unknown user", {"AUTH PLAIN " + plain("", "nobody-here", "secret")}, REFUSED, true},
      {"cancelled", {"AUTH PLAIN", "*"}, "-ERR authentication cancelled\r\n", false},
      {"bad base64", {"AUTH PLAIN abc"}, MALFORMED, false},
      {"padding in the middle", {"AUTH PLAIN AG==AGFsaWNl"}, MALFORMED, false},
      {"stray bits", {"AUTH PLAIN AGFsaWNlAHNlY3JldB=="}, MALFORMED, false},
      {"one NUL only", {"AUTH PLAIN " + b64("alice" + std::string(1, '\0') + "secret")}, MALFORMED, false},
      {"three NULs", {"AUTH PLAIN " + plain("", "alice", std::string("sec\0ret", 7))}, MALFORMED, false},
      {"empty password", {"AUTH PLAIN", plain("", "alice", "")}, MALFORMED, false},
      {"empty response", {"AUTH PLAIN ="}, MALFORMED, false},
      // 768 octets, one more than three fields of 255 and their NULs.
      {"1024-character response", {"AUTH PLAIN", plain("", "alice", std::string(761, 'p'))}, MALFORMED, false},
      {"no mechanism", {"AUTH"}, "-ERR authentication mechanism required (e.g.  AUTH PLAIN)\r\n", false},
      {"other mechanism", {"AUTH LOGIN"}, "-ERR unsupported authentication mechanism\r\n", false},
      {"mechanism that only begins alike", {"AUTH PLAIX"}, "-ERR unsupported authentication mechanism\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyslogCatcher syslog;
    Launched s = start_server({"-d", "-c", CERT, "-k", KEY}, 1, 1000);
    s.read_line();
    s.send(c.lines[0] + "\r\n");
    if (c.lines.size() > 1) {
      EXPECT_EQ(s.read_line(), "+ \r\n");
      s.send(c.lines[1] + "\r\n");
    }
    EXPECT_EQ(s.read_line(), c.reply);
    const bool accepted = c.reply.rfind("+OK", 0) == 0;
    // A refusal leaves the client in the authorization state.
    EXPECT_EQ(command(s, "STAT"), accepted ? c.reply.substr(0, 5) == "+OK 0" ? "+OK 0 0\r\n" : "+OK 2 116\r\n"
                                           : INVALID_USER);
    EXPECT_EQ(command(s, "QUIT"), SHUTDOWN);
    EXPECT_EQ(exit_code(s.wait()), 0);
    EXPECT_EQ(read_file(SHIM_LOG).find("sleep 5\n") != std::string::npos, c.delayed);
    if (c.delayed) {
      EXPECT_TRUE(syslog.wait_for("Invalid user or password for \""));
    }
    if (accepted) {
      EXPECT_TRUE(syslog.wait_for(" @ 127.0.0.1"));
    }
    // Nothing of the credentials reaches the debug log.
    const std::string log = read_file("/var/log/pop3.log");
    EXPECT_NE(log.find("] CLI: AUTH\n"), std::string::npos) << log;
    for (const auto& line : c.lines)
      if (line.size() > 11) {
        EXPECT_EQ(log.find(line.substr(11)), std::string::npos) << log;
      }
    std::remove("/var/log/pop3.log");
  }
}

// AUTH's continuation line has the command time limit, and the client's
// end of input there ends the session quietly.
TEST_F(Tls, AuthContinuationIsTimedAndMayEnd) {
  {
    // 2000 divides the alarms, so the time limit runs out within the test. The greeting is not
    // read separately, which is why the check below looks for the prompt and the error inside the
    // whole output.
    Launched s = start_server(TLS_ARGS, 2000);
    s.send("AUTH PLAIN\r\n");
    const std::string all = s.read_all(10s);
    EXPECT_NE(all.find("+ \r\n-ERR POP3 Server Abnormal Shutdown: Timeout waiting for command from client\r\n"),
              std::string::npos) << all;
    EXPECT_EQ(exit_code(s.wait()), 54);
  }
  Launched s = start_server(TLS_ARGS);
  s.read_line();
  s.send("AUTH PLAIN\r\n");
  EXPECT_EQ(s.read_line(), "+ \r\n");
  // Closes the sending half alone, so the test can still read and see that no -ERR follows the
  // prompt. The status is 0, against 54 for the time limit.
  s.shutdown_write();
  EXPECT_EQ(s.read_all(), "");
  EXPECT_EQ(exit_code(s.wait()), 0);
}

// Commands sent in one piece are answered in order, none lost: what
// PIPELINING promises.
TEST_F(Tls, PipelinedCommandsAreAnsweredInOrder) {
  Launched s = start_server(TLS_ARGS);
  s.read_line();
  std::string batch = "CAPA\r\nUSER alice\r\nPASS secret\r\n";
  // Even rounds send RETR 1 and odd ones LIST 2, so long and short replies alternate and a lost or
  // swapped command shows up in the comparison. The loop that builds the expected text must use
  // the same parity.
  for (int i = 0; i < 200; ++i) batch += i % 2 ? "LIST 2\r\n" : "RETR 1\r\n";
  batch += "DELE 1\r\nSTAT\r\nQUIT\r\n";
  s.send(batch);
  std::string expected = "+OK Capability list follows\r\n" + capa_body(true, true, true) + ".\r\n" +
                         "+OK please send PASS command\r\n" + READY;
  for (int i = 0; i < 200; ++i)
    expected += i % 2 ? "+OK 2 60\r\n"
                      : "+OK message 1 (56 octets):\r\nX-POP3-Rcpt: alice@sandbox\r\nSubject: one\r\n\r\n"
                        "first body\r\n.\r\n";
  // STAT still counts the message marked by DELE, so it stays at 2 and 116. The removal shows in
  // the spool after QUIT, which then begins at the second message.
  expected += "+OK message 1 marked for deletion\r\n+OK 2 116\r\n" + SHUTDOWN;
  EXPECT_EQ(s.read_all(), expected);
  EXPECT_EQ(read_file("/var/spool/mail/alice"), SPOOL.substr(SPOOL.find("From b")));
}

// A client that never begins the handshake is ended like an idle client; one
// that sends plaintext into the TLS port, or stops half way, is ended with a
// log line.  None gets a byte in the clear.
TEST_F(Tls, BrokenHandshakesEndTheSession) {
  // The start of a ClientHello record, then nothing.
  const std::string hello_start("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);
  // For the STLS cases send holds just the command; what follows it is chosen in the loop from
  // what and close. status 54 marks the cases that run into the time limit, and 0 those where the
  // handshake itself fails.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string send;
    bool close;
    std::string logged;
    int status;
  };
  const std::vector<Case> cases = {
      {"implicit, silent client", {"-s", "-c", CERT, "-k", KEY}, "", false,
       "TLS handshake with 127.0.0.1 not completed", 54},
      {"implicit, plaintext", {"-s", "-c", CERT, "-k", KEY}, "USER alice\r\nPASS secret\r\n", false,
       "TLS handshake failed from 127.0.0.1: ", 0},
      {"implicit, closed half way", {"-s", "-c", CERT, "-k", KEY}, hello_start, true,
       "TLS handshake failed from 127.0.0.1: ", 0},
      {"STLS, silent client", TLS_ARGS, "STLS\r\n", false, "TLS handshake with 127.0.0.1 not completed", 54},
      {"STLS, plaintext", TLS_ARGS, "STLS\r\n", false, "TLS handshake failed from 127.0.0.1: ", 0},
      {"STLS, closed half way", TLS_ARGS, "STLS\r\n", true, "TLS handshake failed from 127.0.0.1: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyslogCatcher syslog;
    const bool stls = c.send == "STLS\r\n";
    // Silent clients need the alarms divided by 2000 to end soon. The others keep the real limit,
    // so that it cannot fire first and hide the failure they test.
    Launched s = start_server(c.args, c.status == 54 ? 2000 : 1);
    if (stls) {
      s.read_line();
      s.send(c.send);
      EXPECT_EQ(s.read_line(), "+OK Begin TLS negotiation\r\n");
      // The case is recognised by its text, so renaming it would turn it into a silent client with
      // the wrong expected status.
      if (c.what == std::string("STLS, plaintext")) s.send("USER alice\r\n");
      if (c.close) s.send(hello_start);
    } else {
      s.send(c.send);
    }
    if (c.close) s.shutdown_write();
    const std::string rest = s.read_all(10s);
    // Searched for rather than compared with an empty string, because TLS may still send an alert
    // record, which is not a reply in the clear.
    EXPECT_EQ(rest.find("+OK"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("-ERR"), std::string::npos) << rest;
    EXPECT_EQ(exit_code(s.wait()), c.status);
    EXPECT_TRUE(syslog.wait_for(c.logged));
    if (c.status == 54) {
      // The last alarm set is the one that ended the session: 600 seconds, which the divisor of
      // 2000 turns into 0.3.
      EXPECT_TRUE(read_file(SHIM_LOG).ends_with("alarm 600\n"));
    }
  }
}

namespace {

// A TLS client on the test's end of a launched server.
struct TlsClient {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  explicit TlsClient(int fd) {
    SSL_CTX_load_verify_locations(ctx, CERT.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
  }
  ~TlsClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // Everything up to the server's end of the connection.
  std::string read_all() {
    std::string text;
    char buf[4096];
    // Stops at a proper TLS close and at an error alike, so callers judge by the text they got.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
};

}  // namespace

// Over TLS the abnormal shutdown still tells the client why, through TLS.
TEST_F(Tls, AbnormalShutdownReplyGoesThroughTls) {
  // sig 0 means that no signal is sent and the session is left to reach its time limit, with
  // alarms divided by 2000.
  struct Case { const char* what; int sig; std::string reply; int status; };
  const std::vector<Case> cases = {
      {"command time limit", 0, "Timeout waiting for command from client", 54},
      {"SIGTERM", SIGTERM, "Lost connection to client", 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Launched s = start_server({"-s", "-c", CERT, "-k", KEY}, c.sig ? 1 : 2000);
    TlsClient client(s.fd);
    ASSERT_EQ(SSL_connect(client.ssl), 1);
    if (c.sig) {
      // The greeting first: the server is then waiting for a command.
      char buf[256];
      ASSERT_GT(SSL_read(client.ssl, buf, sizeof buf), 0);
      ASSERT_EQ(::kill(s.pid, c.sig), 0);
    }
    const std::string all = client.read_all();
    // In the time limit case the greeting is still unread and comes before the error, so the end
    // of the text is compared. In the SIGTERM case the greeting has been read above and the error
    // stands alone.
    EXPECT_TRUE(all.ends_with("\r\n-ERR POP3 Server Abnormal Shutdown: " + c.reply + "\r\n") ||
                all == "-ERR POP3 Server Abnormal Shutdown: " + c.reply + "\r\n") << all;
    EXPECT_EQ(exit_code(s.wait()), c.status);
  }
}

// The client's end of input ends a TLS session with the server's
// close_notify, between commands and at AUTH's continuation alike.
TEST_F(Tls, EndOfInputEndsTlsWithCloseNotify) {
  for (const bool in_auth : {false, true}) {
    SCOPED_TRACE(in_auth ? "at AUTH's continuation" : "between commands");
    Launched s = start_server({"-s", "-c", CERT, "-k", KEY});
    TlsClient client(s.fd);
    ASSERT_EQ(SSL_connect(client.ssl), 1);
    char buf[256];
    ASSERT_GT(SSL_read(client.ssl, buf, sizeof buf), 0);  // the greeting
    if (in_auth) {
      ASSERT_EQ(SSL_write(client.ssl, "AUTH PLAIN\r\n", 12), 12);
      const int n = SSL_read(client.ssl, buf, sizeof buf);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "+ \r\n");
    }
    ASSERT_EQ(::shutdown(s.fd, SHUT_WR), 0);
    EXPECT_EQ(client.read_all(), "");
    EXPECT_TRUE(SSL_get_shutdown(client.ssl) & SSL_RECEIVED_SHUTDOWN) << "no close_notify";
    EXPECT_EQ(exit_code(s.wait()), 0);
  }
}

namespace {

// openbsd-inetd with the server on 110 (STLS offered), 995 (implicit TLS)
// and 1110 (STLS offered and required).
class TlsClients : public Tls {
protected:
  void SetUp() override {
    Tls::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns from that function only; without this
    // check inetd would be started with no certificate or account in place.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string server = server_path() + " pop3-server";
    const std::string tls = " -c " + CERT + " -k " + KEY + "\n";
    write_file("/tmp/inetd.conf", "127.0.0.1:110 stream tcp nowait root " + server + tls +
                                      "127.0.0.1:995 stream tcp nowait root " + server + " -s" + tls +
                                      "127.0.0.1:1110 stream tcp nowait root " + server + " -r" + tls);
    ASSERT_EQ(run_command("/usr/sbin/inetd /tmp/inetd.conf").status, 0);
    // Each probe is a connection of its own, over by the time it returns.
    for (int port : {110, 995, 1110}) ASSERT_TRUE(wait_for_pop3_port(port)) << port;
  }

  // Puts a common start before the script: a context that trusts CERT, and plain(), the Python
  // twin of the helper above. Error output is merged in, so a traceback shows up in the failed
  // comparison.
  CommandResult python(const std::string& script) {
    write_file("/tmp/client.py",
               "import base64, poplib, socket, ssl\n"
               "ctx = ssl.create_default_context(cafile='" + CERT + "')\n"
               "def plain(z, u, p):\n"
               "    return base64.b64encode(('%s\\0%s\\0%s' % (z, u, p)).encode()).decode()\n" + script);
    return run_command("python3 /tmp/client.py 2>&1");
  }
};

}  // namespace

TEST_F(TlsClients, PoplibOverImplicitTlsAndStls) {
  SyslogCatcher syslog;
  const auto r = python(R"(p = poplib.POP3_SSL('127.0.0.1', 995, context=ctx, timeout=20)
print(sorted(p.capa()))
print(p.user('alice'), p.pass_('secret'))
print(p.stat(), p.retr(2)[1])
print(p.quit())
p = poplib.POP3('127.0.0.1', 110, timeout=20)
print('STLS' in p.capa())
print(p.stls(context=ctx))
print(sorted(p.capa()))
print(p._shortcmd('AUTH PLAIN ' + plain('', 'alice', 'secret')))
print(p.quit())
p = poplib.POP3('127.0.0.1', 110, timeout=20)
p.stls(context=ctx)
print(p._shortcmd('AUTH PLAIN'))
try:
    p._shortcmd(plain('', 'alice', 'wrong'))
except poplib.error_proto as e:
    print(e)
print(p._shortcmd('AUTH PLAIN'))
print(p._shortcmd(plain('', 'alice', 'secret')))
print(p.quit())
)");
  EXPECT_EQ(exit_code(r.status), 0) << r.out;
  const std::string capa = "'IMPLEMENTATION', 'PIPELINING', 'RESP-CODES', 'SASL', 'TOP', 'UIDL', 'USER'";
  EXPECT_EQ(r.out,
            "[" + capa + "]\n"
            "b'+OK please send PASS command' b'+OK 2 messages ready for alice in /var/spool/mail/alice'\n"
            "(2, 116) [b'X-POP3-Rcpt: alice@sandbox', b'Subject: two', b'', b'second body', b'.']\n"
            "b'+OK sandbox POP3 Server (Version 1.006d) shutdown.'\n"
            "True\n"
            "b'+OK Begin TLS negotiation'\n"
            "[" + capa + "]\n"
            "b'+OK 2 messages ready for alice in /var/spool/mail/alice'\n"
            "b'+OK sandbox POP3 Server (Version 1.006d) shutdown.'\n"
            "b'+ '\n"
            "b'-ERR [AUTH] invalid usercode or password, please try again'\n"
            "b'+ '\n"
            "b'+OK 2 messages ready for alice in /var/spool/mail/alice'\n"
            "b'+OK sandbox POP3 Server (Version 1.006d) shutdown.'\n");
  const auto line = syslog.wait_for("Servicing alice @ 127.0.0.1 (");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "Servicing alice @ 127.0.0.1 (TLSv1.3 TLS_AES_128_GCM_SHA256)");
}

// With -r, passwords go only over TLS; after STLS the logins are offered.
TEST_F(TlsClients, PoplibMeetsTheRequireTlsPolicy) {
  const auto r = python(R"(p = poplib.POP3('127.0.0.1', 1110, timeout=20)
print(sorted(p.capa()))
try:
    p.user('alice')
except poplib.error_proto as e:
    print(e)
p.stls(context=ctx)
print(sorted(p.capa()))
print(p.user('alice'), p.pass_('secret'))
print(p.quit())
)");
  EXPECT_EQ(exit_code(r.status), 0) << r.out;
  EXPECT_EQ(r.out,
            "['IMPLEMENTATION', 'PIPELINING', 'RESP-CODES', 'STLS', 'TOP', 'UIDL']\n"
            "b'-ERR [AUTH] TLS required: send STLS before logging in'\n"
            "['IMPLEMENTATION', 'PIPELINING', 'RESP-CODES', 'SASL', 'TOP', 'UIDL', 'USER']\n"
            "b'+OK please send PASS command' b'+OK 2 messages ready for alice in /var/spool/mail/alice'\n"
            "b'+OK sandbox POP3 Server (Version 1.006d) shutdown.'\n");
}

// "STLS" and "CAPA" in one segment: "+OK" for STLS, and CAPA neither
// answered in the clear before the handshake nor taken as a command after it.
TEST_F(TlsClients, CommandsSentWithStlsAreDiscarded) {
  // The script reads the clear part one byte at a time, so that it takes nothing belonging to the
  // handshake out of the socket before wrap_socket gets it.
  const auto r = python(R"(s = socket.create_connection(('127.0.0.1', 110), timeout=20)
def line(read):
    text = b''
    while not text.endswith(b'\n'):
        text += read(1)
    return text
print(line(s.recv)[:3])
s.sendall(b'STLS\r\nCAPA\r\n')
print(line(s.recv))
# Had CAPA been answered in the clear, the handshake would fail on it.
t = ctx.wrap_socket(s, server_hostname='127.0.0.1')
t.sendall(b'QUIT\r\n')
rest = b''
while True:
    piece = t.recv(4096)
    if not piece:
        break
    rest += piece
print(rest)
)");
  EXPECT_EQ(exit_code(r.status), 0) << r.out;
  // The last line must be the reply to QUIT alone. Had CAPA been kept and run after the handshake,
  // its list would stand before it.
  EXPECT_EQ(r.out,
            "b'+OK'\n"
            "b'+OK Begin TLS negotiation\\r\\n'\n"
            "b'+OK sandbox POP3 Server (Version 1.006d) shutdown.\\r\\n'\n");
}

TEST_F(TlsClients, CurlOverPop3sAndStls) {
  // The second entry carries a curl option after the address; both are pasted into a shell
  // command, where the space separates them.
  for (const char* url : {"pop3s://127.0.0.1/", "pop3://127.0.0.1/ --ssl-reqd"}) {
    SCOPED_TRACE(url);
    const std::string curl = "curl -sS --max-time 20 --cacert " + CERT + " -u alice:secret ";
    const auto list = run_command(curl + url + " 2>&1");
    EXPECT_EQ(exit_code(list.status), 0) << list.out;
    EXPECT_EQ(list.out, "1 56\r\n2 60\r\n");
    std::string one(url);
    one.insert(one.find('/', 8) + 1, "2");
    const auto retr = run_command(curl + one + " 2>&1");
    EXPECT_EQ(exit_code(retr.status), 0) << retr.out;
    EXPECT_EQ(retr.out, "X-POP3-Rcpt: alice@sandbox\r\nSubject: two\r\n\r\nsecond body\r\n.\r\n");
  }
  // --ssl-reqd against a server that offers no STLS is refused by curl.
  write_file("/tmp/inetd-plain.conf", "127.0.0.1:2110 stream tcp nowait root " + server_path() + " pop3-server\n");
  ASSERT_EQ(run_command("/usr/sbin/inetd /tmp/inetd-plain.conf").status, 0);
  ASSERT_TRUE(wait_for_pop3_port(2110));
  const auto refused = run_command("curl -sS --max-time 20 --ssl-reqd -u alice:secret pop3://127.0.0.1:2110/ 2>&1");
  EXPECT_NE(exit_code(refused.status), 0) << refused.out;
}

TEST_F(TlsClients, FetchmailOverSslAndStls) {
  struct Case { const char* what; const char* port; const char* options; };
  for (const Case& c : {Case{"implicit", "995", "ssl"}, Case{"STLS", "110", "sslproto TLS1.2+"}}) {
    SCOPED_TRACE(c.what);
    SyslogCatcher syslog;
    // The first round empties the spool because of "no keep", so each round fills it again and
    // removes the old output, to which the mda command would append.
    write_file("/var/spool/mail/alice", SPOOL, 0600);
    ASSERT_EQ(::chown("/var/spool/mail/alice", 2001, 2001), 0);
    ::unlink("/tmp/fetched");
    // fetchmail refuses a control file with a password that others can read, hence 0600.
    // sslcommonname is needed because the poll goes to an address while the certificate's common
    // name is localhost.
    write_file("/tmp/fetchmailrc",
               "set invisible\n"
               "poll 127.0.0.1 protocol pop3 port " + std::string(c.port) + "\n"
               "  user alice password secret " + c.options + "\n"
               "  sslcertck sslcertfile " + CERT + " sslcommonname localhost\n"
               "  no keep mda \"cat >> /tmp/fetched\"\n",
               0600);
    const auto r = run_command("HOME=/tmp fetchmail --nosyslog --nodetach -f /tmp/fetchmailrc --idfile /tmp/ids 2>&1");
    EXPECT_EQ(exit_code(r.status), 0) << r.out;
    const std::string fetched = read_file("/tmp/fetched");
    EXPECT_NE(fetched.find("first body\n"), std::string::npos) << fetched;
    EXPECT_NE(fetched.find("second body\n.\n"), std::string::npos) << fetched;
    // An empty spool shows that both messages were deleted and that the session ended with a
    // proper QUIT.
    EXPECT_EQ(read_file("/var/spool/mail/alice"), "");
    EXPECT_TRUE(syslog.wait_for("Servicing alice @ 127.0.0.1 (TLSv1."));
  }
}

TEST_F(TlsClients, OpensslClientConnectAndStarttls) {
  // The commands go in at once, without waiting for replies. -quiet makes s_client stay until the
  // server closes instead of leaving at the end of its input, and keeps it from taking the Q of a
  // line as a command of its own.
  const std::string client = "printf 'CAPA\\r\\nUSER alice\\r\\nPASS secret\\r\\nSTAT\\r\\nQUIT\\r\\n' | "
                             "openssl s_client -quiet -verify_return_error -CAfile " + CERT + " ";
  const std::string after = "+OK Capability list follows\r\n" + capa_body(true, true, false) + ".\r\n" +
                            "+OK please send PASS command\r\n" + READY + "+OK 2 116\r\n" + SHUTDOWN;
  const auto implicit = run_command(client + "-connect 127.0.0.1:995 2>/dev/null");
  EXPECT_EQ(exit_code(implicit.status), 0) << implicit.out;
  // The greeting varies from its "<" onwards, so it is cut off here and its fixed beginning is
  // checked separately below.
  EXPECT_EQ(implicit.out.substr(implicit.out.find("\r\n") + 2), after);
  EXPECT_EQ(implicit.out.rfind("+OK sandbox POP3 Server (Version 1.006d) ready at <", 0), 0u) << implicit.out;
  // s_client reads the greeting and the STLS reply itself.
  const auto starttls = run_command(client + "-starttls pop3 -connect 127.0.0.1:110 2>/dev/null");
  EXPECT_EQ(exit_code(starttls.status), 0) << starttls.out;
  EXPECT_TRUE(starttls.out.ends_with(after)) << starttls.out;
  EXPECT_EQ(starttls.out.find("STLS\r\n"), std::string::npos) << starttls.out;
}
