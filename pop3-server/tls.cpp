// SPDX-License-Identifier: BSD-2-Clause
// The TLS transport: certificate and key read and checked at start-up, the
// handshake, and the session's reads and writes once it has completed.
//
// The connection is made non-blocking and every wait happens in wait_ready,
// outside OpenSSL, where a caught signal that ends the session (the time
// limits' alarms among them) is acted on: the abnormal-shutdown reply then
// goes out through OpenSSL.
#include "tls.hpp"

#include "limits.hpp"
#include "session.hpp"
#include "signals.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

const char* tls_cert_file = nullptr;
const char* tls_key_file = nullptr;
int tls_implicit = 0;
int tls_required = 0;

namespace {

constexpr const char* OPENSSL_LIBRARY = "libssl.so.3";
constexpr std::size_t KEY_FILE_MAX = 1 << 20;
// TLS 1.2 suites with forward secrecy and an AEAD; for TLS 1.3 the
// library's three, the quicker AES first (a mailbox is sent whole).
constexpr const char* TLS12_CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20";
constexpr const char* TLS13_SUITES = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Records are 16 KiB at most; they are collected up to this much and sent
// in one write, as the session's replies are without TLS.
constexpr long WRITE_BUFFER = 256 * 1024;

SSL_CTX* tls_ctx = nullptr;
SSL* tls_conn = nullptr;
BIO* tls_out = nullptr;  // the buffer in front of the socket, owned by tls_conn

enum tls_stage : int { TLS_OFF, TLS_HANDSHAKE, TLS_ACTIVE, TLS_CLOSED };
volatile std::sig_atomic_t stage = TLS_OFF;
// Set while an OpenSSL call on the connection runs; a signal handler that
// finds it set must not enter OpenSSL again.
volatile std::sig_atomic_t in_openssl = 0;

// Asynchronous signals wait while OpenSSL runs, so that none breaks into
// its reads and writes of the socket; they are acted on at the next wait.
// Faults inside OpenSSL still reach their handler at once.
class openssl_call {
public:
  openssl_call() {
    static const sigset_t deferred = [] {
      sigset_t set;
      sigfillset(&set);
      for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&set, sig);
      return set;
    }();
    sigprocmask(SIG_BLOCK, &deferred, &saved_);
    in_openssl = 1;
  }
  ~openssl_call() {
    in_openssl = 0;
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  openssl_call(const openssl_call&) = delete;
  openssl_call& operator=(const openssl_call&) = delete;

private:
  sigset_t saved_;
};
bool stls_pending = false;
void (*handshake_begun)() = nullptr;

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(LOG_MAIL | LOG_INFO, format, args);
  va_end(args);
}

// OpenSSL, loaded only once -c asks for TLS: linked in, its two libraries
// would add milliseconds to the start of every connection, TLS or not.
#define OPENSSL_FUNCTIONS(X) \
  X(TLS_server_method) \
  X(SSL_CTX_new) \
  X(SSL_CTX_ctrl) \
  X(SSL_CTX_set_options) \
  X(SSL_CTX_set_num_tickets) \
  X(SSL_CTX_set_cipher_list) \
  X(SSL_CTX_set_ciphersuites) \
  X(SSL_CTX_use_certificate_chain_file) \
  X(SSL_CTX_use_PrivateKey) \
  X(SSL_CTX_check_private_key) \
  X(SSL_new) \
  X(SSL_set_bio) \
  X(SSL_accept) \
  X(SSL_read) \
  X(SSL_write) \
  X(SSL_shutdown) \
  X(SSL_get_error) \
  X(SSL_get_version) \
  X(SSL_get_current_cipher) \
  X(SSL_CIPHER_get_name) \
  X(BIO_new_socket) \
  X(BIO_new) \
  X(BIO_f_buffer) \
  X(BIO_ctrl) \
  X(BIO_int_ctrl) \
  X(BIO_push) \
  X(BIO_new_mem_buf) \
  X(BIO_free) \
  X(BIO_test_flags) \
  X(PEM_read_bio_PrivateKey) \
  X(EVP_PKEY_free) \
  X(ERR_clear_error) \
  X(ERR_peek_last_error) \
  X(ERR_reason_error_string) \
  X(OPENSSL_cleanse)

struct openssl_api {
#define MEMBER(name) decltype(&::name) name;
  OPENSSL_FUNCTIONS(MEMBER)
#undef MEMBER
};
openssl_api ssl{};

