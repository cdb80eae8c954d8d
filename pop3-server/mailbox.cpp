// SPDX-License-Identifier: BSD-2-Clause
// The work file: the spool is copied into a private file under the lock and
// released at once; at the end of the session the kept messages and any mail
// delivered meanwhile are written back under the lock again (write_back.cpp).
#include "mailbox.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <syslog.h>

#include "client_io.hpp"
#include "mailbox_state.hpp"
#include "recovery.hpp"
#include "signal_hold.hpp"
#include "signals.hpp"
#include "spool_io.hpp"
#include "spool_lock.hpp"
#include "startup.hpp"
#include "uid_cache.hpp"
#include "unique_fd.hpp"

namespace {

// What a load has taken, let go of on every way out but a mailbox ready
// with messages.
class load_undo {
public:
  load_undo() = default;
  ~load_undo() {
    if (kept_) return;
    if (made_work_) {
      free_table();
      remove_work_file();
    }
    release_user_dir();
  }
  load_undo(const load_undo&) = delete;
  load_undo& operator=(const load_undo&) = delete;
  void made_work() { made_work_ = true; }
  void keep() { kept_ = true; }

private:
  bool made_work_ = false;
  bool kept_ = false;
};

// Copies the locked spool into the new work file and indexes it: the number
// of messages, or -1.
[[nodiscard]] int copy_and_index(int spool_fd, unique_fd& work) {
  struct stat st;
  int count = -1;
  if (::fstat(spool_fd, &st) == 0) {
    mbox.spool_size = st.st_size;
    mbox.spool_mtime = st.st_mtim;
    mbox.spool_dev = st.st_dev;
    mbox.spool_ino = st.st_ino;
    note_login(st);
    count = mbox_scan(spool_fd, work.get());
  }
  if (!work.close()) count = -1;
  return count;
}

}  // namespace

int mbox_open(const char* path) {
  // Also drops the path of an open mailbox that held no messages.
  mbox_close();
  sess.mbox_path = strdup(path);
  if (sess.mbox_path == nullptr) svr_abort(ABORT_NO_MEMORY);
  const load_result loaded = mbox_load(sess.mbox_path);
  // A signal that came during the copy ends the session before any reply.
  act_on_signal();
  switch (loaded.status) {
    case load_status::ready:
      svr_reply(0, "+OK %d messages ready for %s in %s\r\n", loaded.messages, sess.cli_user.data(), sess.mbox_path);
      return ST_TRANS;
    case load_status::busy:
      svr_reply(0, "-ERR being read already %s\r\n", sess.mbox_path);
      break;
    case load_status::failed:
      svr_reply(0, "-ERR cannot open mailbox %s or work file (disk space for %s?)\r\n", sess.mbox_path, WORK_DIR);
      break;
  }
  std::free(sess.mbox_path);
  sess.mbox_path = nullptr;
  return ST_HALTED;
}

load_result mbox_load(const char* path) {
  signal_hold hold;
  sess.work_file = nullptr;
  sess.last_accessed = -1;
  sess.msg_count = 0;
  load_undo undo;

  // A killed session's mail goes back first, even into a spool that is
  // empty or missing now.
  build_paths(path);
  const dir_hold dir = open_user_dir();
  if (dir == dir_hold::busy) return {load_status::busy, 0};
  if (dir == dir_hold::held && !recover(path)) return {load_status::failed, 0};

  struct stat st;
  if (::stat(path, &st) != 0) {
    if (errno == EACCES) syslog(LOG_MAIL | LOG_INFO, "Permission denied on mailbox for %s", path);
    return {load_status::ready, 0};
  }
  if (st.st_size == 0) return {load_status::ready, 0};
  if (dir != dir_hold::held) return {load_status::busy, 0};
  if (uid_cache_wanted) {
    if (const std::optional<int> recorded = load_from_record(path)) {
      undo.keep();
      return {load_status::ready, *recorded};
    }
  }

  unique_fd work = open_in_dir(WORK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!work) return {load_status::busy, 0};
  note_work_created();
  undo.made_work();

  // Read-write only for the fcntl write lock; the spool is not changed here.
  bool writable;
  unique_fd spool = open_spool(path, 0, &writable);
  if (!spool || !lock_spool(spool.get(), path, writable)) return {load_status::failed, 0};
  int count = copy_and_index(spool.get(), work);
  unlock_spool(spool.get(), path);
  spool.reset();

  if (count > 0) {
    // Read-write only so that mbox_release_spent may empty it: nothing
    // writes to it during the session.
    sess.work_file = std::fopen(sess.work_path, "r+e");
    if (sess.work_file == nullptr) count = -1;
  }
  if (count < 0) return {load_status::failed, 0};
  if (count > 0) undo.keep();
  return {load_status::ready, count};
}
