// SPDX-License-Identifier: BSD-2-Clause
#include "pidfile.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "wrappers.hpp"

namespace {

// The file this process wrote, kept open until start-up is over.
const char* written_path = nullptr;
int written_fd = -1;

}  // namespace

bool pidfile_wanted(const char* path) { return path && strcasecmp(path, "none") != 0; }

void write_pidfile(const char* path) {
  // Written as root: a symlink planted in its place must not send the
  // write (and the truncation) to another file.
  const int fd = s_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    syslog(LOG_ERR, "s_open(\"%s\", O_WRONLY): %m", path);
    return;
  }
  char text[64];
  const int length = s_snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (s_write(fd, text, static_cast<size_t>(length)) < 0) syslog(LOG_ERR, "s_write(fd, ..., %d): %m", fd);
  written_path = path;
  written_fd = fd;
}

void pidfile_withdraw() {
  if (!written_path) return;
  if (unlink(written_path) < 0 && errno != ENOENT) {
    if (ftruncate(written_fd, 0) < 0) syslog(LOG_ERR, "pid file \"%s\" left behind: %m", written_path);
  }
  s_close(written_fd);
  written_path = nullptr;
  written_fd = -1;
}

void pidfile_keep() {
  if (written_fd >= 0) s_close(written_fd);
  written_path = nullptr;
  written_fd = -1;
}

void pidfile_remove_if(const char* path, long pid) {
  if (!pidfile_wanted(path)) return;
  const int fd = s_open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char text[64] = {};
  const ssize_t got = read(fd, text, sizeof text - 1);
  s_close(fd);
  // Emptied by the daemon that could no longer remove it, or still ours.
  if (got < 0 || (got > 0 && std::strtol(text, nullptr, 10) != pid)) return;
  if (unlink(path) < 0) syslog(LOG_ERR, "unlink(\"%s\") failed: %m", path);
}
