// SPDX-License-Identifier: BSD-2-Clause
// -u keeps the spool's table between sessions: a poll of a spool unchanged
// since the last session reads none of it, one that only grew indexes the
// new mail alone, and whatever else happened to the spool, before the login
// or during the session, the client sees what a session without the kept
// table would show it, and no mail is lost.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "keyed_hash.hpp"
#include "spool_record.hpp"
#include "pop3_fixtures.hpp"
#include "support.hpp"

using namespace testing_support;
using namespace pop3_fixtures;
using namespace pop3_fixtures::mailbox;

namespace {

const std::string RECORD = WORK_DIR + "/table";
const std::string IDS = WORK_DIR + "/uids";
const std::string ABORT_IO = "-ERR POP3 Server Abnormal Shutdown: File I/O error\r\n";
const std::vector<std::string> KEEP = {"-u"};

// Text before the first separator, quoted separators, a dot line, a line
// longer than the server's buffer, and a last line without its newline.
std::string odd_spool() {
  return "text before any message\n" + message("a", ">From quoted\n.\n" + std::string(1500, 'l') + "\n") +
         message("b", "") + message("c") + message("d", "last line without its newline");
}

std::string plain_spool() { return generated_spool(12, 60 * 1024); }

// The spool without its first message.
std::string without_first(const std::string& spool) {
  std::size_t first = spool.find("From ");
  return spool.substr(0, first) + spool.substr(spool.find("\nFrom ", first) + 1);
}

class KeptTable : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    add_user();
  }

  // A session that polls (STAT, LIST, UIDL) and then reads: everything the
  // client got, QUIT's reply included.  `meddle` runs once the mailbox is
  // open; *read_nothing tells whether the poll went by without a work file.
  std::string session(const std::vector<std::string>& options, const std::vector<std::string>& reads = {"TOP 2 1", "RETR 3"},
                      const std::function<void()>& meddle = [] {}, bool* read_nothing = nullptr) {
    std::string out;
    Launched s = login(&out, options);
    meddle();
    out += command(s, "STAT");
    out += multi(s, "LIST");
    out += multi(s, "UIDL");
    if (read_nothing) *read_nothing = !file_exists(WORK);
    for (const std::string& r : reads) out += r.rfind("DELE", 0) == 0 ? command(s, r) : multi(s, r);
    s.send("QUIT\r\n");
    out += s.read_all();
    s.wait();
    return out;
  }
};

