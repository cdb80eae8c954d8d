// SPDX-License-Identifier: BSD-2-Clause
#include "kept_table.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <utility>
#include <vector>

#include "keyed_hash.hpp"
#include "lazy_work.hpp"
#include "mailbox_state.hpp"
#include "message_table.hpp"
#include "session.hpp"
#include "signal_hold.hpp"
#include "spool_io.hpp"
#include "spool_lock.hpp"
#include "spool_record.hpp"
#include "startup.hpp"
#include "uid_cache.hpp"
#include "uid_threads.hpp"
#include "work_dir.hpp"


// Builds a login's message table from a record in the work directory instead of scanning the
// spool, and renews that record when the session ends. load_from_record leaves the copying of the
// spool pending, and mbox_work does it once a work file is needed. The identity and time noted at
// login later decide whether the record's times can be relied on. After a write-back, note_rewrite
// must have run before close_record, which describes the kept messages from what it noted.
void note_login(const struct stat& st) {
  mbox.login_seen = identity_of(st);
  mbox.login_seen_valid = ::clock_gettime(CLOCK_REALTIME, &mbox.login_at) == 0;
}

// The work file waits until the messages' bytes are needed.
std::optional<int> load_from_record(const char* path) {
  hash_key key;
  spool_record rec;
  if (!uid_cache_begin(mbox.dir.get(), &key) || !spool_record_read(mbox.dir.get(), key, usable_cores(), &rec))
    return std::nullopt;
  bool writable;
  unique_fd spool = open_spool(path, 0, &writable);
  if (!spool || !lock_spool(spool.get(), path, writable)) return std::nullopt;
  struct stat st;
  // Starting from RECORD_OTHER means that a failed fstat or clock reading refuses the record. The
  // fit is judged while the spool is locked.
  record_fit fit = RECORD_OTHER;
  if (::fstat(spool.get(), &st) == 0) {
    note_login(st);
    if (mbox.login_seen_valid) fit = spool_record_fit(spool.get(), st, key, usable_cores(), &rec);
  }
  unlock_spool(spool.get(), path);
  spool.reset();
  if (fit == RECORD_OTHER) return std::nullopt;

  // The whole table at once, every entry with the one recipient line.
  const std::size_t count = rec.entries.size();
  sess.msg_table = static_cast<msg_entry*>(std::malloc((count + 17) * sizeof(msg_entry)));
  if (sess.msg_table == nullptr) svr_abort(ABORT_NO_MEMORY);
  sess.msg_count = 0;
  mbox.preamble_len = rec.preamble_len;
  const std::size_t rcpt_size = std::strlen(rcpt_text()) + 1;
  std::free(mbox.table_arena);
  // One block holds the shared recipient line and room for an id per message, 32 characters and a
  // NUL. A 24-character line and 3 messages take 25 + 99 = 124 bytes. Entries point into the
  // block, so those pointers must not be passed to free one by one.
  mbox.table_arena_size = rcpt_size + count * 33;
  mbox.table_arena = static_cast<char*>(std::malloc(mbox.table_arena_size));
  if (mbox.table_arena == nullptr) svr_abort(ABORT_NO_MEMORY);
  char* rcpt = mbox.table_arena;
  std::memcpy(rcpt, sess.spare_buf.data(), rcpt_size);
  char* ids = mbox.table_arena + rcpt_size;
  for (const record_entry& e : rec.entries) {
    msg_entry& m = sess.msg_table[sess.msg_count++];
    // The record's octets leave out the recipient line, which is added here without its NUL: 500
    // recorded octets and a 24-character line give 524. table_record subtracts it again.
    m = msg_entry{e.offset, static_cast<long>(rcpt_size - 1) + e.octets, e.raw_len, 0, nullptr, rcpt};
    // A message without a recorded id keeps a null uid and uses no slot, so the ids lie packed.
    if (e.id[0] != '\0') {
      std::memcpy(ids, e.id, 32);
      ids[32] = '\0';
      m.uid = ids;
      ids += 33;
    }
    uid_cache_note(sess.msg_count - 1, e.hash);
  }
  // Everything still needed from rec is taken before it is moved into the lazy work below.
  mbox.spool_size = rec.seen.size;
  mbox.spool_mtime = timespec{rec.seen.mtime_s, rec.seen.mtime_ns};
  mbox.spool_dev = rec.seen.dev;
  mbox.spool_ino = rec.seen.ino;
  lazy_work_begin(std::move(rec), key, mbox.login_at, fit == RECORD_GREW);
  return sess.msg_count;
}

