#include "seccomp_filter.hpp"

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

void add(std::vector<sock_filter>& f, sock_filter s) { f.push_back(s); }

// The call with arg0's low word equal to `value`: then `then`, else death.
void only_for(std::vector<sock_filter>& f, long nr, unsigned value, unsigned then) {
  add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 4));
  add(f, BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
  add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
  add(f, BPF_STMT(BPF_RET | BPF_K, then));
  add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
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
  for (long nr : allowed) {
    add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  for (long nr : refused) {
    add(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
  }
  // Signals only to itself (abort() raises one): the other sessions'
  // pre-login processes run as the same account.
  const auto self = static_cast<unsigned>(getpid());
  only_for(f, SYS_kill, self, SECCOMP_RET_ALLOW);
  only_for(f, SYS_tgkill, self, SECCOMP_RET_ALLOW);
  // The relay gives up the parent-death signal, and nothing else.
  only_for(f, SYS_prctl, PR_SET_PDEATHSIG, SECCOMP_RET_ALLOW);
  add(f, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));

  sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0) return true;
  // A kernel without filters: the chroot and the account still hold.
  return errno == EINVAL;
#else
  return true;
#endif
}
