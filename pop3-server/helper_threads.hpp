// SPDX-License-Identifier: BSD-2-Clause
// The one way the server starts threads of its own (the index, the digests,
// the kernel copy).  Every helper starts with all signals blocked: signals
// reach the session's thread alone, which acts on them once the helpers'
// work is over.  A helper that cannot be started is no error: its work is
// done on the calling thread instead.
#pragma once

#include <pthread.h>

// Most threads one piece of work is split over: past this many, the reads
// of one file gain nothing from more.
inline constexpr int HELPER_THREADS_MAX = 64;

class helper_thread {
public:
  helper_thread() = default;
  ~helper_thread() { join(); }
  helper_thread(const helper_thread&) = delete;
  helper_thread& operator=(const helper_thread&) = delete;

  // Runs fn(arg) on a new thread; false when none could be started (or the
  // signals could not be blocked for it), and fn has not run.
  [[nodiscard]] bool start(void* (*fn)(void*), void* arg);
  // Waits for the thread to end; nothing when none runs.
  void join();

private:
  pthread_t id_{};
  bool running_ = false;
};

// Runs work(context, part) for every part below parts: part 0 on this
// thread, each other on a helper of its own, or on this thread after part 0
// when its helper did not start (or there are more than HELPER_THREADS_MAX).
// Returns once every part has ended.
void run_parts(int parts, void (*work)(void* context, int part), void* context);

// The same for an array of records, one a part: fn(&parts[k]).
template <typename Part>
void run_parts(Part* parts, int count, void* (*fn)(void*)) {
  struct each {
    Part* parts;
    void* (*fn)(void*);
  } call{parts, fn};
  run_parts(
      count, [](void* context, int k) {
        const each& c = *static_cast<const each*>(context);
        c.fn(&c.parts[k]);
      },
      &call);
}
