// SPDX-License-Identifier: BSD-2-Clause
#include "nfs_safe.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "spool_lock.hpp"

// Renames within one directory and settles ENOENT on NFS by looking up both names; a real failure
// returns with renameat's errno, which the lookups can overwrite.
bool rename_in(int dir, const char* from, const char* to) {
  if (::renameat(dir, from, dir, to) == 0) return true;
  const int err = errno;
  if (err == ENOENT && on_nfs(dir) && ::faccessat(dir, from, F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT && ::faccessat(dir, to, F_OK, AT_SYMLINK_NOFOLLOW) == 0)
    return true;
  errno = err;
  return false;
}
