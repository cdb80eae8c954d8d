// SPDX-License-Identifier: BSD-2-Clause
// The work file by every way the copy can go (a clone on XFS, a kernel copy
// within one file system, the read/write loop across two) and UIDL on one
// thread and on several: the same work file, table and ids every time,
// checked against a line-by-line model and OpenSSL.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "mailbox.hpp"
#include "pop3_fixtures.hpp"
#include "session.hpp"
#include "support.hpp"

using namespace testing_support;

namespace {

const std::string SPOOL = "/var/spool/mail/u";
const std::string WORK = "/var/spool/pop/u/work";

struct Entry {
  long offset;
  long raw_len;
  long octets;
};

// The index as the mailbox layout defines it, one line at a time; rcpt_line
// is "X-POP3-Rcpt: u@h\r\n", 18 bytes, and every line is sent with CR LF.
std::vector<Entry> model(const std::string& s) {
  std::vector<Entry> out;
  for (std::size_t p = 0; p < s.size();) {
    std::size_t nl = s.find('\n', p);
    std::size_t end = nl == std::string::npos ? s.size() : nl + 1;
    std::size_t text = nl == std::string::npos ? end - p : nl - p;
    if (s.compare(p, 5, "From ") == 0 && end - p >= 5)
      out.push_back({static_cast<long>(end), 0, 18});
    else if (!out.empty()) {
      out.back().raw_len += static_cast<long>(end - p);
      out.back().octets += static_cast<long>(text + 2);
    }
    p = end;
  }
  return out;
}

// Filler lines up to byte pos, the last ending just before it.
void pad_to(std::string& s, std::size_t pos) {
  while (s.size() < pos) {
    std::size_t room = pos - s.size();
    std::size_t n = room > 80 ? 79 : room - 1;
    s.append(n, 'y').push_back('\n');
  }
}

// Spools large enough for several indexing threads, whose stretches start
// at multiples of 256 KiB (wherever the thread count puts them): at each
// such multiple a separator or a look-alike starts right on it or just
// before, so some line is cut at every place a stretch can begin.
std::string cut_everywhere(std::size_t bytes) {
  const std::size_t step = 256 * 1024;
  const std::size_t shifts[] = {0, 1, 2, 3, 4, 5, 10};
  std::string s = "From first\n";
  for (std::size_t k = 1; k * step + 64 < bytes; ++k) {
    pad_to(s, k * step - shifts[k % 7]);
    s += k % 3 == 2 ? "Fromage is not a separator\n" : "From sep" + std::to_string(k) + "@example.org\n";
    if (k % 4 == 0) s += ".dot line\n\n";
  }
  pad_to(s, bytes);
  return s;
}

struct SpoolCase {
  const char* name;
  std::string spool;
};

std::vector<SpoolCase> spool_cases() {
  std::string huge_line(12u << 20, 'x');
  return {
      {"one message", "From a\nx\n"},
      {"From_-like lines", "From a\nx From y\n>From z\nFrom\nFromage\nFrom b\n"},
      {"no final newline", "From a\nab\nFrom b\nxyz"},
      {"separator at the very end", "From a\nq\nFrom b"},
      {"text before the first separator", "junk\nFrom x\nb\n"},
      {"empty messages and CRs", "From a\nFrom b\r\n\r\n\n"},
      {"long line", "From a\n" + std::string(3000, 'L') + "\nFrom b\nz\n"},
      {"cut at every stretch start", cut_everywhere(12u << 20)},
      {"cut everywhere, no final newline", cut_everywhere(12u << 20) + "tail"},
      {"a line longer than a stretch", "From a\n" + huge_line + "\n" + cut_everywhere(8u << 20)},
      {"a separator longer than a stretch", cut_everywhere(6u << 20) + "From " + huge_line + "\nbody\n"},
      {"a separator longer than a stretch, unended", cut_everywhere(6u << 20) + "From " + huge_line},
      {"no separator at all", std::string(10u << 20, 'n') + "\nFromage\n"},
  };
}

// Where the copy goes: the ways the file systems under /var/spool allow.
enum class Floor { kernel_copy, loop, clone };

const char* floor_name(Floor f) {
  switch (f) {
    case Floor::kernel_copy: return "kernel copy";
    case Floor::loop: return "read/write loop";
    case Floor::clone: return "clone";
  }
  return "?";
}

// Loop devices for the XFS image: the sandbox's /dev has none of its own.
void make_loop_nodes() {
  if (!file_exists("/dev/loop-control")) {
    ASSERT_EQ(::mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)), 0);
  }
  for (int i = 0; i < 64; ++i) {
    std::string node = "/dev/loop" + std::to_string(i);
    if (!file_exists(node)) {
      ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, i)), 0);
    }
  }
}

