// SPDX-License-Identifier: BSD-2-Clause
#include "seccomp_filter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define POP3_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define POP3_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define POP3_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define POP3_LEAK_CHECK 1
#endif
#endif

#if defined(__x86_64__)
#define POP3_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define POP3_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

namespace {

#if defined(POP3_AUDIT_ARCH) && !defined(POP3_SANITIZED)
constexpr bool built = true;

// What the session's reads, writes and waits, OpenSSL, stdio, malloc, the
// system log and the exit need.
constexpr long allowed[] = {
    SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_close, SYS_fstat, SYS_newfstatat, SYS_lseek,
    SYS_mmap, SYS_munmap, SYS_mremap, SYS_mprotect, SYS_madvise, SYS_brk,
    SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_sigaltstack, SYS_restart_syscall,
    SYS_ppoll, SYS_pselect6, SYS_recvfrom, SYS_recvmsg, SYS_sendto, SYS_sendmsg, SYS_shutdown, SYS_fcntl,
    SYS_getpid, SYS_gettid, SYS_getppid, SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid,
    SYS_clock_gettime, SYS_gettimeofday, SYS_clock_nanosleep, SYS_nanosleep, SYS_setitimer, SYS_getitimer,
    SYS_futex, SYS_getrandom, SYS_sched_yield, SYS_exit, SYS_exit_group,
#if defined(__x86_64__)
    SYS_poll, SYS_select, SYS_alarm, SYS_time, SYS_fstatfs,
#endif
};
// Refused with EACCES: opening files (nothing to find in the empty root)
// and the system log's reconnection.
constexpr long refused[] = {
    SYS_openat, SYS_socket, SYS_connect, SYS_ioctl,
#if defined(__x86_64__)
    SYS_open,
#endif
};

// What the filter does with one call.
enum class verdict { allow, refuse, self_only, pdeathsig_only };
struct rule {
  unsigned nr;
  verdict what;
};

void add(std::vector<sock_filter>& f, sock_filter s) { f.push_back(s); }

// Set when a jump would be longer than its 8 bits.
bool too_far = false;
unsigned char offset(std::size_t n) {
  if (n > 255) too_far = true;
  return static_cast<unsigned char>(n);
}

// The instructions for one rule's call, the number already matched.
std::vector<sock_filter> action(const rule& r, unsigned self) {
  std::vector<sock_filter> f;
  switch (r.what) {
    case verdict::allow: add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)); break;
    case verdict::refuse: add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES)); break;
    case verdict::self_only:
    case verdict::pdeathsig_only:
      add(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
      add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.what == verdict::self_only ? self : unsigned{PR_SET_PDEATHSIG}, 0, 1));
      add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
      add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
      break;
  }
  return f;
}

// A search tree over the sorted rules [lo, hi): a few comparisons for any
// call, where a list would take one per rule (the kernel runs the filter
// for every number once when it is installed, and at every call after).
std::vector<sock_filter> search(const std::vector<rule>& rules, std::size_t lo, std::size_t hi, unsigned self) {
  std::vector<sock_filter> f;
  if (hi - lo <= 4) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::vector<sock_filter> then = action(rules[i], self);
      add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rules[i].nr, 0, offset(then.size())));
      f.insert(f.end(), then.begin(), then.end());
    }
    add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    return f;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  const std::vector<sock_filter> below = search(rules, lo, mid, self);
  const std::vector<sock_filter> above = search(rules, mid, hi, self);
  add(f, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, rules[mid].nr, offset(below.size()), 0));
  f.insert(f.end(), below.begin(), below.end());
  f.insert(f.end(), above.begin(), above.end());
  return f;
}
#else
constexpr bool built = false;
#endif

}  // namespace

bool prelogin_filter_built() { return built; }

void sanitizers_before_confinement() {
#ifdef POP3_LEAK_CHECK
  // The exit's leak check reads /proc and stops the threads the way a
  // tracer does, neither of which the confined process may: it runs now,
  // and not again.
  __lsan_do_leak_check();
#endif
}

bool install_prelogin_filter() {
#if defined(POP3_AUDIT_ARCH) && !defined(POP3_SANITIZED)
  std::vector<sock_filter> f;
  add(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, POP3_AUDIT_ARCH, 1, 0));
  add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  add(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 numbers would pass for others.
  add(f, BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
  add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
#endif
  // Signals only to itself (abort() raises one): the other sessions'
  // pre-login processes run as the same account.  The relay gives up the
  // parent-death signal, and nothing else.
  std::vector<rule> rules;
  for (long nr : allowed) rules.push_back({static_cast<unsigned>(nr), verdict::allow});
  for (long nr : refused) rules.push_back({static_cast<unsigned>(nr), verdict::refuse});
  rules.push_back({static_cast<unsigned>(SYS_kill), verdict::self_only});
  rules.push_back({static_cast<unsigned>(SYS_tgkill), verdict::self_only});
  rules.push_back({static_cast<unsigned>(SYS_prctl), verdict::pdeathsig_only});
  std::sort(rules.begin(), rules.end(), [](const rule& a, const rule& b) { return a.nr < b.nr; });
  const std::vector<sock_filter> tree = search(rules, 0, rules.size(), static_cast<unsigned>(getpid()));
  if (too_far) return false;
  f.insert(f.end(), tree.begin(), tree.end());

  sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0) return true;
  // A kernel without filters: the chroot and the account still hold.
  return errno == EINVAL;
#else
  return true;
#endif
}