bool mbox_has_mail() { return sess.work_file != nullptr || lazy_work_pending(); }

namespace {

// The record of the table as the session loaded it, with the ids it has
// learnt since; dirty when that differs from the record on disk.
bool table_record(const hash_key& key, spool_record* r, bool* dirty) {
  if (const spool_record* loaded = lazy_work_record(dirty)) {
    *r = *loaded;
  } else {
    if (!mbox.login_seen_valid || sess.work_file == nullptr) return false;
    // The work file holds the spool as the login found it.
    *dirty = true;
    r->seen = mbox.login_seen;
    r->preamble_len = mbox.preamble_len;
    // Range 0 is the preamble, and each message without a noted hash adds one more, so hashes[k +
    // 1] belongs to unhashed[k]. With a 100-byte preamble and only message 1 unhashed, at 300 to
    // 450, from is {0, 300}, to is {100, 450}, and hashes[1] goes to entry 1.
    std::vector<std::int64_t> from{0}, to{mbox.preamble_len};
    std::vector<int> unhashed;
    std::int64_t at = mbox.preamble_len;
    for (int i = 0; i < sess.msg_count; ++i) {
      const msg_entry& m = sess.msg_table[i];
      record_entry e{at, m.offset, m.raw_len, m.octets - static_cast<long>(std::strlen(m.rcpt_line)), 0, {}};
      if (!uid_cache_hash(i, &e.hash)) {
        unhashed.push_back(i);
        from.push_back(at);
        to.push_back(m.offset + m.raw_len);
      }
      r->entries.push_back(e);
      at = m.offset + m.raw_len;
    }
    std::vector<std::uint64_t> hashes;
    if (!hash_ranges(fileno(sess.work_file), key, from, to, usable_cores(), &hashes)) return false;
    r->preamble_hash = hashes[0];
    for (std::size_t k = 0; k < unhashed.size(); ++k) r->entries[unhashed[k]].hash = hashes[k + 1];
  }
  for (int i = 0; i < sess.msg_count; ++i) {
    const char* id = sess.msg_table[i].uid;
    // Only a 32-character id fits the record's field. Comparing first keeps an unchanged record
    // from being marked dirty.
    if (id != nullptr && std::strlen(id) == 32 && std::memcmp(r->entries[i].id, id, 32) != 0) {
      std::memcpy(r->entries[i].id, id, 32);
      *dirty = true;
    }
  }
  return true;
}

// The kept messages of r where the write-back put them, with the spool's
// identity then: its length is theirs, so that mail written back after
// them is indexed as new.  False when there are none to record.
bool kept_record(spool_record* r) {
  spool_record kept;
  kept.seen = mbox.rewrite_seen;
  kept.seen.size = mbox.rewrite_kept;
  kept.preamble_len = r->preamble_len;
  kept.preamble_hash = r->preamble_hash;
  std::int64_t at = r->preamble_len;
  // Each kept message slides down over the deleted ones before it. With no preamble, messages at
  // 0, 100 and 250 and a size of 400, deleting the second moves the third to 100, lowers its
  // offset by 150 and ends at 250.
  for (std::size_t i = 0; i < r->entries.size(); ++i) {
    if ((sess.msg_table[i].flags & MSG_DELETED) != 0) continue;
    record_entry e = r->entries[i];
    const std::int64_t end = i + 1 < r->entries.size() ? r->entries[i + 1].at : r->seen.size;
    e.offset += at - e.at;
    e.at = at;
    at += end - r->entries[i].at;
    kept.entries.push_back(e);
  }
  // The lengths summed here must equal what the write-back reported, or the offsets would not
  // describe the spool.
  if (kept.entries.empty() || at != mbox.rewrite_kept) return false;
  // Just written: known by its bytes until its times are old enough.
  unsettle(&kept.seen);
  *r = std::move(kept);
  return true;
}

}  // namespace