void set_floor(Floor f) {
  switch (f) {
    case Floor::kernel_copy:
      break;
    case Floor::loop:
      // Another file system for the spool: no clone, no kernel copy across.
      ASSERT_EQ(::mount("spool", "/var/spool/mail", "tmpfs", 0, "mode=1777"), 0);
      break;
    case Floor::clone: {
      make_loop_nodes();
      CommandResult r = run_command(
          "truncate -s 512M /tmp/xfs.img && mkfs.xfs -q -f -m reflink=1 /tmp/xfs.img && "
          "mount -o loop /tmp/xfs.img /var/spool && install -d -m 2775 -o root -g mail /var/spool/mail && "
          "install -d -m 1777 /var/spool/pop 2>&1");
      ASSERT_EQ(r.status, 0) << r.out;
      break;
    }
  }
}

// Whether every extent of the file is shared with another file.
bool all_extents_shared(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(sizeof(fiemap) + 64 * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buf.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 64;
  bool ok = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents > 0;
  for (unsigned i = 0; ok && i < map->fm_mapped_extents; ++i)
    ok = (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
  ::close(fd);
  return ok;
}

class WorkCopy : public ::testing::TestWithParam<Floor> {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    std::snprintf(sess.cli_user.data(), sess.cli_user.size(), "u");
    sess.svr_host = strdup("h");
    set_floor(GetParam());
  }
  void TearDown() override {
    mbox_close();
    std::free(sess.svr_host);
    sess.svr_host = nullptr;
  }
};

TEST_P(WorkCopy, WorkFileAndTableAreThoseOfTheSpool) {
  for (const SpoolCase& c : spool_cases()) {
    SCOPED_TRACE(c.name);
    write_file(SPOOL, c.spool, 0600);
    std::vector<Entry> want = model(c.spool);
    int state = mbox_open(SPOOL.c_str());
    EXPECT_EQ(std::string(sess.svr_buf.data()),
              "+OK " + std::to_string(want.size()) + " messages ready for u in " + SPOOL + "\r\n");
    EXPECT_EQ(state, ST_TRANS);
    ASSERT_EQ(sess.msg_count, static_cast<int>(want.size()));
    if (want.empty()) {
      EXPECT_EQ(sess.work_file, nullptr);
      EXPECT_FALSE(file_exists(WORK));
    } else {
      ASSERT_NE(sess.work_file, nullptr);
      EXPECT_TRUE(read_file(WORK) == c.spool) << "work file differs from the spool";
      struct stat st;
      ASSERT_EQ(::stat(WORK.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      if (GetParam() == Floor::clone) {
        EXPECT_TRUE(all_extents_shared(WORK)) << "the work file is no clone";
      }
    }
    for (int i = 0; i < sess.msg_count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sess.msg_table[i].offset, want[i].offset);
      EXPECT_EQ(sess.msg_table[i].raw_len, want[i].raw_len);
      EXPECT_EQ(sess.msg_table[i].octets, want[i].octets);
      EXPECT_STREQ(sess.msg_table[i].rcpt_line, "X-POP3-Rcpt: u@h\r\n");
      EXPECT_EQ(sess.msg_table[i].flags, 0u);
    }
    mbox_close();
    EXPECT_FALSE(file_exists(WORK));
    EXPECT_TRUE(read_file(SPOOL) == c.spool) << "spool changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Floors, WorkCopy, ::testing::Values(Floor::kernel_copy, Floor::loop, Floor::clone),
                         [](const ::testing::TestParamInfo<Floor>& info) {
                           std::string n = floor_name(info.param);
                           for (char& ch : n)
                             if (ch == ' ' || ch == '/') ch = '_';
                           return n;
                         });

// A full disk in the middle of the copy, by either way that writes data,
// leaves no work file and the spool whole.
class FullDisk : public WorkCopy {};

TEST_P(FullDisk, DuringTheCopyLeavesNoWorkFile) {
  // The kernel copy: spool and work file on one small file system; the
  // loop: the spool on its own, the work directory small.
  bool kernel = GetParam() == Floor::kernel_copy;
  const char* target = kernel ? "/var/spool" : "/var/spool/pop";
  ASSERT_EQ(::mount("small", target, "tmpfs", 0, kernel ? "size=24m,mode=1777" : "size=8m,mode=1777"), 0);
  if (kernel) {
    for (const char* dir : {"/var/spool/mail", "/var/spool/pop"}) ASSERT_TRUE(::mkdir(dir, 0755) == 0 && ::chmod(dir, 01777) == 0);
  }
  std::string spool = cut_everywhere(16u << 20);
  write_file(SPOOL, spool, 0600);
  int state = mbox_open(SPOOL.c_str());
  EXPECT_EQ(std::string(sess.svr_buf.data()),
            "-ERR cannot open mailbox " + SPOOL + " or work file (disk space for /var/spool/pop/?)\r\n");
  EXPECT_EQ(state, ST_HALTED);
  EXPECT_FALSE(file_exists(WORK));
  EXPECT_TRUE(read_file(SPOOL) == spool) << "spool changed";
}

INSTANTIATE_TEST_SUITE_P(Floors, FullDisk, ::testing::Values(Floor::kernel_copy, Floor::loop),
                         [](const ::testing::TestParamInfo<Floor>& info) {
                           return std::string(info.param == Floor::kernel_copy ? "kernel_copy" : "loop");
                         });

// A kernel copy that ends before the spool does (here: at once) is no work
// file: the session is refused rather than built on a short copy, whose
// write-back would drop every message it lacks.
class CutShort : public WorkCopy {};

TEST_P(CutShort, KernelCopyEndingEarlyLeavesTheSpoolWhole) {
  const std::string spool = "From a\nfirst\nFrom b\nsecond\nFrom c\nthird\n";
  write_file(SPOOL, spool, 0600);
  ASSERT_TRUE(fail_syscall_always(SYS_copy_file_range, 0));
  int state = mbox_open(SPOOL.c_str());
  EXPECT_EQ(std::string(sess.svr_buf.data()),
            "-ERR cannot open mailbox " + SPOOL + " or work file (disk space for /var/spool/pop/?)\r\n");
  EXPECT_EQ(state, ST_HALTED);
  if (state == ST_TRANS) {
    sess.msg_table[0].flags |= MSG_DELETED;
    mbox_close();
  }
  EXPECT_FALSE(file_exists(WORK));
  EXPECT_EQ(read_file(SPOOL), spool);
}

INSTANTIATE_TEST_SUITE_P(Floors, CutShort, ::testing::Values(Floor::kernel_copy),
                         [](const ::testing::TestParamInfo<Floor>&) { return std::string("kernel_copy"); });

// A work directory that its group or others may enter is not used, even
// when it is this user's own: its files would not be private.
class PrivateDir : public WorkCopy {};

TEST_P(PrivateDir, WorkDirectoryOthersMayEnterIsRefused) {
  const std::string spool = "From a\nfirst\nFrom b\nsecond\n";
  for (mode_t mode : {0750, 0705, 0710}) {
    SCOPED_TRACE(mode);
    write_file(SPOOL, spool, 0600);
    ASSERT_EQ(run_command("rm -rf /var/spool/pop/u").status, 0);
    ASSERT_EQ(::mkdir("/var/spool/pop/u", 0700), 0);
    ASSERT_EQ(::chmod("/var/spool/pop/u", mode), 0);
    EXPECT_EQ(mbox_open(SPOOL.c_str()), ST_HALTED);
    mbox_close();
    EXPECT_FALSE(file_exists(WORK));
    EXPECT_EQ(read_file(SPOOL), spool);
  }
}

INSTANTIATE_TEST_SUITE_P(Floors, PrivateDir, ::testing::Values(Floor::kernel_copy),
                         [](const ::testing::TestParamInfo<Floor>&) { return std::string("kernel_copy"); });

// UIDL as clients see it, with the server allowed one core or all of them.
class UidlThreads : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    pop3_fixtures::mailbox::add_user();
    ASSERT_EQ(::sched_getaffinity(0, sizeof all_, &all_), 0);
  }
  void TearDown() override { ::sched_setaffinity(0, sizeof all_, &all_); }

  // Runs one session on `cores` cores (0: all): the replies to `commands`
  // after the login, up to the server's close; `meddle` runs once the
  // mailbox is open.
  std::string transcript(int cores, const std::vector<std::string>& commands,
                         const std::function<void()>& meddle = [] {}, const std::vector<std::string>& options = {}) {
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int c = 0, got = 0; c < CPU_SETSIZE && got < cores; ++c)
      if (CPU_ISSET(c, &all_)) {
        CPU_SET(c, &few);
        ++got;
      }
    if (cores > 0) {
      EXPECT_EQ(::sched_setaffinity(0, sizeof few, &few), 0);
    }
    std::string opened;
    Launched s = pop3_fixtures::mailbox::login(&opened, options);
    ::sched_setaffinity(0, sizeof all_, &all_);
    std::string out = opened;
    meddle();
    for (const std::string& c : commands) s.send(c + "\r\n");
    s.send("QUIT\r\n");
    out += s.read_all();
    s.wait();
    return out;
  }

  cpu_set_t all_;
};

