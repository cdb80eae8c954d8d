// SPDX-License-Identifier: BSD-2-Clause
// Steps of the write-back that NFS can report wrongly.
#pragma once

// renameat(dir, from, dir, to), true once the rename is done.  Over NFS a
// RENAME whose reply was lost is sent again and answered ENOENT though the
// first one went through: with `from` gone and `to` present in a directory
// no one else writes, that is success.
[[nodiscard]] bool rename_in(int dir, const char* from, const char* to);