[[nodiscard]] bool load_openssl() {
  void* lib = dlopen(OPENSSL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    log_line("TLS set-up failed: %s", dlerror());
    return false;
  }
#define LOAD(name)                                                   \
  ssl.name = reinterpret_cast<decltype(ssl.name)>(dlsym(lib, #name)); \
  if (!ssl.name) {                                                   \
    log_line("TLS set-up failed: %s", dlerror());                    \
    return false;                                                    \
  }
  OPENSSL_FUNCTIONS(LOAD)
#undef LOAD
  return true;
}

// The last OpenSSL reason, or what the system said.
[[nodiscard]] const char* failure_reason(int error) {
  if (const unsigned long code = ssl.ERR_peek_last_error())
    if (const char* reason = ssl.ERR_reason_error_string(code)) return reason;
  if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) return "connection closed";
  if (error == SSL_ERROR_SYSCALL) return std::strerror(errno);
  return "protocol error";
}

[[nodiscard]] bool wait_for(short events) { return wait_ready(events == POLLIN ? STDIN_FILENO : STDOUT_FILENO, events); }

// Runs one OpenSSL call on the connection until it completes or fails,
// waiting for the socket in between.  The call's result; `error` holds
// SSL_get_error's verdict when it is not positive.
template <typename F>
[[nodiscard]] int drive(F call, int& error) {
  for (;;) {
    int result;
    {
      openssl_call guard;
      ssl.ERR_clear_error();
      errno = 0;
      result = call();
      if (result <= 0) error = ssl.SSL_get_error(tls_conn, result);
    }
    if (result > 0) return result;
    const short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0 || !wait_for(events)) return result;
  }
}

ssize_t stream_read(void*, char* buf, std::size_t size) {
  int error = 0;
  const int n = drive([&] { return ssl.SSL_read(tls_conn, buf, size > INT_MAX ? INT_MAX : static_cast<int>(size)); },
                      error);
  if (n > 0) return n;
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  log_line("TLS read from %s failed: %s", sess.cli_addr.data(), failure_reason(error));
  return -1;
}

// Sends what the write buffer holds; waits for the socket unless told not to.
[[nodiscard]] bool flush_records(bool wait) {
  for (;;) {
    bool retry;
    {
      openssl_call guard;
      if (ssl.BIO_ctrl(tls_out, BIO_CTRL_FLUSH, 0, nullptr) > 0) return true;
      retry = ssl.BIO_test_flags(tls_out, BIO_FLAGS_SHOULD_RETRY) != 0;
    }
    if (!wait || !retry || !wait_for(POLLOUT)) return false;
  }
}

// Sends close_notify on the way out, so that clients see a clean end.
void tls_atexit() {
  if (stage == TLS_ACTIVE && !in_openssl) {
    {
      openssl_call guard;
      (void)ssl.SSL_shutdown(tls_conn);
    }
    (void)flush_records(false);
    stage = TLS_CLOSED;
  }
}

int no_passphrase(char*, int, int, void*) { return -1; }

// Debian's keys are root's and readable by this group alone.
constexpr const char* KEY_GROUP = "ssl-cert";

// Why a key file of this status may not be used, or null: root's, a regular
// file, writable by root alone and readable by root and at most the group
// ssl-cert.
[[nodiscard]] const char* key_refusal(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != 0) return "is not owned by root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by group or others";
  if ((st.st_mode & S_IROTH) != 0) return "is readable by group or others";
  if ((st.st_mode & S_IRGRP) != 0) {
    const group* gr = getgrnam(KEY_GROUP);
    if (!gr || gr->gr_gid != st.st_gid) return "is readable by group or others";
  }
  return nullptr;
}

