// SPDX-License-Identifier: BSD-2-Clause
// The system-call layer against the real system: interrupted calls, the
// aborting allocator and formatter, the tokenizer, s_open's resource
// warnings and the re-entrant lookups.
#include "wrappers.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string>
#include <sys/resource.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "settings.hpp"
#include "support.hpp"

using namespace testing_support;

// The allocator death test needs a failing calloc to come back as null, not
// as the sanitizer's own report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// The sanitizer's runtime finds this function by its plain name, hence the C linkage; a build
// without the sanitizer never calls it.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// The wrappers read the global settings, debug above all. Resetting them on both sides of a test
// keeps a raised debug level from reaching the next one.
class Wrappers : public ::testing::Test {
protected:
  void SetUp() override {
    settings = server_settings{};
  }
  void TearDown() override { settings = server_settings{}; }
};

// Logs a marker and waits for it, so that every line logged before it has
// arrived and its absence means something.
void flush_log(SyslogCatcher& log) {
  syslog(LOG_INFO, "-- marker --");
  ASSERT_TRUE(log.wait_for("-- marker --"));
}

}  // namespace

TEST_F(Wrappers, SnprintfFitsUpToSizeLessOne) {
  char buf[64];
  // 63 characters and the final null fill the 64 bytes exactly, the longest text that is accepted.
  std::string text(63, 'x');
  EXPECT_EQ(s_snprintf(buf, sizeof buf, "%s", text.c_str()), 63);
  EXPECT_EQ(std::string(buf), text);
  EXPECT_EQ(s_snprintf(buf, sizeof buf, "%s", ""), 0);
  // One byte has room for the final null alone, which is enough for an empty text.
  EXPECT_EQ(s_snprintf(buf, 1, "%s", ""), 0);
  EXPECT_EQ(s_snprintf(buf, sizeof buf, "%d , %d", 871, 25), 8);
  EXPECT_STREQ(buf, "871 , 25");
}

TEST_F(Wrappers, SnprintfOverrunEndsTheProcessWithItsLogLine) {
  SANDBOX_REQUIRED();
  SyslogCatcher log;
  // One character too many: the formatted length, 64, equals the buffer size, so the final null
  // has no place.
  std::string text(64, 'x');
  char buf[64];
  // The statement runs in a child process, so its debug level and openlog do not touch this one.
  // Debug 1 brings the message to stderr, where the pattern is matched; the syslog line crosses
  // the process border and is checked afterwards.
  EXPECT_DEATH(
      {
        settings.debug = 1;
        openlog("ownerd", LOG_PID, LOG_DAEMON);
        s_snprintf(buf, sizeof buf, "%s", text.c_str());
      },
      "s_snprintf\\(\\.\\.\\., 64, \\.\\.\\.\\) = 64: buffer overrun\n");
  auto line = log.wait_for("buffer overrun");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->priority, LOG_DAEMON | LOG_ERR);
  EXPECT_EQ(line->message, "s_snprintf(..., 64, ...) = 64: buffer overrun");
}

TEST_F(Wrappers, SnprintfOfSizeZeroEndsTheProcess) {
  char buf[1];
  // A size of 0 leaves no room even for the final null, so it ends the process although the text
  // is empty.
  EXPECT_DEATH(
      {
        settings.debug = 1;
        s_snprintf(buf, 0, "%s", "");
      },
      "s_snprintf\\(\\.\\.\\., 0, \\.\\.\\.\\): illegal bufsize\n");
  // Without debug the process still ends, only quietly.
  EXPECT_DEATH(s_snprintf(buf, 0, "%s", ""), "");
}

TEST_F(Wrappers, SnprintfTracesEveryFormatAboveDebugLevelThree) {
  char buf[16];
  // 3 and 4 are the two sides of the threshold: the first must print nothing, the second one line.
  for (int level : {3, 4}) {
    settings.debug = level;
    ::testing::internal::CaptureStderr();
    s_snprintf(buf, sizeof buf, "%s-%d", "ab", 7);
    std::string err = ::testing::internal::GetCapturedStderr();
    char expected[128];
    // The trace shows the format itself, not the formatted text, hence the doubled percent signs.
    // The 4 at its end is the length of "ab-7".
    std::snprintf(expected, sizeof expected, "s_snprintf(%08lx, 16, \"%%s-%%d\", ...) = 4\n",
                  reinterpret_cast<unsigned long>(buf));
    EXPECT_EQ(err, level > 3 ? std::string(expected) : std::string()) << "debug " << level;
  }
}

