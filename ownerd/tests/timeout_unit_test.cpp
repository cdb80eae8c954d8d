// SPDX-License-Identifier: BSD-2-Clause
// The timer service with its real thread and the real clock: order of
// expiry, reset, cancel, and cancel racing the action.
#include "timeout.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "settings.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<pid_t> timer_tid{0};  // the timer thread, once it has run an action

// Starts the timer thread once per process and waits for its first pass,
// after which it no longer reads the settings.
void start_service() {
  static std::once_flag once;
  std::call_once(once, [] {
    ASSERT_EQ(timeout_init(), 0);
    std::atomic<bool> fired{false};
    timeout_entry* e = timeout_create(0,
                                      [](void* f) {
                                        timer_tid = gettid();
                                        static_cast<std::atomic<bool>*>(f)->store(true);
                                      },
                                      &fired);
    auto limit = std::chrono::steady_clock::now() + 5s;
    while (!fired && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    timeout_cancel(e);
    ASSERT_TRUE(fired) << "the timer thread never ran";
  });
}

// Waits for a condition that should become true soon; false after 5 s.
template <typename Pred>
bool eventually(Pred pred) {
  auto limit = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Makes a change that wakes the timer thread, and waits until the thread
// has slept again since, with its next wake-up planned.  Only the planned
// sleep lasts: the thread can block on the service's lock only while
// someone holds it, and the change has returned.
template <typename Change>
bool timer_replans(Change change) {
  const long before = voluntary_switches(timer_tid);
  change();
  return eventually([&] { return voluntary_switches(timer_tid) > before; }) && testing_support::wait_asleep(timer_tid);
}

// An action that blocks the timer thread until the test opens it.
struct gate {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  bool left = false;

  static void action(void* self) { static_cast<gate*>(self)->pass(); }
  void pass() {
    std::unique_lock held(lock);
    entered = true;
    changed.notify_all();
    changed.wait(held, [this] { return open; });
    left = true;
  }
  void wait_entered() {
    std::unique_lock held(lock);
    EXPECT_TRUE(changed.wait_for(held, 10s, [this] { return entered; })) << "the timer thread never ran the action";
  }
  void release() {
    std::lock_guard held(lock);
    open = true;
    changed.notify_all();
  }
  bool has_left() {
    std::lock_guard held(lock);
    return left;
  }
};

// Records the order in which actions run.
struct journal {
  std::mutex lock;
  std::vector<std::string> names;
  struct mark {
    journal* to;
    std::string name;
    time_t fired_at = 0;
  };
  static void action(void* m) {
    auto* entry = static_cast<mark*>(m);
    std::lock_guard held(entry->to->lock);
    entry->fired_at = time(nullptr);
    entry->to->names.push_back(entry->name);
  }
  size_t size() {
    std::lock_guard held(lock);
    return names.size();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard held(lock);
    return names;
  }
};

// Holds the timer thread inside an action while `body` arms timers, so
// that they are all pending at once.
template <typename Body>
void while_held(Body body) {
  gate g;
  timeout_entry* holder = timeout_create(0, gate::action, &g);
  g.wait_entered();
  body();
  g.release();
  timeout_cancel(holder);
}

class Timeouts : public ::testing::Test {
protected:
  void SetUp() override { start_service(); }
};

}  // namespace

TEST_F(Timeouts, DelayZeroFiresAtOnce) {
  journal j;
  journal::mark m{&j, "now"};
  timeout_entry* e = timeout_create(0, journal::action, &m);
  EXPECT_TRUE(eventually([&] { return j.size() == 1; }));
  timeout_cancel(e);  // after firing: only freed
  // An entry without an action fires quietly and the service goes on.
  timeout_entry* quiet = timeout_create(0, nullptr, nullptr);
  journal::mark after{&j, "after"};
  timeout_entry* next = timeout_create(0, journal::action, &after);
  EXPECT_TRUE(eventually([&] { return j.size() == 2; }));
  timeout_cancel(quiet);
  timeout_cancel(next);
}

TEST_F(Timeouts, ExpiriesRunEarliestFirstAndNewestFirstWithinASecond) {
  journal j;
  journal::mark a{&j, "a"}, b{&j, "b"}, c{&j, "c"}, later{&j, "later"};
  timeout_entry *ea = nullptr, *eb = nullptr, *ec = nullptr, *el = nullptr;
  // The three must share one second; a tick in between spoils the round.
  for (int round = 0; round < 5; ++round) {
    bool same_second = false;
    while_held([&] {
      time_t before = time(nullptr);
      el = timeout_create(60, journal::action, &later);
      ea = timeout_create(0, journal::action, &a);
      eb = timeout_create(0, journal::action, &b);
      ec = timeout_create(0, journal::action, &c);
      same_second = time(nullptr) == before;
    });
    ASSERT_TRUE(eventually([&] { return j.size() == 3; }));
    for (timeout_entry* e : {ea, eb, ec, el}) timeout_cancel(e);
    if (same_second) break;
    j.names.clear();
  }
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(Timeouts, FiresWhenTheClockReachesItsSecond) {
  journal j;
  journal::mark m{&j, "one"};
  timeout_entry* e = timeout_create(1, journal::action, &m);
  time_t when = e->when;
  ASSERT_TRUE(eventually([&] { return j.size() == 1; }));
  EXPECT_EQ(m.fired_at, when);
  timeout_cancel(e);
}

// A second entry for the second the thread already sleeps until wakes no
// one, and still fires in that second, in front of the first.
TEST_F(Timeouts, AnEntryForTheSecondAlreadyAwaitedFiresThen) {
  journal j;
  journal::mark first{&j, "first"}, second{&j, "second"};
  timeout_entry *e1 = nullptr, *e2 = nullptr;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(timer_replans([&] { e1 = timeout_create(2, journal::action, &first); }));
    e2 = timeout_create(2, journal::action, &second);
    if (e1->when == e2->when) break;
    timeout_cancel(e1);
    timeout_cancel(e2);
    e1 = e2 = nullptr;
    // The thread wakes at their second for nothing, then sleeps with
    // nothing to wait for, so that the next create wakes it.
    ASSERT_TRUE(timer_replans([] {}));
  }
  ASSERT_NE(e1, nullptr) << "no two creates fell in one second";
  ASSERT_TRUE(eventually([&] { return j.size() == 2; }));
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(first.fired_at, e1->when);
  EXPECT_EQ(second.fired_at, e2->when);
  timeout_cancel(e1);
  timeout_cancel(e2);
}

// Taking the first entry away wakes no one: the thread wakes for nothing
// at its second, then sleeps until the next entry, which still fires in
// its own second, as does one put in front of the rest meanwhile.
TEST_F(Timeouts, EntriesBehindACancelledFirstFireOnTime) {
  journal j;
  journal::mark gone{&j, "gone"}, next{&j, "next"}, far_mark{&j, "far"};
  timeout_entry *far = nullptr, *head = nullptr;
  ASSERT_TRUE(timer_replans([&] { far = timeout_create(60, journal::action, &far_mark); }));
  ASSERT_TRUE(timer_replans([&] { head = timeout_create(1, journal::action, &gone); }));
  timeout_cancel(head);
  timeout_entry* e = timeout_create(2, journal::action, &next);
  ASSERT_TRUE(eventually([&] { return j.size() == 1; }));
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"next"}));
  EXPECT_EQ(next.fired_at, e->when);
  timeout_cancel(e);
  timeout_cancel(far);
}

