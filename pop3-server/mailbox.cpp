#include "mailbox.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "session.hpp"

msg_entry* msg_table = nullptr;
int msg_count = -1;
FILE* work_file = nullptr;
char* mbox_path = nullptr;
char work_path[MBOX_PATH_MAX + 1];

int mbox_open(const char* path) {
  if (work_file != nullptr) mbox_close();
  mbox_path = strdup(path);
  if (mbox_path == nullptr) svr_abort(ABORT_NO_MEMORY);
  int n = mbox_load(mbox_path);
  std::snprintf(svr_buf.data(), SVR_BUF_LIMIT, "+OK %d messages ready for %s in %s\r\n", n,
                cli_user.data(), mbox_path);
  return ST_TRANS;
}

int mbox_load(const char*) {
  last_accessed = -1;
  msg_count = 0;
  return 0;
}

int mbox_scan(int, int) { return 0; }

void mbox_close() {
  std::free(mbox_path);
  mbox_path = nullptr;
}

void mbox_atexit() {}