TEST_F(Wrappers, StrtokFollowsTheCursorAcrossDelimiterSets) {
  // One call: the delimiters it passes and the token it must return. The delimiters may change
  // from step to step within one text.
  struct step {
    const char* delimiters;
    const char* token;  // null: no token
  };
  struct example {
    const char* text;
    std::vector<step> steps;
  };
  // Each call skips leading delimiters, ends the token at the next one and goes on just behind it.
  // In "key = \t value x" the third call starts at the tab, which is no delimiter any more, so the
  // value keeps its leading white space. In "a=b" the "=" is already used up when the set becomes
  // ",", and "b" is left.
  const example examples[] = {
      {"   \t ", {{" \t", nullptr}}},
      {"", {{" ", nullptr}}},
      {"one  two", {{" ", "one"}, {" ", "two"}, {" ", nullptr}}},
      // How a configuration line is taken apart: key, "=", then the rest.
      {"key = \t value x\r\n", {{" \t\r\n", "key"}, {" \t\r\n", "="}, {"\r\n", "\t value x"}, {"\r\n", nullptr}}},
      {"a=b", {{"=", "a"}, {",", "b"}, {",", nullptr}}},
      {"key =\n", {{" \t\r\n", "key"}, {" \t\r\n", "="}, {"\r\n", nullptr}}},
  };
  for (const example& e : examples) {
    // A writable copy, because the tokenizer puts null bytes into the text it splits.
    std::string text = e.text;
    char* cursor = nullptr;
    char* str = text.data();
    for (size_t i = 0; i < e.steps.size(); ++i) {
      char* token = s_strtok(str, e.steps[i].delimiters, &cursor);
      // Only the first call passes the text; null makes the later ones go on from the cursor.
      str = nullptr;
      if (e.steps[i].token)
        EXPECT_STREQ(token, e.steps[i].token) << '"' << e.text << "\" step " << i;
      else
        EXPECT_EQ(token, nullptr) << '"' << e.text << "\" step " << i;
    }
  }
  // Calls with something missing return null instead of crashing: no delimiters, nowhere to keep
  // the cursor, and no text while no token has been taken through this cursor.
  char* cursor = nullptr;
  char text[] = "x";
  EXPECT_EQ(s_strtok(text, nullptr, &cursor), nullptr);
  EXPECT_EQ(s_strtok(text, " ", nullptr), nullptr);
  EXPECT_EQ(s_strtok(nullptr, " ", &cursor), nullptr);
}

TEST_F(Wrappers, OpenLogsOnlyWhenOutOfDescriptors) {
  SANDBOX_REQUIRED();
  SyslogCatcher log;
  openlog("ownerd", LOG_PID | LOG_NDELAY, LOG_DAEMON);  // connected before the limit bites

  // Ordinary failures must leave errno to the caller and log nothing; flush_log makes sure that a
  // line would have arrived by now.
  errno = 0;
  EXPECT_EQ(s_open("/nonexistent/file", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(s_open("/tmp", O_WRONLY), -1);
  EXPECT_EQ(errno, EISDIR);
  flush_log(log);
  EXPECT_FALSE(log.contains("s_open("));

  // dup returns the lowest free descriptor, which becomes the limit. If it is 5, then 0 to 4 are
  // all in use and 5 is out of bounds, so the next open fails with EMFILE.
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit goes down; the hard one stays, so the old value can be set again without
  // privileges.
  lowered.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  int fd = s_open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  // Keeps errno before setrlimit can change it. The limit is restored ahead of the checks, because
  // the rest of the test needs descriptors again.
  int err = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, EMFILE);

  char expected[64];
  // The log line shows the flags in octal, built here from the same constants, and ends with the
  // text for errno.
  std::snprintf(expected, sizeof expected, "s_open(\"/etc/passwd\", 0%o): ", O_RDONLY | O_CLOEXEC);
  auto line = log.wait_for(expected);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->priority, LOG_DAEMON | LOG_WARNING);
  EXPECT_EQ(line->message, std::string(expected) + std::strerror(EMFILE));
}