void note_rewrite(int spool_fd, long kept_len) {
  struct stat st;
  mbox.rewrite_seen_valid = uid_cache_wanted && ::fstat(spool_fd, &st) == 0;
  if (mbox.rewrite_seen_valid) mbox.rewrite_seen = identity_of(st);
  mbox.rewrite_kept = kept_len;
}

void close_record(bool rewritten) {
  hash_key key;
  if (!uid_cache_wanted || !mbox.dir || sess.msg_count <= 0 || !uid_cache_key(&key)) return;
  spool_record r;
  bool dirty = false;
  const bool known = table_record(key, &r, &dirty);
  // After a rewrite the old record describes positions that no longer hold, so it is removed
  // unless a new one can be built.
  if (rewritten && !(known && mbox.rewrite_seen_valid && kept_record(&r))) {
    spool_record_remove(mbox.dir.get());
    return;
  }
  if (!known || !(dirty || rewritten)) return;
  if (!identity_settled(r.seen, mbox.login_at)) unsettle(&r.seen);
  uid_cache_keep_key();
  // One that cannot be written is removed: the next login scans the spool.
  (void)spool_record_write(mbox.dir.get(), key, r);
}

bool close_unread() {
  // One marked message is enough to return false, before anything is released, which leaves the
  // whole close to the caller. Otherwise the record is written first, because it needs the lazy
  // record, the directory and the table that the next calls give up.
  for (int i = 0; i < sess.msg_count; ++i)
    if ((sess.msg_table[i].flags & MSG_DELETED) != 0) return false;
  close_record(false);
  lazy_work_end();
  release_user_dir();
  free_table();
  std::free(sess.mbox_path);
  sess.mbox_path = nullptr;
  return true;
}

FILE* mbox_work() {
  if (sess.work_file != nullptr || !lazy_work_pending()) return sess.work_file;
  signal_hold hold;
  // O_EXCL refuses a name that already exists, a symlink included, so a leftover is not written
  // through.
  unique_fd work = open_in_dir(WORK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
  bool made = static_cast<bool>(work);
  if (made) note_work_created();
  bool writable;
  unique_fd spool = made ? open_spool(sess.mbox_path, 0, &writable) : unique_fd();
  // Each step runs only if the one before it succeeded; otherwise filled stays FILL_FAILED.
  made = spool && lock_spool(spool.get(), sess.mbox_path, writable);
  const fill_result filled = made ? lazy_work_fill(spool.get(), work.get()) : FILL_FAILED;
  made = filled == FILL_DONE;
  if (spool) {
    unlock_spool(spool.get(), sess.mbox_path);
    spool.reset();
  }
  // A write error may show only at close, so a failed close counts as a failed copy. The file is
  // then reopened by path for reading only.
  if (work && !work.close()) made = false;
  if (made) sess.work_file = std::fopen(sess.work_path, "re");
  if (sess.work_file == nullptr) {
    // Nothing of the spool was touched, and with no work file the session's
    // end writes nothing back.
    if (filled == FILL_CHANGED)
      syslog(LOG_MAIL | LOG_INFO, "Mailbox %s no longer holds the messages it held at login; nothing was deleted",
             sess.mbox_path);
    else
      syslog(LOG_MAIL | LOG_INFO, "Work file for %s could not be made (%s); nothing was deleted", sess.mbox_path,
             std::strerror(errno));
    remove_work_file();
    lazy_work_end();
    svr_abort(ABORT_FILE_IO);
  }
  lazy_work_done();
  return sess.work_file;
}