void append(const std::string& text) {
  int fd = ::open(SPOOL.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Overwrites one byte in place and puts the spool's times back.
void change_byte(std::size_t at, char c) {
  struct stat st;
  ASSERT_EQ(::stat(SPOOL.c_str(), &st), 0);
  int fd = ::open(SPOOL.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

void expect_private_record() {
  struct stat st;
  ASSERT_EQ(::lstat(RECORD.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, UID);
}

TEST_F(KeptTable, UnchangedSpoolIsListedFromTheRecordAndCopiedOnlyToBeRead) {
  for (const std::string& spool : {odd_spool(), plain_spool()}) {
    write_spool(spool);
    const std::string want = session({});
    EXPECT_FALSE(file_exists(RECORD));
    EXPECT_EQ(session(KEEP), want);  // scans, and records the table
    expect_private_record();
    // Times as recent as the spool's are not trusted yet: the spool is known
    // by its bytes until the kernel's clock has moved well past them, and
    // by its times from then on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    struct stat before{}, after{};
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      bool read_nothing = false;
      EXPECT_EQ(session(KEEP, {"TOP 2 1", "RETR 3"}, [] {}, &read_nothing), want);
      EXPECT_TRUE(read_nothing);
      ASSERT_EQ(::stat(RECORD.c_str(), &after), 0);
      if (round == 2) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "the record was written again for an unchanged spool";
      }
      before = after;
    }
    EXPECT_EQ(read_file(SPOOL), spool);
    // A poll alone never makes the work file; deleting makes it at the end.
    bool read_nothing = false;
    std::string polled = session(KEEP, {}, [] {}, &read_nothing);
    EXPECT_TRUE(read_nothing);
    EXPECT_EQ(polled.substr(polled.size() - pop3_fixtures::SHUTDOWN.size()), pop3_fixtures::SHUTDOWN);
    session(KEEP, {"DELE 1"});
    EXPECT_EQ(read_file(SPOOL), without_first(spool));
    // The write-back records what it wrote.
    EXPECT_EQ(run_command("ls -A " + WORK_DIR).out, "lock\ntable\nuids\n");
    EXPECT_EQ(session(KEEP, {"TOP 2 1", "RETR 3"}, [] {}, &read_nothing), session({}));
    EXPECT_TRUE(read_nothing);
    ::unlink(RECORD.c_str());
  }
}

// Between two sessions with -u the spool changes; the second must answer
// as a session that scans it afresh.
TEST_F(KeptTable, SpoolChangedSinceTheRecordIsListedAsItIsNow) {
  const std::string spool = odd_spool() + "\n" + plain_spool();
  const std::string fresh = message("fresh", "new mail\n");
  struct Case {
    const char* name;
    std::function<void()> change;
    bool read_nothing;  // the recorded part still serves
  } cases[] = {
      {"mail appended", [&] { append(fresh + fresh); }, true},
      {"touched only", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, SPOOL.c_str(), nullptr, 0), 0); }, true},
      {"a byte changed, its times put back", [&] { change_byte(spool.find("line without"), 'L'); }, false},
      {"the text before the messages changed", [&] { change_byte(23, 'x'); }, false},
      {"a recorded message changed and mail appended",
       [&] {
         change_byte(spool.rfind("xxxx"), 'y');
         append(fresh);
       },
       false},
      {"appended text that is no message", [&] { append("more text\n"); }, false},
      {"cut short", [&] { ASSERT_EQ(::truncate(SPOOL.c_str(), static_cast<off_t>(spool.size() - 100)), 0); }, false},
      {"another file in its place",
       [&] {
         write_file(SPOOL + ".new", spool, 0600);
         ASSERT_EQ(::chown((SPOOL + ".new").c_str(), UID, UID), 0);
         ASSERT_EQ(::rename((SPOOL + ".new").c_str(), SPOOL.c_str()), 0);
       },
       false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    write_spool(spool);
    session(KEEP);
    t.change();
    const std::string now = read_file(SPOOL);
    const std::string want = session({}, {});
    bool read_nothing = false;
    EXPECT_EQ(session(KEEP, {"TOP 2 1", "RETR 3", "RETR 15"}, [] {}, &read_nothing),
              session({}, {"TOP 2 1", "RETR 3", "RETR 15"}));
    EXPECT_EQ(read_nothing, t.read_nothing);
    EXPECT_EQ(read_file(SPOOL), now);
    // The record now describes the spool as it is.
    EXPECT_EQ(session(KEEP, {}, [] {}, &read_nothing), want);
    EXPECT_TRUE(read_nothing);
  }
}

// The spool changes after the login that took its table from the record:
// the text is used only once it is found to be the recorded messages, and
// otherwise the session ends with nothing deleted.
TEST_F(KeptTable, SpoolChangedDuringTheSessionIsCheckedBeforeItsTextIsUsed) {
  const std::string spool = odd_spool() + plain_spool();
  const std::string fresh = message("fresh", "new mail\n");
  std::string changed = spool;
  changed[spool.rfind("xxxx")] = 'y';
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> reads;
    bool ends_in_error;
    std::string after;  // the spool once the session is over
  } cases[] = {
      {"nothing, a deletion", [] {}, {"DELE 1"}, false, without_first(spool)},
      {"mail delivered, read and a deletion", [&] { append(fresh); }, {"RETR 2", "DELE 1"}, false,
       without_first(spool) + fresh},
      {"a message changed, read", [&] { change_byte(spool.rfind("xxxx"), 'y'); }, {"DELE 1", "RETR 2"}, true, changed},
      {"a message changed, a deletion", [&] { change_byte(spool.rfind("xxxx"), 'y'); }, {"DELE 1"}, true, changed},
      {"cut short, read",
       [&] { ASSERT_EQ(::truncate(SPOOL.c_str(), static_cast<off_t>(spool.size() - 1)), 0); },
       {"RETR 1"}, true, spool.substr(0, spool.size() - 1)},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    SyslogCatcher syslog;
    write_spool(spool);
    session(KEEP);
    std::string got = session(KEEP, t.reads, t.change);
    EXPECT_EQ(got.size() >= ABORT_IO.size() && got.substr(got.size() - ABORT_IO.size()) == ABORT_IO, t.ends_in_error)
        << got.substr(got.size() > 300 ? got.size() - 300 : 0);
    if (t.ends_in_error) {
      EXPECT_EQ(got.find(" octets):\r\n"), std::string::npos) << "a message began before its text was checked";
      EXPECT_TRUE(syslog.wait_for("Mailbox " + SPOOL + " no longer holds the messages it held at login; nothing was deleted"));
    }
    EXPECT_EQ(read_file(SPOOL), t.after);
    EXPECT_FALSE(file_exists(WORK));
    EXPECT_FALSE(file_exists(HOLD));
    // And the next session lists the spool as it is.
    EXPECT_EQ(session(KEEP), session({}));
    ::unlink(RECORD.c_str());
  }
}

