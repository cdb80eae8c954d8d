// SPDX-License-Identifier: BSD-2-Clause
// Blocks every signal for the life of the holder: the copy and the
// write-back run to their end without an interrupted call, and a signal
// caught meanwhile is acted on after them (act_on_signal).  The fault
// signals too, since another process can send them; a real fault while they
// are blocked ends the process at once, and no exit handler removes the
// files.
#pragma once

#include <csignal>

class signal_hold {
public:
  signal_hold() {
    sigset_t all;
    sigfillset(&all);
    held_ = sigprocmask(SIG_BLOCK, &all, &saved_) == 0;
  }
  ~signal_hold() { release(); }
  void release() {
    if (held_) sigprocmask(SIG_SETMASK, &saved_, nullptr);
    held_ = false;
  }
  signal_hold(const signal_hold&) = delete;
  signal_hold& operator=(const signal_hold&) = delete;

private:
  sigset_t saved_;
  bool held_;
};