TEST_F(Timeouts, ResetMovesAPendingEntryAndRearmsAFiredOne) {
  journal j;
  journal::mark pushed{&j, "pushed"}, pulled{&j, "pulled"}, marker{&j, "marker"};
  timeout_entry* far = timeout_create(60, journal::action, &pulled);
  timeout_entry* soon = nullptr;
  while_held([&] {
    soon = timeout_create(0, journal::action, &pushed);
    timeout_reset(soon, 60);
    timeout_reset(far, 0);
  });
  // The marker comes once the pulled entry has fired: made in the same
  // second before that, it would fire first (newest first).
  ASSERT_TRUE(eventually([&] { return j.size() == 1; }));
  timeout_entry* last = timeout_create(0, journal::action, &marker);
  ASSERT_TRUE(eventually([&] { return j.size() == 2; }));
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"pulled", "marker"}));

  // Fired and off the list, it is armed again by a reset.
  timeout_reset(far, 0);
  ASSERT_TRUE(eventually([&] { return j.size() == 3; }));
  EXPECT_EQ(j.snapshot().back(), "pulled");
  for (timeout_entry* e : {far, soon, last}) timeout_cancel(e);
}

TEST_F(Timeouts, CancelledEntriesNeverFire) {
  journal j;
  journal::mark gone{&j, "gone"}, first{&j, "first"}, stays{&j, "stays"};
  timeout_entry* kept = nullptr;
  timeout_entry* newest = nullptr;
  while_held([&] {
    kept = timeout_create(0, journal::action, &stays);
    timeout_cancel(timeout_create(0, journal::action, &gone));
    newest = timeout_create(0, journal::action, &first);
  });
  // "stays" was armed first, so it runs after anything of its second: once
  // it has run, "gone" would have run too.
  ASSERT_TRUE(eventually([&] {
    auto names = j.snapshot();
    return std::find(names.begin(), names.end(), "stays") != names.end();
  }));
  EXPECT_EQ(j.snapshot(), (std::vector<std::string>{"first", "stays"}));
  timeout_cancel(kept);
  timeout_cancel(newest);
}

