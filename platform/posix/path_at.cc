#include "platform/posix/path_at.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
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

namespace {

// Whether openat2 can be called: kernels before 5.6 lack it, and a system-call filter (of a
// container, say) may refuse it with any error. Asked once, with an open that cannot fail
// otherwise.
bool HaveOpenat2() {
  static const bool have = [] {
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof(how)));
    if (fd < 0) return false;
    close(fd);
    return true;
  }();
  return have;
}

int OpenAtRetry(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int WalkBeneath(int base, std::string_view rel, int flags) {
  int cur = base;
  int owned = -1;
  size_t pos = 0;
  for (;;) {
    while (pos < rel.size() && rel[pos] == '/') pos++;
    const size_t end = rel.find('/', pos);
    const bool last =
        end == std::string_view::npos || rel.find_first_not_of('/', end) == std::string_view::npos;
    std::string comp(
        rel.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (comp.empty()) comp = ".";
    int fd = -1;
    if (comp == "..") {
      errno = EXDEV;  // names from a listing never climb; a path that does leaves base
    } else {
      const int f = last ? flags | O_NOFOLLOW | (end != std::string_view::npos ? O_DIRECTORY : 0)
                         : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      fd = OpenAtRetry(cur, comp.c_str(), f);
    }
    if (owned >= 0) {
      const int err = errno;
      close(owned);
      errno = err;
    }
    if (fd < 0 || last) return fd;
    owned = cur = fd;
    pos = end + 1;
  }
}

int OpenBeneath(int base, std::string_view rel, int flags) {
  if (rel.size() <= kMaxSyscallPath && HaveOpenat2()) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const std::string p = rel.empty() ? std::string(".") : std::string(rel);
    int fd;
    int rounds = 0;
    do {
      fd = static_cast<int>(syscall(SYS_openat2, base, p.c_str(), &how, sizeof(how)));
      // EAGAIN: a rename or mount raced with the resolution; asked again a few times.
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++rounds < 8)));
    // A filter that came in after the first check (a child that installed one) refuses the call
    // itself: the walk decides then.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  }
  return WalkBeneath(base, rel, flags);
}

}  // namespace plat::posix
