// SPDX-License-Identifier: BSD-2-Clause
// Preloaded into the server by the NFS suite: every file system reads as
// NFS to fstatfs(), and with NFS_SHIM_LOST_RENAME set, a rename onto a name
// of that value is done and then reported ENOENT, as a client that sent the
// RENAME again after a lost reply sees it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/vfs.h>

namespace {

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int as_nfs(int r, struct statfs* fs) {
  if (r == 0) fs->f_type = NFS_SUPER_MAGIC;
  return r;
}

}  // namespace

extern "C" int fstatfs(int fd, struct statfs* fs) {
  static auto real = next<int (*)(int, struct statfs*)>("fstatfs");
  return as_nfs(real(fd, fs), fs);
}

extern "C" int fstatfs64(int fd, struct statfs64* fs) {
  static auto real = next<int (*)(int, struct statfs64*)>("fstatfs64");
  const int r = real(fd, fs);
  if (r == 0) fs->f_type = NFS_SUPER_MAGIC;
  return r;
}

extern "C" int renameat(int olddir, const char* from, int newdir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  const int r = real(olddir, from, newdir, to);
  const char* lost = std::getenv("NFS_SHIM_LOST_RENAME");
  if (r == 0 && lost != nullptr && std::strcmp(lost, to) == 0) {
    errno = ENOENT;
    return -1;
  }
  return r;
}