// Messages of many sizes, the same text twice, empty ones: enough text for
// several threads.
std::string uidl_spool() {
  std::string s;
  for (int i = 0; i < 300; ++i) {
    std::string body = i % 50 == 7 ? "" : std::string(static_cast<std::size_t>(i * 97 % 60000), 'a' + i % 26) + "\n";
    if (i % 100 == 3) body = "same text\n";
    s += "From m" + std::to_string(i) + "@example.org\n" + body;
  }
  return s;
}

TEST_F(UidlThreads, OneCoreAndAllCoresGiveTheIdsOfTheStoredTexts) {
  std::string spool = uidl_spool();
  std::vector<Entry> entries = model(spool);
  std::string want = pop3_fixtures::mailbox::ready_reply(static_cast<int>(entries.size())) +
                     "+OK message 5 marked for deletion\r\n"
                     "-ERR invalid message; number out of range\r\n"
                     "-ERR invalid message; number out of range\r\n"
                     "-ERR message 5 has been marked for deletion\r\n"
                     "+OK " + std::to_string(entries.size()) + " messages; msg# and id for undeleted messages:\r\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 4) continue;  // marked
    want += std::to_string(i + 1) + " " +
            pop3_fixtures::md5_hex(spool.substr(static_cast<std::size_t>(entries[i].offset),
                                                  static_cast<std::size_t>(entries[i].raw_len))) +
            "\r\n";
  }
  want += ".\r\n";
  for (int cores : {1, 2, 0}) {
    SCOPED_TRACE(cores);
    pop3_fixtures::mailbox::write_spool(spool);
    std::string got = transcript(cores, {"DELE 5", "UIDL 0", "UIDL 301", "UIDL 5", "UIDL"});
    EXPECT_TRUE(got.rfind(want, 0) == 0) << got.substr(0, 400);
  }
}