// A record that is not exactly as the server writes it is passed over and
// replaced; one sealed with the key but describing no spool the server
// could have indexed too.
TEST_F(KeptTable, RecordNotExactlyRightIsPassedOverAndReplaced) {
  const std::string spool = odd_spool() + plain_spool();
  write_spool(spool);
  const std::string want = session({});
  session(KEEP);
  const std::string good = read_file(RECORD);
  const auto write_record = [](const std::string& bytes) {
    write_file(RECORD, bytes, 0600);
    ASSERT_EQ(::chown(RECORD.c_str(), UID, UID), 0);
  };
  // Sealed as the server seals it, with the key from the file of ids.
  const auto reseal = [](std::string bytes) {
    hash_key key;
    std::memcpy(&key, read_file(IDS).data() + 8, sizeof key);
    std::uint64_t sealed = record_seal(key, bytes.data(), bytes.data() + 88, bytes.size() - 88 - 8, 1);
    std::memcpy(bytes.data() + bytes.size() - 8, &sealed, sizeof sealed);
    return bytes;
  };
  constexpr std::size_t HEADER = 88, ENTRY = 72;
  const std::vector<std::pair<const char*, std::function<void()>>> spoilt = {
      {"readable by others", [&] {
         write_record(good);
         ASSERT_EQ(::chmod(RECORD.c_str(), 0644), 0);
       }},
      {"another user's", [&] {
         write_record(good);
         ASSERT_EQ(::chown(RECORD.c_str(), 0, 0), 0);
       }},
      {"a symlink", [&] {
         write_file("/tmp/record", good, 0600);
         ASSERT_EQ(::chown("/tmp/record", UID, UID), 0);
         ::unlink(RECORD.c_str());
         ASSERT_EQ(::symlink("/tmp/record", RECORD.c_str()), 0);
       }},
      {"cut short", [&] { write_record(good.substr(0, good.size() - 1)); }},
      {"one byte changed", [&] {
         std::string bad = good;
         bad[HEADER + ENTRY + 16] ^= 1;
         write_record(bad);
       }},
      {"sealed, a length that does not meet the next message", [&] {
         std::string bad = good;
         bad[HEADER + ENTRY + 16] ^= 1;
         write_record(reseal(bad));
       }},
      {"sealed, an id that is not hex", [&] {
         std::string bad = good;
         bad[HEADER + 40] = 'Z';
         write_record(reseal(bad));
       }},
      {"sealed, an offset past the spool", [&] {
         std::string bad = good;
         std::int64_t far = 1L << 40;
         std::memcpy(bad.data() + bad.size() - 8 - ENTRY + 8, &far, sizeof far);
         write_record(reseal(bad));
       }},
  };
  for (const auto& [name, spoil] : spoilt) {
    SCOPED_TRACE(name);
    spoil();
    bool read_nothing = true;
    EXPECT_EQ(session(KEEP, {"TOP 2 1", "RETR 3"}, [] {}, &read_nothing), want);
    EXPECT_FALSE(read_nothing);
    expect_private_record();
    EXPECT_EQ(session(KEEP, {"TOP 2 1", "RETR 3"}, [] {}, &read_nothing), want);
    EXPECT_TRUE(read_nothing);
  }
  EXPECT_EQ(read_file("/tmp/record"), good);
}

}  // namespace
