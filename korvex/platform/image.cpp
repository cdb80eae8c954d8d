/*
 * Copies a card's contents to and from a file in pieces of at most 1 MiB, common memory first.
 * Loading compares the file's size with the card's two extents before storing a byte, so a file of
 * the wrong size leaves the card untouched. Saving fills a temporary file, syncs it and renames it
 * over the target. Both return error text that starts with the path, or an empty string on
 * success.
 */
#include "image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

}  // namespace

uint64_t image_size(const Card& card) { return card.extent(false) + card.extent(true); }

std::string load_image(Card& card, const std::string& path) {
  fd_holder in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0 && errno != ENOENT) return failed(path, "cannot open", errno);
  if (in.fd < 0) {
    // An erased card, whose image is made at the end: better told now that
    // it cannot be than after the run.
    if (::access(directory_of(path).c_str(), W_OK | X_OK) != 0) return failed(path, "cannot write", errno);
    return "";
  }
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return failed(path, "cannot read", errno);
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  uint64_t common = card.extent(false), attr = card.extent(true);
  if (static_cast<uint64_t>(st.st_size) != common + attr)
    return path + ": " + std::to_string(st.st_size) + " bytes do not fit the card described, which holds " +
           std::to_string(common + attr) + " (" + hex(common) + " common, " + hex(attr) + " attribute)";
  std::vector<uint8_t> buf(piece_bytes);
  // Nothing seeks, so this order alone decides which bytes go to which memory; it must match
  // save_image. An extent of 2.5 MiB is read as 1, 1 and 0.5 MiB.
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
  // Sits in the target's directory because rename cannot cross file systems. mkostemp overwrites
  // the X's, so temp then holds the real name.
  std::string temp = path + ".XXXXXX";
  fd_holder out;
  out.fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out.fd < 0) return failed(path, "cannot write", errno);
  // Takes the error as an argument because unlink may change errno.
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
    // The mask can only be read by setting it, so it is put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // mkostemp creates the file with mode 0600, whatever the target had.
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
  // Keeps fd_holder from closing the number again, when it may belong to another file.
  out.fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
  fd_holder dir;
  dir.fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new image already has its name here, so a failed sync is not reported.
  if (dir.fd >= 0) (void)::fsync(dir.fd);
  return "";
}

}  // namespace ksim
