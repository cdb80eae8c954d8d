// SPDX-License-Identifier: BSD-2-Clause
// Library calls that run a helper program and wait for it (liblockfile's
// setgid helper, PAM modules): the helper's end is no signal for the
// session, which takes any caught signal as the order to stop.
#pragma once

#include <csignal>
#include <ctime>
#include <pthread.h>

// Holds SIGCHLD for its life and takes off the queue what arrived meanwhile;
// one already pending when it began stays for the session to see.
class child_signal_guard {
public:
  child_signal_guard() {
    sigemptyset(&chld_);
    sigaddset(&chld_, SIGCHLD);
    held_ = ::pthread_sigmask(SIG_BLOCK, &chld_, &saved_) == 0;
    sigset_t pending;
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGCHLD) == 1;
  }
  ~child_signal_guard() {
    if (!held_) return;
    const timespec none{0, 0};
    if (!was_pending_)
      while (sigtimedwait(&chld_, nullptr, &none) == SIGCHLD) {
      }
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  child_signal_guard(const child_signal_guard&) = delete;
  child_signal_guard& operator=(const child_signal_guard&) = delete;

private:
  sigset_t chld_, saved_;
  bool held_ = false;
  bool was_pending_ = false;
};
