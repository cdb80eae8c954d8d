// SPDX-License-Identifier: BSD-2-Clause
// One-shot timers in whole seconds of the wall clock, served by one thread.
#pragma once

#include <ctime>

#include "wrappers.hpp"

struct timeout_entry : s_allocated {
  timeout_entry* next = nullptr;
  time_t when = 0;
  void (*action)(void*) = nullptr;  // may be null
  void* argument = nullptr;
  bool pending = false;   // in the list
  bool running = false;   // its action is running on the timer thread
  bool doomed = false;    // cancelled from its own action: freed when it returns
};

// Starts the timer thread; -1 (logged) when it cannot be started.
[[nodiscard]] int timeout_init();
// The entry is pending at once; the caller frees it with timeout_cancel.
[[nodiscard]] timeout_entry* timeout_create(int delay, void (*action)(void*), void* argument);
// Pending again with a new expiry, whether or not it has fired.
int timeout_reset(timeout_entry* entry, int delay);
// Removes and frees the entry; returns only once its action is neither
// running nor still to run.
int timeout_cancel(timeout_entry* entry);
void* timeout_thread(void* state);
