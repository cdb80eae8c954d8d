// SPDX-License-Identifier: BSD-2-Clause
// The helper-thread launcher: every helper starts with all signals blocked,
// the caller's mask is left as it was, and work whose thread cannot start
// still runs, once, on the caller's thread.
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper_threads.hpp"
#include "support.hpp"

namespace {

// The signals the session acts on, and a real-time one.
const int WATCHED[] = {SIGALRM, SIGHUP, SIGTERM, SIGPIPE, SIGURG, SIGINT, SIGUSR1, SIGCHLD, SIGRTMIN + 3};

struct seen {
  pthread_t thread;
  bool all_blocked;
  std::atomic<int> runs{0};
};

bool watched_blocked() {
  sigset_t mask;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return false;
  for (int sig : WATCHED)
    if (sigismember(&mask, sig) != 1) return false;
  return true;
}

void note(seen& s) {
  s.thread = ::pthread_self();
  s.all_blocked = watched_blocked();
  ++s.runs;
}

// The caller's mask opened wide, so that blocked signals in a helper can
// only be the launcher's doing.
void open_mask() {
  sigset_t none;
  sigemptyset(&none);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);
}

constexpr int PARTS = HELPER_THREADS_MAX + 6;

}  // namespace

TEST(HelperThreads, StartWithEverySignalBlockedAndLeaveTheCallersMask) {
  open_mask();
  std::array<seen, PARTS> parts;
  run_parts(
      PARTS, [](void* context, int k) { note(static_cast<seen*>(context)[k]); }, parts.data());
  for (int k = 0; k < PARTS; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(parts[k].runs, 1);
    // Part 0, and the parts past the most helpers, are the caller's.
    const bool here = k == 0 || k >= HELPER_THREADS_MAX;
    EXPECT_EQ(::pthread_equal(parts[k].thread, ::pthread_self()) != 0, here);
    EXPECT_EQ(parts[k].all_blocked, !here);
  }

  seen single;
  helper_thread helper;
  ASSERT_TRUE(helper.start(
      [](void* arg) -> void* {
        note(*static_cast<seen*>(arg));
        return nullptr;
      },
      &single));
  helper.join();
  EXPECT_EQ(single.runs, 1);
  EXPECT_TRUE(single.all_blocked);
  EXPECT_FALSE(watched_blocked());
}

TEST(HelperThreads, WorkWhoseThreadCannotStartRunsOnTheCaller) {
  open_mask();
  // In a child of its own: the kernel refuses it every new thread, as at a
  // process limit, and so it must end without the sanitizers' exit work.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!testing_support::fail_syscall_always(SYS_clone3, EAGAIN) ||
        !testing_support::fail_syscall_always(SYS_clone, EAGAIN))
      _exit(2);
    std::array<seen, 5> parts;
    run_parts(
        5, [](void* context, int k) { note(static_cast<seen*>(context)[k]); }, parts.data());
    int faults = 0;
    for (const seen& s : parts)
      if (s.runs != 1 || !::pthread_equal(s.thread, ::pthread_self())) faults |= 4;
    helper_thread helper;
    if (helper.start([](void*) -> void* { return nullptr; }, nullptr)) faults |= 8;
    helper.join();
    if (watched_blocked()) faults |= 16;
    _exit(faults);
  }
  // 2: no filter; 4: a part not run once on the caller; 8: a thread started;
  // 16: the caller's mask changed.
  const std::optional<int> status = testing_support::wait_child(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(testing_support::exit_code(*status), 0);
}
