// SPDX-License-Identifier: BSD-2-Clause
// Preloaded into the server by the suites that need a real fault of the
// process's own: when a read of the client's connection (descriptor 0)
// returns a line "FAULT NAME", the read itself makes the fault NAME inside
// the server, as a bug there would:
//   segv bus ill fpe trap sys abort
// ("sys" is the kernel's SIGSYS for a system call a seccomp filter traps).
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void fault(const char* name) {
  if (std::strncmp(name, "segv", 4) == 0) {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (std::strncmp(name, "bus", 3) == 0) {
    // A mapped page past the end of its (empty) file.
    const int fd = static_cast<int>(::syscall(SYS_memfd_create, "fault", 0));
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (page != MAP_FAILED) (void)page[0];
  } else if (std::strncmp(name, "ill", 3) == 0) {
    __builtin_trap();
  } else if (std::strncmp(name, "fpe", 3) == 0) {
    // Both operands unknown to the compiler, or 1 / x needs no division.
    volatile int one = 1, zero = 0;
    volatile int quotient = one / zero;
    (void)quotient;
  } else if (std::strncmp(name, "trap", 4) == 0) {
    asm volatile("int3");
  } else if (std::strncmp(name, "sys", 3) == 0) {
    // This thread only: getppid is trapped, everything else allowed.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0)
      ::syscall(SYS_getppid);
  } else if (std::strncmp(name, "abort", 5) == 0) {
    std::abort();
  }
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  using read_fn = ssize_t (*)(int, void*, size_t);
  static const auto next = reinterpret_cast<read_fn>(::dlsym(RTLD_NEXT, "read"));
  const ssize_t n = next(fd, buf, count);
  constexpr const char* MARK = "FAULT ";
  if (fd == 0 && n > 6 && std::memcmp(buf, MARK, 6) == 0) fault(static_cast<const char*>(buf) + 6);
  return n;
}
