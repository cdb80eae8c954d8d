// SPDX-License-Identifier: BSD-2-Clause
// A hundred users reading their mail at once through the real super-server
// while a delivery agent keeps appending to their spools, under flock or an
// fcntl lock by turns, and exim4 delivers to them too: every session sees its
// mailbox whole and in order,
// and in the end every spool holds exactly the mail that was not deleted,
// byte for byte.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "pop3_fixtures.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr int USERS = 100;
constexpr int ROUNDS = 5;            // sessions per user, one after another
constexpr int INITIAL = 20;          // messages in each spool at the start
constexpr int MAX_DELIVERIES = 4000; // the agent's, which stops early when the sessions end
constexpr uid_t FIRST_UID = 3000;
constexpr const char* PASSWORD = "soak pass";
const std::string QUIT_REPLY = "+OK sandbox POP3 Server (Version 1.006d) shutdown.\r\n";

// However the server misbehaves, every wait of the soak ends by then.
std::chrono::steady_clock::time_point deadline;  // set as the soak starts

std::string user_name(int u) {
  char name[16];
  std::snprintf(name, sizeof name, "soak%03d", u);
  return name;
}

std::string spool_path(int u) { return "/var/spool/mail/" + user_name(u); }

// Lines that the copies, the indexing and the sending must all keep: dots at
// a line start, quoted and unquoted "From" that is no separator, a line far
// longer than the server's line buffer.
std::string make_message(const std::string& tag, int seq) {
  // From and Date, so that exim4 adds no header of its own.
  std::string m = std::string(pop3_fixtures::mailbox::EXIM_SEPARATOR) +
                  "From: agent@example.org\nDate: Mon, 21 Dec 2026 09:00:00 +0000\nMessage-Id: <" + tag +
                  ">\nSubject: " + tag + "\n\nbody of " + tag + "\n";
  if (seq % 3 == 0) m += ".leading dot\n..two dots\n.\n";
  if (seq % 4 == 1) m += ">From a quoted line\nFrom\nFromage\n";
  if (seq % 7 == 2) m += std::string(1500 + seq % 100, 'x') + "\n";
  return m + "end of " + tag + "\n";
}

struct Mail {
  std::string text;  // separator line included
  std::string uid;   // MD5 of the text after the separator line
  bool deleted = false;
};

// Everything one user's spool has been given, in spool order.
struct Book {
  std::mutex lock;
  std::mutex delivery;
  std::vector<Mail> mails;
  std::size_t written = 0;  // mails[0, written) are in the spool for sure
};

Mail new_mail(const std::string& tag, int seq) {
  Mail m;
  m.text = make_message(tag, seq);
  m.uid = pop3_fixtures::md5_hex(m.text.substr(m.text.find('\n') + 1));
  return m;
}

// What RETR sends for a mail: its lines with CR LF, dot-stuffed, after the
// recipient line.
std::string wire_text(const Mail& m, const std::string& user, long* octets) {
  std::string rcpt = "X-POP3-Rcpt: " + user + "@sandbox\r\n";
  std::string out = rcpt;
  *octets = static_cast<long>(rcpt.size());
  std::size_t pos = m.text.find('\n') + 1;
  while (pos < m.text.size()) {
    std::size_t nl = m.text.find('\n', pos);
    std::string line = m.text.substr(pos, nl - pos);
    *octets += static_cast<long>(line.size()) + 2;
    if (!line.empty() && line[0] == '.') out += '.';
    out += line + "\r\n";
    pos = nl + 1;
  }
  return out;
}

// Appends under the lock a delivery agent takes: flock, as tools do, or an
// fcntl lock on the whole file, as the usual agents of this platform do.
bool append_locked(const std::string& path, const std::string& text, bool by_fcntl) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int r;
  do r = by_fcntl ? ::fcntl(fd, F_SETLKW, &whole) : ::flock(fd, LOCK_EX);
  while (r < 0 && errno == EINTR);
  bool ok = r == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Closing releases either lock.
  return ::close(fd) == 0 && ok;
}

