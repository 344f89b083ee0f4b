/*
 * Walks a path too long for one system call down through directory handles until the rest fits.
 * Resolve leaves the handle and remaining name for dir() and name(), which hold until the next
 * Resolve or the object's end; OpenPath wraps both steps for a single open.
 */
#include "platform/posix/path_at.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/utf.h"

namespace plat::posix {

PathAt::PathAt() : dirFd_(AT_FDCWD) {}

PathAt::~PathAt() { Reset(); }

void PathAt::Reset() {
  if (ownedFd_ >= 0) close(ownedFd_);
  ownedFd_ = -1;
  dirFd_ = AT_FDCWD;
  name_.clear();
}

bool PathAt::Resolve(const wchar_t* path) { return Resolve(utf::Encode(path)); }

bool PathAt::Resolve(std::string_view path) {
  Reset();
  if (path.size() <= kMaxSyscallPath) {
    name_.assign(path);
    return true;
  }
  size_t pos = 0;
  while (path.size() - pos > kMaxSyscallPath) {
    // The last separator inside the window that one call accepts ends the next piece; the
    // root's own separator is a piece of its own.
    std::string_view window = path.substr(pos, kMaxSyscallPath);
    size_t cut = window.rfind('/');
    if (cut == std::string_view::npos) {
      Reset();
      errno = ENAMETOOLONG;
      return false;
    }
    // A cut at 0 happens only for a leading "/", because the loop below skips repeated separators.
    std::string piece(path.substr(pos, cut == 0 ? 1 : cut));
    int fd = openat(dirFd_, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      Reset();
      errno = err;
      return false;
    }
    // The previous handle may be closed only now, as openat has just resolved the piece relative
    // to it.
    if (ownedFd_ >= 0) close(ownedFd_);
    ownedFd_ = dirFd_ = fd;
    pos += cut + 1;
    while (pos < path.size() && path[pos] == '/') pos++;
  }
  name_.assign(path.substr(pos));
  // A path that ended in separators leaves nothing over; "." then names the directory just opened.
  if (name_.empty()) name_ = ".";
  return true;
}

int OpenPath(std::string_view path, int flags, unsigned mode) {
  PathAt at;
  if (!at.Resolve(path)) return -1;
  int fd;
  do {
    fd = openat(at.dir(), at.name(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenPath(const wchar_t* path, int flags, unsigned mode) {
  return OpenPath(utf::Encode(path), flags, mode);
}

}  // namespace plat::posix
