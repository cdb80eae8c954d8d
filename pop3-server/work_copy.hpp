// SPDX-License-Identifier: BSD-2-Clause
// The spool's bytes into the work file at the floor of the file system: a
// reflink clone shares the spool's blocks, copy_file_range copies inside the
// kernel while the caller indexes; only where neither works do the bytes
// pass through the caller's read/write loop.
#pragma once

#include <sys/types.h>

#include "helper_threads.hpp"

class work_copy {
public:
  enum start_result {
    STARTED,      // under way or done; finish() tells how it ended
    UNSUPPORTED,  // nothing written: the caller copies the bytes itself
    FAILED,       // a write error (a full disk, say)
  };

  work_copy() = default;
  work_copy(const work_copy&) = delete;
  work_copy& operator=(const work_copy&) = delete;

  // Begins copying all of in, from its start to its end, into the empty out.
  start_result start(int in, int out);
  // Waits for the copy; true when it ended without error and out holds
  // exactly length bytes (what the caller's scan of in saw).
  bool finish(off_t length);

private:
  static void* run(void* self);
  bool copy_from(off_t at);

  int in_ = -1;
  int out_ = -1;
  off_t from_ = 0;  // where the helper thread starts
  bool ok_ = false;
  helper_thread thread_;  // joined before ok_ is read, and at the end
};