TEST_F(Timeouts, CancelWaitsForTheRunningAction) {
  gate g;
  timeout_entry* e = timeout_create(0, gate::action, &g);
  g.wait_entered();
  std::atomic<bool> returned{false};
  std::atomic<pid_t> canceller_tid{0};
  bool left_before_return = false;
  std::thread canceller([&] {
    canceller_tid = gettid();
    timeout_cancel(e);
    left_before_return = g.has_left();
    returned = true;
  });
  EXPECT_TRUE(testing_support::wait_asleep(canceller_tid));
  EXPECT_FALSE(returned);
  g.release();
  canceller.join();
  EXPECT_TRUE(left_before_return);
}

namespace {

struct self_cancel {
  timeout_entry* entry = nullptr;
  timeout_entry* follow_up = nullptr;
  std::atomic<bool> done{false};
  static void action(void* p) {
    auto* s = static_cast<self_cancel*>(p);
    timeout_cancel(s->entry);
    s->follow_up = timeout_create(60, nullptr, nullptr);
    s->done = true;
  }
};

}  // namespace

TEST_F(Timeouts, AnActionMayUseTheServiceEvenOnItsOwnEntry) {
  self_cancel s;
  while_held([&] { s.entry = timeout_create(0, self_cancel::action, &s); });
  ASSERT_TRUE(eventually([&] { return s.done.load(); }));
  journal j;
  journal::mark m{&j, "after"};
  timeout_entry* e = timeout_create(0, journal::action, &m);
  EXPECT_TRUE(eventually([&] { return j.size() == 1; }));
  timeout_cancel(e);
  timeout_cancel(s.follow_up);
}

TEST_F(Timeouts, DebugModeTracesEachCall) {
  settings.debug = 1;
  ::testing::internal::CaptureStderr();
  timeout_entry* e = timeout_create(30, nullptr, nullptr);
  timeout_reset(e, 40);
  timeout_cancel(e);
  std::string err = ::testing::internal::GetCapturedStderr();
  settings.debug = 0;
  char expected[160];
  auto address = reinterpret_cast<unsigned long>(e);
  std::snprintf(expected, sizeof expected,
                "timeout_create(30, ...) -> %08lx\ntimeout_reset(%08lx, 40)\ntimeout_cancel(%08lx)\n",
                address, address, address);
  EXPECT_EQ(err, expected);
}

namespace {

// The processor time a thread has used so far.
std::chrono::nanoseconds run_time(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long ns = -1;
  stat >> ns;
  return std::chrono::nanoseconds(ns);
}

// time() turns to a new second up to a clock tick after the precise clock
// does: a thread waking at the precise second must not spin until then.
TEST_F(Timeouts, AnExpiryWakesTheThreadWithoutSpinning) {
  timespec tick{};
  ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &tick), 0);
  ASSERT_GT(tick.tv_nsec, 0);
  journal j;
  journal::mark m{&j, "one"};
  const auto before = run_time(timer_tid);
  for (size_t round = 1; round <= 3; ++round) {
    timeout_entry* e = timeout_create(1, journal::action, &m);
    ASSERT_TRUE(eventually([&] { return j.size() == round; }));
    EXPECT_EQ(m.fired_at, e->when);
    timeout_cancel(e);
  }
  // Three spins would take one and a half ticks on average.
  EXPECT_LT(run_time(timer_tid) - before, std::chrono::nanoseconds(tick.tv_nsec / 2));
}

}  // namespace