// A work file cut short behind the server's back: whatever one thread makes
// of the missing text, several make the same.
TEST_F(UidlThreads, ShortWorkFileGivesTheSameAnswerOnEveryCoreCount) {
  std::string spool = uidl_spool();
  std::vector<std::string> runs;
  for (int cores : {1, 0}) {
    pop3_fixtures::mailbox::write_spool(spool);
    runs.push_back(transcript(cores, {"UIDL"}, [&] {
      ASSERT_EQ(::truncate(pop3_fixtures::mailbox::WORK.c_str(), static_cast<off_t>(spool.size() / 2)), 0);
    }));
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_TRUE(runs[0].rfind(pop3_fixtures::mailbox::ready_reply(static_cast<int>(model(spool).size())), 0) == 0) << runs[0];
}

// The UIDL listing of every message of spool, as digested from its text.
std::string uidl_listing(const std::string& spool) {
  std::vector<Entry> entries = model(spool);
  std::string out = "+OK " + std::to_string(entries.size()) + " messages; msg# and id for undeleted messages:\r\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out += std::to_string(i + 1) + " " +
           pop3_fixtures::md5_hex(spool.substr(static_cast<std::size_t>(entries[i].offset),
                                                 static_cast<std::size_t>(entries[i].raw_len))) +
           "\r\n";
  return out + ".\r\n";
}

// With -u the ids of one session are kept for the next: a message keeps its
// id wherever it moves, and one changed in any byte is digested again,
// whatever was left in the file that keeps them.
TEST_F(UidlThreads, KeptIdsAreTheIdsOfTheTextsAsTheyAreNow) {
  const std::string ids = pop3_fixtures::mailbox::WORK_DIR + "/uids";
  std::string spool = uidl_spool();
  for (int i = 0; i < 40; ++i) spool += "From big" + std::to_string(i) + "@example.org\n" + std::string(200000, 'b') + "\n";
  const auto listing_of = [&](const std::string& text, const std::function<void()>& meddle) {
    pop3_fixtures::mailbox::write_spool(text);
    std::string got = transcript(0, {"UIDL"}, meddle, {"-u"});
    std::string ready = pop3_fixtures::mailbox::ready_reply(static_cast<int>(model(text).size()));
    EXPECT_EQ(got.rfind(ready, 0), 0u) << got.substr(0, 200);
    return got.substr(std::min(ready.size(), got.size()));
  };
  const auto nothing = [] {};

  // Without -u nothing is kept.
  pop3_fixtures::mailbox::write_spool(spool);
  transcript(0, {"UIDL"});
  EXPECT_FALSE(file_exists(ids));

  EXPECT_EQ(listing_of(spool, nothing), uidl_listing(spool) + pop3_fixtures::SHUTDOWN);
  struct stat st;
  ASSERT_EQ(::stat(ids.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, pop3_fixtures::mailbox::UID);

  // The next session takes the ids from the file, not from the spool: it
  // makes no work file at all.
  EXPECT_EQ(listing_of(spool, [] { EXPECT_FALSE(file_exists(pop3_fixtures::mailbox::WORK)); }),
            uidl_listing(spool) + pop3_fixtures::SHUTDOWN);

  // The first message gone (every other one moves), each one changed in its
  // last byte but the newline, which for some lies past the stretch that
  // holds their start, and a new one at the end.
  std::string changed = spool.substr(spool.find("From m1@"));
  for (std::size_t next = changed.find("\nFrom ", 1); next != std::string::npos; next = changed.find("\nFrom ", next + 1))
    changed[next - 1] = changed[next - 1] == 'x' ? 'y' : 'x';
  changed += "From new@example.org\nnew text\n";
  EXPECT_EQ(listing_of(changed, nothing), uidl_listing(changed) + pop3_fixtures::SHUTDOWN);

  // A file of ids that is not as the server writes it is passed over, and
  // replaced.
  const std::vector<std::pair<const char*, std::function<void()>>> spoilt = {
      {"empty", [&] { write_file(ids, "", 0600); }},
      {"garbage", [&] { write_file(ids, std::string(24 + 48 * 3, 'z'), 0600); }},
      {"ids not hex", [&] {
         std::string bytes = read_file(ids);
         for (std::size_t at = 24 + 16; at + 32 <= bytes.size(); at += 48) bytes[at] = 'Z';
         write_file(ids, bytes, 0600);
       }},
      {"a symlink", [&] {
         ::unlink(ids.c_str());
         ASSERT_EQ(::symlink("/etc/passwd", ids.c_str()), 0);
       }},
  };
  for (const auto& [name, spoil] : spoilt) {
    SCOPED_TRACE(name);
    spoil();
    EXPECT_EQ(listing_of(changed, nothing), uidl_listing(changed) + pop3_fixtures::SHUTDOWN);
    ASSERT_EQ(::lstat(ids.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(ids).substr(0, 8), "pop3uid1");
  }
}

}  // namespace

// The processor time process pid has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream fields(stat.substr(at + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A signal while the threads digest: the session still ends as that signal
// ends it, with the marks written back, never with a handler racing them.
TEST_F(UidlThreads, SignalDuringTheDigestsEndsTheSessionCleanly) {
  std::string spool = cut_everywhere(48u << 20);
  std::size_t second = spool.find("\nFrom ", 1) + 1;
  // -1: on one core, sent once the server reads the work file for the
  // digests, and acted on before any of the list goes out.
  for (int delay_ms : {-1, 0, 3, 10, 30}) {
    SCOPED_TRACE(delay_ms);
    pop3_fixtures::mailbox::write_spool(spool);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all_)) {
        CPU_SET(c, &one);
        break;
      }
    if (delay_ms < 0) {
      ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    }
    std::string opened;
    Launched s = pop3_fixtures::mailbox::login(&opened);
    ::sched_setaffinity(0, sizeof all_, &all_);
    ASSERT_EQ(opened.rfind("+OK", 0), 0u) << opened;
    EXPECT_EQ(pop3_fixtures::command(s, "DELE 1"), "+OK message 1 marked for deletion\r\n");
    const long before = cpu_ticks(s.pid);
    s.send("UIDL\r\n");
    if (delay_ms < 0) {
      // Two ticks of the server's own time into a pass that takes several.
      ASSERT_TRUE(wait_until([&] { return cpu_ticks(s.pid) >= before + 2; })) << "the server does not digest";
    } else {
      ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
    }
    ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
    std::string out = s.read_all();
    if (delay_ms < 0) {
      EXPECT_EQ(out, "-ERR POP3 Server Abnormal Shutdown: Lost connection to client\r\n");
    }
    const std::string abort_text = "-ERR POP3 Server Abnormal Shutdown: Lost connection to client\r\n";
    EXPECT_TRUE(out.size() >= abort_text.size() && out.compare(out.size() - abort_text.size(), abort_text.size(),
                                                             abort_text) == 0)
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    EXPECT_EQ(exit_code(s.wait()), 53);
    EXPECT_FALSE(file_exists(pop3_fixtures::mailbox::WORK));
    EXPECT_TRUE(read_file(pop3_fixtures::mailbox::SPOOL) == spool.substr(second)) << "marks not written back";
  }
}
