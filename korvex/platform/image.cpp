// SPDX-License-Identifier: BSD-2-Clause
#include "image.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ksim {

namespace {

constexpr size_t piece_bytes = 1 << 20;

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string failed(const std::string& path, const char* what, int err) {
  return path + ": " + what + ": " + std::strerror(err);
}

// Closes on every way out.
struct fd_holder {
  int fd = -1;
  ~fd_holder() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because read may return fewer bytes than asked. Callers report errno after a false, so end
// of file, which sets none, has to be given one.
bool read_full(int fd, uint8_t* buf, size_t n) {
  while (n) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // shorter than it said it was
      return false;
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_full(int fd, const uint8_t* buf, size_t n) {
  while (n) {
    ssize_t put = ::write(fd, buf, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Gives "." for "img", "/" for "/img" and "a/b" for "a/b/img".
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

[[nodiscard]] std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A write-back's temporary file: the image's name, the writer's pid, and
// mkstemp's six characters, so that one whose writer is gone can be told
// from one being written now and from the user's own files.
[[nodiscard]] std::string temp_prefix(const std::string& path) { return path + ".ksim-"; }

// Follows symbolic links to the file they name, which need not exist yet.
[[nodiscard]] bool follow_links(const std::string& path, std::string* target, int* err) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = at;
      return true;
    }
    std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) {
      *err = n < 0 ? errno : EIO;
      return false;
    }
    link.resize(static_cast<size_t>(n));
    at = link[0] == '/' ? link : directory_of(at) + "/" + link;
  }
  *err = ELOOP;
  return false;
}

// Removes temporary files of this image whose writer no longer runs.
void remove_stale_temps(const std::string& path) {
  std::string dir = directory_of(path), prefix = base_of(temp_prefix(path));
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = name.substr(prefix.size());
    size_t dot = rest.find('.');
    if (dot == std::string::npos || dot == 0 || rest.size() - dot - 1 != 6 ||
        rest.find_first_not_of("0123456789") != dot)
      continue;
    long pid = std::strtol(rest.c_str(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      (void)::unlink((dir + "/" + name).c_str());  // best effort: the run goes on without
  }
  ::closedir(d);
}

}  // namespace

uint64_t image_size(const Card& card) { return card.extent(false) + card.extent(true); }

std::string load_image(Card& card, const std::string& path, std::string* target) {
  int err = 0;
  std::string file;
  if (!follow_links(path, &file, &err)) return failed(path, "cannot open", err);
  // Not blocking: a FIFO would otherwise hold the bench until a writer came.
  fd_holder in;
  in.fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in.fd < 0 && errno != ENOENT) return failed(path, "cannot open", errno);
  struct stat st;
  if (in.fd >= 0) {
    if (::fstat(in.fd, &st) != 0) return failed(path, "cannot read", errno);
    if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  }
  // The image is written back at every removal and at the end: better told
  // now that it cannot be than after the run.
  if (::access(directory_of(file).c_str(), W_OK | X_OK) != 0) return failed(path, "cannot write", errno);
  remove_stale_temps(file);
  *target = file;
  if (in.fd < 0) return "";  // an erased card
  uint64_t common = card.extent(false), attr = card.extent(true);
  if (static_cast<uint64_t>(st.st_size) != common + attr)
    return path + ": " + std::to_string(st.st_size) + " bytes do not fit the card described, which holds " +
           std::to_string(common + attr) + " (" + hex(common) + " common, " + hex(attr) + " attribute)";
  std::vector<uint8_t> buf(piece_bytes);
  for (bool type : {false, true}) {
    uint64_t extent = type ? attr : common;
    for (uint64_t at = 0; at < extent; at += piece_bytes) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece_bytes, extent - at));
      if (!read_full(in.fd, buf.data(), n)) return failed(path, "cannot read", errno);
      card.load(type, at, buf.data(), n);
    }
  }
  return "";
}

std::string save_image(Card& card, const std::string& path) {
  std::string temp = temp_prefix(path) + std::to_string(::getpid()) + ".XXXXXX";
  fd_holder out;
  out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out.fd < 0) return failed(path, "cannot write", errno);
  auto give_up = [&](int err) {
    ::unlink(temp.c_str());
    return failed(path, "cannot write", err);
  };
  // The new image keeps the old one's mode; a first one gets the usual.
  struct stat old;
  mode_t mode;
  if (::stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(out.fd, mode) != 0) return give_up(errno);
  std::vector<uint8_t> buf(piece_bytes);
  for (bool type : {false, true}) {
    uint64_t extent = card.extent(type);
    for (uint64_t at = 0; at < extent; at += piece_bytes) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece_bytes, extent - at));
      card.save(type, at, buf.data(), n);
      if (!write_full(out.fd, buf.data(), n)) return give_up(errno);
    }
  }
  // On disk before it takes the name, and the name on disk before we say so.
  if (::fsync(out.fd) != 0) return give_up(errno);
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return give_up(errno);
  }
  out.fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
  fd_holder dir;
  dir.fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) (void)::fsync(dir.fd);
  return "";
}

}  // namespace ksim