// The key is read through the descriptor that was checked; opened without
// waiting, so that a FIFO is refused rather than waited on.
[[nodiscard]] bool load_key(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    log_line("TLS key %s: %s", path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  std::string pem;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    log_line("TLS key %s: %s", path, std::strerror(errno));
  } else if (const char* refusal = key_refusal(st)) {
    log_line("TLS key %s %s", path, refusal);
    ok = false;
  } else {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && pem.size() < KEY_FILE_MAX) pem.append(buf, static_cast<std::size_t>(n));
    ssl.OPENSSL_cleanse(buf, sizeof buf);
  }
  ::close(fd);
  if (!ok) return false;
  BIO* bio = ssl.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? ssl.PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr) : nullptr;
  ssl.BIO_free(bio);
  ssl.OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) {
    log_line("TLS key %s holds no usable private key", path);
    return false;
  }
  // A parsed key is refused here only when the certificate's is another.
  ok = ssl.SSL_CTX_use_PrivateKey(tls_ctx, key) == 1 && ssl.SSL_CTX_check_private_key(tls_ctx) == 1;
  ssl.EVP_PKEY_free(key);
  if (!ok) log_line("TLS key %s does not match certificate %s", path, tls_cert_file);
  return ok;
}

[[nodiscard]] bool make_context() {
  if (!load_openssl()) return false;
  tls_ctx = ssl.SSL_CTX_new(ssl.TLS_server_method());
  if (!tls_ctx) {
    log_line("TLS set-up failed: %s", failure_reason(SSL_ERROR_SSL));
    return false;
  }
  ssl.SSL_CTX_ctrl(tls_ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  ssl.SSL_CTX_ctrl(tls_ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_3_VERSION, nullptr);
  // One process per connection: nothing to resume a session from.
  ssl.SSL_CTX_set_options(tls_ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                   SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  ssl.SSL_CTX_ctrl(tls_ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  ssl.SSL_CTX_set_num_tickets(tls_ctx, 0);
  ssl.SSL_CTX_ctrl(tls_ctx, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  if (ssl.SSL_CTX_set_cipher_list(tls_ctx, TLS12_CIPHERS) != 1 || ssl.SSL_CTX_set_ciphersuites(tls_ctx, TLS13_SUITES) != 1) {
    log_line("TLS set-up failed: %s", failure_reason(SSL_ERROR_SSL));
    return false;
  }
  struct stat cert {};
  if (::stat(tls_cert_file, &cert) == 0 && !S_ISREG(cert.st_mode)) {
    log_line("TLS certificate %s is not a regular file", tls_cert_file);
    return false;
  }
  if (ssl.SSL_CTX_use_certificate_chain_file(tls_ctx, tls_cert_file) != 1) {
    log_line("TLS certificate %s: %s", tls_cert_file,
             ::access(tls_cert_file, R_OK) != 0 ? std::strerror(errno) : failure_reason(SSL_ERROR_SSL));
    return false;
  }
  return load_key(tls_key_file ? tls_key_file : tls_cert_file);
}

}  // namespace

bool tls_loadable(std::string& why) {
  void* lib = dlopen(OPENSSL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    why = dlerror();
    return false;
  }
  why = OPENSSL_LIBRARY;
  using version_fn = const char* (*)(int);
  if (auto version = reinterpret_cast<version_fn>(dlsym(lib, "OpenSSL_version"))) why += std::string(" (") + version(0) + ")";
  dlclose(lib);
  return true;
}

int cli_line_size() { return static_cast<int>(tls_cert_file ? CAPA_LINE_SIZE : CLI_LINE_SIZE); }

void tls_setup() {
  tls_load();
  tls_begin();
}

void tls_load() {
  if (tls_cert_file && !make_context()) std::exit(1);
}

void tls_begin() {
  if (tls_cert_file && tls_implicit && !tls_start()) std::exit(0);
}

bool tls_start() {
  // Whatever the client sent with or after STLS was read in the clear; none
  // of it may pass for a command sent under TLS.
  __fpurge(stdin);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  tls_conn = ssl.SSL_new(tls_ctx);
  BIO* in = ssl.BIO_new_socket(STDIN_FILENO, BIO_NOCLOSE);
  BIO* socket_out = ssl.BIO_new_socket(STDOUT_FILENO, BIO_NOCLOSE);
  tls_out = ssl.BIO_new(ssl.BIO_f_buffer());
  if (!tls_conn || !in || !socket_out || !tls_out || ssl.BIO_int_ctrl(tls_out, BIO_C_SET_BUFF_SIZE, WRITE_BUFFER, 1) != 1) {
    log_line("TLS handshake failed from %s: %s", sess.cli_addr.data(), failure_reason(SSL_ERROR_SSL));
    return false;
  }
  ssl.BIO_push(tls_out, socket_out);
  ssl.SSL_set_bio(tls_conn, in, tls_out);
  if (handshake_begun) handshake_begun();
  stage = TLS_HANDSHAKE;
  fault_reply_off();
  int error = 0;
  alarm(COMMAND_TIMEOUT);
  const int result = drive([] { return ssl.SSL_accept(tls_conn); }, error);
  alarm(0);
  if (result != 1) {
    log_line("TLS handshake failed from %s: %s", sess.cli_addr.data(), failure_reason(error));
    return false;
  }
  // The session reads its command lines from stdin: from now on they come
  // out of TLS.
  FILE* commands = fopencookie(nullptr, "r", cookie_io_functions_t{stream_read, nullptr, nullptr, nullptr});
  if (!commands) {
    log_line("TLS handshake failed from %s: %s", sess.cli_addr.data(), std::strerror(errno));
    return false;
  }
  stdin = commands;
  stage = TLS_ACTIVE;
  std::atexit(tls_atexit);
  return true;
}

bool tls_active() { return stage == TLS_ACTIVE; }
bool tls_engaged() { return stage != TLS_OFF; }

void tls_close() { tls_atexit(); }

const char* tls_summary() {
  static char text[128];
  if (stage != TLS_ACTIVE) return nullptr;
  std::snprintf(text, sizeof text, "%s %s", ssl.SSL_get_version(tls_conn), ssl.SSL_CIPHER_get_name(ssl.SSL_get_current_cipher(tls_conn)));
  return text;
}

ssize_t tls_write(const char* text, std::size_t length) {
  int error = 0;
  const int n = drive(
      [&] { return ssl.SSL_write(tls_conn, text, length > INT_MAX ? INT_MAX : static_cast<int>(length)); }, error);
  if (n > 0 && flush_records(true)) return n;
  if (errno == 0) errno = EIO;
  return -1;
}

void tls_send_nowait(const char* text, std::size_t length) {
  if (stage == TLS_HANDSHAKE) {
    static bool logged = false;
    if (!logged) log_line("TLS handshake with %s not completed", sess.cli_addr.data());
    logged = true;
    return;
  }
  if (in_openssl) return;
  // The socket is non-blocking already: what does not fit now is dropped.
  int n;
  {
    openssl_call guard;
    n = ssl.SSL_write(tls_conn, text, length > INT_MAX ? INT_MAX : static_cast<int>(length));
  }
  if (n > 0) (void)flush_records(false);
}

bool stls_after_reply() {
  if (!stls_pending) return true;
  stls_pending = false;
  return tls_start();
}

void stls_request() { stls_pending = true; }

void tls_on_handshake(void (*begun)()) { handshake_begun = begun; }

void tls_relay(int session) {
  // The session's own limit on a client that stops reading holds here too.
  static char buf[WRITE_BUFFER];
  bool client_done = false;
  for (;;) {
    if (!client_done) {
      int n;
      int error = 0;
      {
        openssl_call guard;
        ssl.ERR_clear_error();
        errno = 0;
        n = ssl.SSL_read(tls_conn, buf, sizeof buf);
        if (n <= 0) error = ssl.SSL_get_error(tls_conn, n);
      }
      if (n > 0) {
        for (int sent = 0; sent < n;) {
          const ssize_t k = ::send(session, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (k < 0 && errno == EINTR) continue;
          if (k <= 0) _exit(0);
          sent += static_cast<int>(k);
        }
        continue;
      }
      if (error == SSL_ERROR_WANT_WRITE) {
        if (!flush_records(true)) _exit(0);
      } else if (error != SSL_ERROR_WANT_READ) {
        // The session sees the end of its input, as it would have seen it
        // from the connection.
        if (error != SSL_ERROR_ZERO_RETURN)
          log_line("TLS read from %s failed: %s", sess.cli_addr.data(), failure_reason(error));
        client_done = true;
        ::shutdown(session, SHUT_WR);
      }
    }
    pollfd p[2] = {{client_done ? -1 : STDIN_FILENO, POLLIN, 0}, {session, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(0);
    }
    if (p[1].revents == 0) continue;
    const ssize_t n = ::read(session, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      tls_close();
      ::shutdown(STDOUT_FILENO, SHUT_WR);
      _exit(0);
    }
    alarm(WRITE_TIMEOUT);
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t k = tls_write(buf + sent, static_cast<std::size_t>(n - sent));
      if (k <= 0) _exit(0);
      sent += k;
    }
    alarm(0);
  }
}
