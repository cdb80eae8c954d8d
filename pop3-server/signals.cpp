// SPDX-License-Identifier: BSD-2-Clause
#include "signals.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session.hpp"

namespace {

// The first signal caught, 0 for none.  Handlers only set it; the session
// acts on it where it waits for the client and around the write-back, so
// that no handler re-enters malloc, stdio or syslog.  Atomic, not just
// volatile: UIDL's helper threads read it too, to stop early.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a handler may only touch lock-free atomics");
// Set while a caught signal is acted on: the shutdown must not start again
// from one of the waits or write-backs it goes through itself.
std::atomic<int> acting{0};
// Cleared once TLS starts: the fault reply cannot go through it.
volatile std::sig_atomic_t fault_reply = 1;

constexpr const char* FAULT_REPLY = "-ERR POP3 Server Abnormal Shutdown: Fatal program error!\r\n";

// The signals a fault of the process's own raises: the kernel's report of a
// bad access, a bad instruction, an arithmetic fault or a breakpoint, its
// SIGSYS for a system call a seccomp filter forbids, and abort().  Each ends
// the session as a fault.  `when_sent`: the same signal sent by another
// process ends it as a fault too; the others, sent, are unhandled signals.
struct fault_signal {
  int sig;
  bool when_sent;
};
constexpr fault_signal FAULT_SIGNALS[] = {
    {SIGBUS, true},   {SIGSEGV, true},  {SIGILL, true}, {SIGABRT, true},
    {SIGFPE, false},  {SIGTRAP, false}, {SIGSYS, false},
};

[[nodiscard]] const fault_signal* fault_entry(int sig) {
  for (const fault_signal& f : FAULT_SIGNALS)
    if (f.sig == sig) return &f;
  return nullptr;
}

// Raised by the kernel for what this process did, or by the process itself
// (abort, raise); si_pid means something only for the latter.
[[nodiscard]] bool raised_here(const siginfo_t* info) {
  return info->si_code > 0 || ((info->si_code == SI_TKILL || info->si_code == SI_USER) && info->si_pid == getpid());
}

// A fault of the process's own making cannot wait for a flag: the faulting
// code would run again, and the heap may be broken.  It ends here with only
// async-signal-safe calls; the work files it leaves are put back by the next
// login.
[[noreturn]] void own_fault() {
  if (fault_reply) {
    const std::size_t length = std::strlen(FAULT_REPLY);
    if (::send(STDOUT_FILENO, FAULT_REPLY, length, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == ENOTSOCK)
      (void)!::write(STDOUT_FILENO, FAULT_REPLY, length);
  }
  ::_exit(ABORT_FAULT);
}

void on_signal(int sig, siginfo_t* info, void*) {
  if (fault_entry(sig) != nullptr && raised_here(info)) own_fault();
  // A child's own end (the pre-login process's) is reaped where it is
  // waited for; only a SIGCHLD someone sent is a signal to act on.
  if (sig == SIGCHLD && info->si_code > 0) return;
  int none = 0;
  caught_signal.compare_exchange_strong(none, sig);
}

void catch_signal(int sig) {
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  // No SA_RESTART: a wait for the client must return to act on the flag.
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  // Refusals for numbers that cannot be caught are expected.
  (void)sigaction(sig, &action, nullptr);
}

void (*ending)(int sig) = nullptr;

}  // namespace

void set_signals() {
  for (int sig = 1; sig < 64; ++sig) catch_signal(sig);
}

void set_signal_ending(void (*end)(int sig)) { ending = end; }

bool signal_waiting() { return caught_signal != 0 && acting == 0 && ending != nullptr; }

void act_on_signal() {
  if (!signal_waiting()) return;
  acting = 1;
  ending(caught_signal);
}

void fault_reply_off() { fault_reply = 0; }

bool fault_when_sent(int sig) {
  const fault_signal* f = fault_entry(sig);
  return f != nullptr && f->when_sent;
}

int take_signal() { return caught_signal.exchange(0); }

bool wait_ready(int fd, short events) {
  // Signals are let through only inside ppoll: one caught between the check
  // and the wait would otherwise wait as long as the client.
  sigset_t all, open;
  sigfillset(&all);
  if (::pthread_sigmask(SIG_BLOCK, &all, &open) != 0) return false;
  for (;;) {
    if (signal_waiting()) {
      ::pthread_sigmask(SIG_SETMASK, &open, nullptr);
      act_on_signal();
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      continue;
    }
    pollfd p{fd, events, 0};
    const int r = ::ppoll(&p, 1, nullptr, &open);
    if (r >= 0 || errno != EINTR) {
      const int error = errno;
      ::pthread_sigmask(SIG_SETMASK, &open, nullptr);
      errno = error;
      return r >= 0;
    }
  }
}