class Client {
public:
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(110);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  void send(const std::string& text) const {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // One line with its CR LF; empty at the end of the connection or past the
  // deadline.
  std::string line() {
    for (;;) {
      std::size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string command(const std::string& text) {
    send(text + "\r\n");
    return line();
  }
  // The lines of a multi-line reply up to its ".\r\n", which is left out.
  std::string body() {
    std::string out;
    for (std::string l = line(); l != ".\r\n"; l = line()) {
      if (l.empty()) return out + "<connection ended>";
      out += l;
    }
    return out;
  }

private:
  int fd_ = -1;
  std::string pending_;
};

// Holds each session of a round until all of them have logged in, so that
// every user's mailbox is open at once; a session that failed earlier still
// arrives so that the others do not wait for it.
class Gate {
public:
  bool arrive_and_wait() {
    std::unique_lock held(lock_);
    ++arrived_;
    changed_.notify_all();
    return changed_.wait_until(held, deadline, [this] { return arrived_ == USERS; });
  }
  void arrive() {
    std::lock_guard held(lock_);
    ++arrived_;
    changed_.notify_all();
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

void spin_for(std::chrono::microseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Empty when the two are equal, else where they part and what follows there.
std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "differs at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (wanted " +
         std::to_string(want.size()) + "): got \"" + got.substr(at, 60) + "\", wanted \"" + want.substr(at, 60) +
         "\"";
}

// Which messages a session marks: a spread that differs per user and round.
bool marks(int u, int round, int n) { return (u * 7 + round * 3 + n * 5) % 3 == 0; }

class Soak : public ::testing::Test {
protected:
  void SetUp() override {
    SANDBOX_REQUIRED();
    const std::string hash = make_hash(PASSWORD, "$5$");
    for (int u = 0; u < USERS; ++u) {
      Account a;
      a.name = user_name(u);
      a.uid = a.gid = FIRST_UID + static_cast<uid_t>(u);
      a.shadow_field = hash;
      a.home = "/nonexistent";
      add_account(a);
      std::string spool;
      for (int i = 0; i < INITIAL; ++i) {
        books_[u].mails.push_back(new_mail(user_name(u) + "-start-" + std::to_string(i), u + i));
        spool += books_[u].mails.back().text;
      }
      books_[u].written = INITIAL;
      write_file(spool_path(u), spool, 0600);
      ASSERT_EQ(::chown(spool_path(u).c_str(), a.uid, a.gid), 0);
    }
    pop3_fixtures::mailbox::exim_setup();
    // The limit per minute well above what the soak starts.
    write_file("/tmp/inetd.conf", "127.0.0.1:110 stream tcp nowait.5000 root " +
                                      pop3_fixtures::server_path() + " pop3-server\n");
    ASSERT_EQ(run_command("/usr/sbin/inetd /tmp/inetd.conf").status, 0);
    ASSERT_TRUE(pop3_fixtures::wait_for_pop3_port()) << "inetd is not serving port 110";
  }

  // One session: every message listed by id and matched against what the
  // spool was given, some retrieved and compared byte for byte, some deleted.
  // Returns what went wrong, or nothing.
  std::string session(int u, int round) {
    bool arrived = false;
    std::string what = logged_in_session(u, round, arrived);
    if (!arrived) gates_[round].arrive();
    return what;
  }

  std::string logged_in_session(int u, int round, bool& arrived) {
    const std::string user = user_name(u);
    Book& book = books_[u];
    std::size_t floor = 0;  // surviving mails that were in the spool before we came
    {
      std::lock_guard held(book.lock);
      for (std::size_t i = 0; i < book.written; ++i) floor += book.mails[i].deleted ? 0 : 1;
    }
    Client c;
    if (!c.connect()) return "cannot connect";
    if (c.line().rfind("+OK ", 0) != 0) return "no greeting";
    if (c.command("USER " + user) != "+OK please send PASS command\r\n") return "USER refused";
    std::string opened = c.command(std::string("PASS ") + PASSWORD);
    int count = -1;
    if (std::sscanf(opened.c_str(), "+OK %d messages ready for", &count) != 1)
      return "PASS: " + opened;
    if (opened != "+OK " + std::to_string(count) + " messages ready for " + user + " in " + spool_path(u) + "\r\n")
      return "PASS: " + opened;

    arrived = true;
    if (!gates_[round].arrive_and_wait()) return "the other sessions did not all log in";
    if (c.command("UIDL") != "+OK " + std::to_string(count) + " messages; msg# and id for undeleted messages:\r\n")
      return "UIDL refused";
    std::string ids = c.body();

    // The mailbox must be the surviving mail in order: all that was there
    // before the login, and perhaps some that arrived during it.
    std::vector<std::size_t> at;  // book index of message n - 1
    std::vector<Mail> mails;      // message n - 1 as it was given
    {
      std::lock_guard held(book.lock);
      std::string want;
      for (std::size_t i = 0; i < book.mails.size() && at.size() < static_cast<std::size_t>(count); ++i) {
        if (book.mails[i].deleted) continue;
        at.push_back(i);
        mails.push_back(book.mails[i]);
        want += std::to_string(at.size()) + " " + book.mails[i].uid + "\r\n";
      }
      if (at.size() != static_cast<std::size_t>(count) || ids != want) return "UIDL list " + difference(ids, want);
    }
    if (static_cast<std::size_t>(count) < floor) return "mail delivered before the login is missing";

    for (int n = 1; n <= count; ++n) {
      if ((n + round) % 2 != 0) continue;
      long octets = 0;
      std::string want = wire_text(mails[n - 1], user, &octets);
      std::string status = c.command("RETR " + std::to_string(n));
      if (status != "+OK message " + std::to_string(n) + " (" + std::to_string(octets) + " octets):\r\n")
        return "RETR " + std::to_string(n) + ": " + status;
      std::string got = c.body();
      if (got != want) return "RETR " + std::to_string(n) + ": text " + difference(got, want);
      bytes_retrieved_ += got.size();
    }
    std::vector<std::size_t> marked;
    for (int n = 1; n <= count; ++n) {
      if (!marks(u, round, n)) continue;
      std::string reply = c.command("DELE " + std::to_string(n));
      if (reply != "+OK message " + std::to_string(n) + " marked for deletion\r\n") return "DELE: " + reply;
      marked.push_back(at[n - 1]);
    }
    // New mail lands while the spool is being written back; the reply comes
    // once that is done.
    c.send("QUIT\r\n");
    spin_for(std::chrono::microseconds((u * 31 + round * 17) % 300));
    deliver_one(u);
    std::string bye = c.line();
    if (bye != QUIT_REPLY) return "QUIT: " + bye;
    if (!c.line().empty()) return "more after QUIT";
    std::lock_guard held(book.lock);
    for (std::size_t i : marked) book.mails[i].deleted = true;
    deleted_ += marked.size();
    return "";
  }

  // Delivers one new mail to user u as an agent does: appended under flock
  // or an fcntl lock by turns, or by exim4 (its lock file and an fcntl lock).
  void deliver_one(int u, bool by_exim = false) {
    Book& book = books_[u];
    int seq = delivered_++;
    Mail m = new_mail(user_name(u) + "-new-" + std::to_string(seq), seq);
    std::string text = m.text;
    // One delivery at a time per spool, so the book keeps the spool's order.
    std::lock_guard delivering(book.delivery);
    {
      std::lock_guard held(book.lock);
      book.mails.push_back(std::move(m));
    }
    if (by_exim) ++by_exim_;
    bool ok = by_exim ? pop3_fixtures::mailbox::exim_deliver(user_name(u), text.substr(text.find('\n') + 1), "/tmp/exim-mail")
                      : append_locked(spool_path(u), text, seq % 2 == 1);
    if (!ok) {
      std::lock_guard held(agent_failures_lock_);
      agent_failures_ += "cannot deliver to " + spool_path(u) + "; ";
      return;
    }
    std::lock_guard held(book.lock);
    ++book.written;
  }

  void deliver(std::atomic<bool>& stop) {
    for (int d = 0; d < MAX_DELIVERIES && !stop; ++d) {
      deliver_one((d * 37) % USERS);
      std::this_thread::sleep_for(100us);
    }
  }

  Book books_[USERS];
  Gate gates_[ROUNDS];
  std::mutex agent_failures_lock_;
  std::string agent_failures_;
  std::atomic<std::size_t> bytes_retrieved_{0};
  std::atomic<std::size_t> deleted_{0};
  std::atomic<int> delivered_{0};
  std::atomic<int> by_exim_{0};
};

TEST_F(Soak, ConcurrentSessionsWhileMailArrivesLoseNothing) {
  const auto start = std::chrono::steady_clock::now();
  deadline = start + 50s;
  std::atomic<bool> stop{false};
  std::thread agent([&] { deliver(stop); });
  std::thread exim([&] {
    for (int d = 0; d < MAX_DELIVERIES && !stop; ++d) deliver_one((d * 53 + 11) % USERS, true);
  });
  std::vector<std::string> failures(USERS);
  std::vector<std::thread> clients;
  for (int u = 0; u < USERS; ++u)
    clients.emplace_back([&, u] {
      for (int round = 0; round < ROUNDS; ++round) {
        if (!failures[u].empty()) {
          gates_[round].arrive();
          continue;
        }
        std::string what = session(u, round);
        if (!what.empty()) failures[u] = "round " + std::to_string(round) + ": " + what;
      }
    });
  for (std::thread& t : clients) t.join();
  stop = true;
  agent.join();
  exim.join();

  EXPECT_EQ(agent_failures_, "");
  EXPECT_EQ(pop3_fixtures::mailbox::exim_queued(), "0\n");
  for (int u = 0; u < USERS; ++u) EXPECT_EQ(failures[u], "") << user_name(u);

  std::size_t bytes_checked = 0;
  for (int u = 0; u < USERS; ++u) {
    std::string want;
    for (const Mail& m : books_[u].mails)
      if (!m.deleted) want += m.text;
    std::string got = read_file(spool_path(u));
    EXPECT_EQ(difference(got, want), "") << "spool of " << user_name(u);
    bytes_checked += got.size();
  }
  // Each user's work directory keeps only its lock file.
  std::vector<std::string> left;
  for (int u = 0; u < USERS; ++u) {
    const std::string path = "/var/spool/pop/" + user_name(u);
    DIR* dir = ::opendir(path.c_str());
    ASSERT_NE(dir, nullptr) << path;
    while (dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.' && std::string(e->d_name) != "lock") left.push_back(path + "/" + e->d_name);
    ::closedir(dir);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " work files left, the first " << left[0];

  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("soak: %d sessions for %d users (%d at a time) in %.1f s; %d messages at the start, %d delivered "
              "during the sessions (%d by exim4), %zu deleted; %zu bytes retrieved and compared, %zu spool bytes "
              "checked\n",
              USERS * ROUNDS, USERS, USERS, seconds, USERS * INITIAL, delivered_.load(), by_exim_.load(),
              deleted_.load(), bytes_retrieved_.load(), bytes_checked);
  EXPECT_GT(by_exim_.load(), 0);
}

}  // namespace