TEST_F(Wrappers, OpenPassesTheModeOnlyWithCreate) {
  SANDBOX_REQUIRED();
  // Nothing is masked out, so the file's mode is exactly what reached open. O_EXCL below ensures
  // that this call creates the file.
  umask(0);
  int fd = s_open("/tmp/created", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(s_close(fd), 0);
  struct stat st {};
  ASSERT_EQ(stat("/tmp/created", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Without O_CREAT the extra mode has no meaning, and the file opens as usual.
  fd = s_open("/tmp/created", O_RDONLY, 0777);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(s_close(fd), 0);
}

namespace {

// Counts handler runs. It is atomic because the handler runs in the blocked thread while the
// test's own thread reads the count.
std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

}  // namespace

// A signal whose handler does not ask for restarting interrupts blocking
// calls; the wrappers carry on instead of failing.
TEST_F(Wrappers, InterruptedCallsAreRetried) {
  struct sigaction sa {};
  sa.sa_handler = count_interruption;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: with it the kernel would resume read and accept by itself, and the wrappers'
  // own retry would never be tried.
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // bind was given port 0, so the kernel chose one; this reads it back for the connect below.
  ASSERT_EQ(s_getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  std::atomic<pid_t> tid{0};
  // -2 is neither a result nor the -1 of a failed call, so a call that never finished can be told
  // apart.
  ssize_t got = -2;
  int accepted = -2;
  char byte = 0;
  // Blocks twice in turn: in s_read while the pipe is empty, then in s_accept while nobody
  // connects.
  std::thread blocked([&] {
    tid = gettid();
    got = s_read(pipe_fds[0], &byte, 1);
    accepted = s_accept(listener, nullptr, nullptr);
  });
  // Interrupts the thread three times, each time once it sleeps in a call.
  auto interrupt = [&] {
    for (int i = 0; i < 3; ++i) {
      // A signal that arrives before the thread sleeps would run its handler without interrupting
      // the call.
      ASSERT_TRUE(testing_support::wait_asleep(tid));
      int before = interruptions.load();
      pthread_kill(blocked.native_handle(), SIGUSR1);
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Waits until this signal has been handled before sending the next, since pending signals of
      // one number merge into one. After 5 seconds it gives up.
      while (interruptions.load() == before && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_NE(interruptions.load(), before) << "the signal never reached the thread";
    }
  };
  // Three interruptions hit the read, then one byte lets it finish; the next three hit the accept,
  // which the connect then completes.
  interrupt();
  ASSERT_EQ(s_write(pipe_fds[1], "z", 1), 1);
  interrupt();
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // got, byte and accepted are plain variables, so they may be read only after the join.
  blocked.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'z');
  EXPECT_GE(accepted, 0);

  sockaddr_in peer{};
  len = sizeof peer;
  EXPECT_EQ(s_getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  for (int fd : {client, accepted, listener, pipe_fds[0], pipe_fds[1]}) EXPECT_EQ(s_close(fd), 0);
  sigaction(SIGUSR1, &old, nullptr);
}

// Linux releases the descriptor even when close() reports EINTR, so a second
// try could close one that another thread has just opened.  The kernel is
// made to answer EINTR for that one descriptor: s_close must call close()
// once and report it, not loop.
TEST_F(Wrappers, CloseIsCalledOnceEvenWhenInterrupted) {
  const int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  // The forced EINTR is set up in a child, so this process keeps a working close. The child exits
  // with 0 if s_close reported EINTR, 1 if it did anything else and 2 if the failure could not be
  // arranged.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!fail_syscall(SYS_close, static_cast<unsigned long>(fd), EINTR)) ::_exit(2);
    const int r = s_close(fd);
    ::_exit(r == -1 && errno == EINTR ? 0 : 1);
  }
  int status = -1;
  // Waits at most 500 times 10 ms, about 5 seconds. A child that still loops leaves status at -1,
  // which WIFEXITED does not take for an exit, so the branch below kills and reaps it.
  for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!WIFEXITED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "s_close went on calling close()";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(fd);
}

TEST_F(Wrappers, MallocGivesZeroedMemoryOrEndsTheProcess) {
  auto* p = static_cast<unsigned char*>(s_malloc(4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  s_free(p);
  s_free(nullptr);
  void* nothing = s_malloc(0);  // never null, even for nothing
  EXPECT_NE(nothing, nullptr);
  s_free(nothing);

  // On a 64-bit system this is 2^62 - 1 bytes, more than any process can map, so the allocation is
  // bound to fail. The parentheses are escaped because the expected text is used as a pattern.
  size_t huge = ~size_t{0} >> 2;
  char expected[64];
  std::snprintf(expected, sizeof expected, "s_malloc\\(%lu\\) failed - aborting", static_cast<unsigned long>(huge));
  EXPECT_DEATH(
      {
        settings.debug = 1;
        (void)s_malloc(huge);
      },
      expected);
}

TEST_F(Wrappers, StrdupCopiesAndPassesNullThrough) {
  EXPECT_EQ(s_strdup(nullptr), nullptr);
  const char original[] = "US-ASCII";
  char* copy = s_strdup(original);
  ASSERT_NE(copy, nullptr);
  // The copy must have storage of its own: s_free gets it below, and the original is a local array
  // that must never be freed.
  EXPECT_NE(copy, original);
  EXPECT_STREQ(copy, original);
  s_free(copy);
}

TEST_F(Wrappers, InetNtoaReadsTheAddressInNetworkOrder) {
  for (const char* text : {"10.1.2.3", "127.0.0.1", "0.0.0.0", "255.255.255.255", "192.168.100.200"}) {
    sockaddr_in addr{};
    ASSERT_EQ(inet_pton(AF_INET, text, &addr.sin_addr), 1);
    char buf[32];
    // Returns the caller's buffer, so the call can stand directly inside a larger expression.
    EXPECT_EQ(s_inet_ntoa(&addr, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, text);
  }
  sockaddr_in addr{};
  // htonl lays the number out as the bytes 0A 01 02 03, read from first to last as 10.1.2.3. The
  // family is left at 0, so the result may not depend on it.
  addr.sin_addr.s_addr = htonl(0x0A010203);
  char buf[32];
  ASSERT_NE(s_inet_ntoa(&addr, buf, sizeof buf), nullptr);
  EXPECT_STREQ(buf, "10.1.2.3");
}

TEST_F(Wrappers, PasswordLookupsFillCallerStorage) {
  SANDBOX_REQUIRED();
  // uid and gid differ, so a mix-up of the two would show.
  add_account({.name = "guest", .uid = 500, .gid = 600, .passwd_field = "x", .shadow_field = std::nullopt,
               .home = "/home/guest", .shell = "/bin/sh"});
  passwd record{};
  passwd* result = nullptr;
  char buffer[1024];
  s_getpwnam_r("guest", &record, buffer, sizeof buffer, &result);
  // On success result points at the caller's own record. Its strings lie in buffer and last only
  // until the next lookup reuses it, so they are checked before that.
  ASSERT_EQ(result, &record);
  EXPECT_EQ(record.pw_uid, 500u);
  EXPECT_EQ(record.pw_gid, 600u);
  EXPECT_STREQ(record.pw_dir, "/home/guest");

  EXPECT_EQ(s_getpwuid_r(500, &record, buffer, sizeof buffer, &result), 0);
  ASSERT_EQ(result, &record);
  EXPECT_STREQ(record.pw_name, "guest");

  s_getpwnam_r("nosuchuser", &record, buffer, sizeof buffer, &result);
  EXPECT_EQ(result, nullptr);
  // An unknown uid is no error: the call returns 0, and only the null result tells that nothing
  // was found.
  EXPECT_EQ(s_getpwuid_r(4711, &record, buffer, sizeof buffer, &result), 0);
  EXPECT_EQ(result, nullptr);

  // An entry that does not fit counts as not found.
  char small[8];
  // Eight bytes cannot hold the entry's strings. The uid lookup reports ERANGE, and both lookups
  // set result to null, so a caller that checks only result never uses a half-filled record.
  EXPECT_EQ(s_getpwuid_r(500, &record, small, sizeof small, &result), ERANGE);
  EXPECT_EQ(result, nullptr);
  s_getpwnam_r("guest", &record, small, sizeof small, &result);
  EXPECT_EQ(result, nullptr);
}
