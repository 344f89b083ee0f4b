// Resolution of a path of any length to (directory fd, remaining name) for the *at calls.
//
// The kernel takes at most PATH_MAX - 1 bytes per call. A longer path is split at separators
// into pieces that fit: the first piece is opened as an O_PATH|O_DIRECTORY handle, each further
// piece is opened relative to the previous handle, and the last piece (the final component and
// whatever else fits) is left for the caller's *at call. Links and ".." inside the pieces
// resolve as the kernel would resolve them in the whole path. A short path uses the current
// directory's pseudo handle and costs no open.
//
// Internal to platform/posix. An object belongs to one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace plat::posix {

// The longest path, in bytes, that one system call accepts.
constexpr size_t kMaxSyscallPath = 4095;

class PathAt {
 public:
  PathAt();
  ~PathAt();
  PathAt(const PathAt&) = delete;
  PathAt& operator=(const PathAt&) = delete;

  // Splits path; false with errno set when a piece cannot be opened (ENOENT, ENOTDIR, EACCES)
  // or a single component is too long (ENAMETOOLONG).
  bool Resolve(std::string_view path);
  bool Resolve(const wchar_t* path);

  int dir() const { return dirFd_; }
  const char* name() const { return name_.c_str(); }

 private:
  void Reset();

  int dirFd_;  // AT_FDCWD or ownedFd_
  int ownedFd_ = -1;
  std::string name_;
};

// Opens path itself (any length) with open flags, as openat(2) would; -1 with errno set.
int OpenPath(const wchar_t* path, int flags, unsigned mode = 0);
int OpenPath(std::string_view path, int flags, unsigned mode = 0);

// Opens rel (relative, any length; "" is base itself) below the directory handle base with open
// flags, following no symbolic link on the way (the final one included) and never leaving
// base: a directory on the way that became a link fails the open (ELOOP, ENOTDIR or EXDEV)
// instead of leading elsewhere. One openat2 call where the kernel has it and the process may
// call it; otherwise (and for a path longer than one call takes) a walk of O_NOFOLLOW opens,
// one per directory on the way.
// -1 with errno set.
int OpenBeneath(int base, std::string_view rel, int flags);
// OpenBeneath's way without openat2, one component at a time (for its test).
int WalkBeneath(int base, std::string_view rel, int flags);

}  // namespace plat::posix
