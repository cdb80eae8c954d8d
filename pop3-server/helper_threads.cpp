// SPDX-License-Identifier: BSD-2-Clause
#include "helper_threads.hpp"

#include <array>
#include <csignal>

// Runs a piece of work split over several threads, with the calling thread filling in for helpers
// that did not start. run_parts launches a helper for each later part, does part 0 itself, then
// goes through the parts again, joining or doing each. running_ records whether there is a thread
// to wait for, so a second join does nothing.
bool helper_thread::start(void* (*fn)(void*), void* arg) {
  if (running_) return false;
  // The new thread takes the creator's mask: all blocked for the moment of
  // its creation, then the creator's own again.
  sigset_t all, saved;
  sigfillset(&all);
  if (::pthread_sigmask(SIG_BLOCK, &all, &saved) != 0) return false;
  running_ = ::pthread_create(&id_, nullptr, fn, arg) == 0;
  (void)::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return running_;
}

void helper_thread::join() {
  if (!running_) return;
  (void)::pthread_join(id_, nullptr);
  running_ = false;
}

namespace {

struct part_call {
  void (*work)(void*, int);
  void* context;
  int part;
};

void* run_part(void* arg) {
  const part_call& call = *static_cast<const part_call*>(arg);
  call.work(call.context, call.part);
  return nullptr;
}

}  // namespace

void run_parts(int parts, void (*work)(void* context, int part), void* context) {
  // Each helper reads its entry here through a pointer, so the array must outlive them all. With
  // 70 parts, helpers get 1 to 63 and this thread does 0, then 64 to 69.
  std::array<part_call, HELPER_THREADS_MAX> calls;
  std::array<helper_thread, HELPER_THREADS_MAX> helpers;
  std::array<bool, HELPER_THREADS_MAX> started{};
  for (int k = 1; k < parts && k < HELPER_THREADS_MAX; ++k) {
    calls[k] = part_call{work, context, k};
    started[k] = helpers[k].start(run_part, &calls[k]);
  }
  if (parts > 0) work(context, 0);
  for (int k = 1; k < parts; ++k) {
    if (k < HELPER_THREADS_MAX && started[k])
      helpers[k].join();
    else
      work(context, k);
  }
}
