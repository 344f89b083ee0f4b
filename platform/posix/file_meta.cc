#include "platform/file_meta.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/posix/path_at.h"

namespace plat {

using posix::PathAt;

namespace {

int Fd(FileHandle h) { return static_cast<int>(h); }

int OpenAtRetry(int dir, const char* name, int flags, unsigned mode) {
  int fd;
  do {
    fd = openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool Fail(int err) {
  SetLastError(static_cast<Error>(err));
  return false;
}

timespec ToTimespec(const TimeSpec& t) {
  timespec ts;
  if (t.omit) {
    ts.tv_sec = 0;
    ts.tv_nsec = UTIME_OMIT;
  } else {
    ts.tv_sec = static_cast<time_t>(t.sec);
    ts.tv_nsec = static_cast<long>(t.nsec);
  }
  return ts;
}

}  // namespace

// Phases: (1) a special file or link at the name is removed without being opened (a FIFO
// would block, a device open has side effects, a link would lead outside the tree); (2) the
// name is opened without truncation, never following a link (one that appears in between
// fails with ELOOP and is replaced once more); (3) the opened object must be a regular file
// that is not the source itself; (4) only then is it emptied.
//
// A name expected to be free is first tried with O_EXCL: an open that creates the file
// cannot have met a link, FIFO, device, directory or the source, and the new file is empty, so
// none of the steps above is needed (nor O_NONBLOCK, which only guards opens of FIFOs and
// devices). An existing entry fails that open with EEXIST and takes the steps above.
bool CreateDestFile(const wchar_t* path, bool direct, uint64_t notDev, uint64_t notIno,
                    DestFile* out, bool likelyNew) {
  out->handle = INVALID_HANDLE_VALUE;
  out->direct = false;
  PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  if (likelyNew) {
    int xflags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (direct) xflags |= O_DIRECT;
    int fd = OpenAtRetry(at.dir(), at.name(), xflags, 0600);
    if (fd < 0 && errno == EINVAL && (xflags & O_DIRECT)) {
      xflags &= ~O_DIRECT;
      fd = OpenAtRetry(at.dir(), at.name(), xflags, 0600);
    }
    if (fd >= 0) {
      out->handle = fd;
      out->direct = (xflags & O_DIRECT) != 0;
      return true;
    }
    // Whatever failed, the steps below decide (and report) as they would have without the hint.
  }
  struct stat st;
  if (fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode)) {
    if (unlinkat(at.dir(), at.name(), 0) != 0 && errno != ENOENT) return FailWithErrno();
  }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (direct) flags |= O_DIRECT;
  int fd = OpenAtRetry(at.dir(), at.name(), flags, 0600);
  if (fd < 0 && errno == EINVAL && (flags & O_DIRECT)) {
    flags &= ~O_DIRECT;  // the file system refuses direct I/O: write through the cache
    fd = OpenAtRetry(at.dir(), at.name(), flags, 0600);
  }
  for (int tries = 0; fd < 0 && (errno == ELOOP || errno == ENXIO) && tries < 3; tries++) {
    // A link (or a FIFO) took the name after the check above.
    if (unlinkat(at.dir(), at.name(), 0) != 0 && errno != ENOENT) return FailWithErrno();
    fd = OpenAtRetry(at.dir(), at.name(), flags | O_EXCL, 0600);
  }
  if (fd < 0) return FailWithErrno();
  int refuse = 0;
  if (fstat(fd, &st) != 0) {
    refuse = errno;
  } else if (S_ISDIR(st.st_mode)) {
    refuse = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    refuse = EOPNOTSUPP;
  } else if (notIno != 0 && st.st_dev == notDev && st.st_ino == notIno) {
    refuse = EACCES;  // the destination is the source: emptying it would lose the data
  } else if (st.st_size != 0 && ftruncate(fd, 0) != 0) {
    refuse = errno;
  }
  if (refuse) {
    close(fd);
    return Fail(refuse);
  }
  // F_SETFL takes only the status flags (O_DIRECT, O_NONBLOCK, O_APPEND, ...): the ones this
  // open used are known, so no F_GETFL is needed to keep O_DIRECT while O_NONBLOCK goes.
  fcntl(fd, F_SETFL, flags & O_DIRECT);
  out->handle = fd;
  out->direct = (flags & O_DIRECT) != 0;
  return true;
}

FileHandle ReopenBuffered(FileHandle handle) {
  std::string proc = "/proc/self/fd/" + std::to_string(Fd(handle));
  int fd = OpenAtRetry(AT_FDCWD, proc.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  return fd;
}

FileHandle OpenDirForMeta(const wchar_t* path) {
  PathAt at;
  if (!at.Resolve(path)) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  int fd = OpenAtRetry(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  return fd;
}

bool ExtendFile(FileHandle handle, int64_t size, bool allocate) {
  if (allocate) {
    // Never posix_fallocate: where the file system cannot reserve, glibc would write zeros
    // over the whole file.
    if (fallocate(Fd(handle), 0, 0, size) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return FailWithErrno();
  }
  return SetFileSize(handle, size);
}

bool SetFileSize(FileHandle handle, int64_t size) {
  int r;
  do {
    r = ftruncate(Fd(handle), size);
  } while (r != 0 && errno == EINTR);
  return r == 0 || FailWithErrno();
}

bool WriteAt(FileHandle handle, const uint8_t* data, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(Fd(handle), data + done, length - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailWithErrno();
    }
    if (n == 0) return Fail(ENOSPC);
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SyncFileData(FileHandle handle) {
  return fdatasync(Fd(handle)) == 0 || FailWithErrno();
}

bool SetHandleTimes(FileHandle handle, const TimeSpec& atime, const TimeSpec& mtime) {
  timespec ts[2] = {ToTimespec(atime), ToTimespec(mtime)};
  return futimens(Fd(handle), ts) == 0 || FailWithErrno();
}

bool SetPathTimes(const wchar_t* path, const TimeSpec& atime, const TimeSpec& mtime) {
  PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  timespec ts[2] = {ToTimespec(atime), ToTimespec(mtime)};
  return utimensat(at.dir(), at.name(), ts, AT_SYMLINK_NOFOLLOW) == 0 || FailWithErrno();
}

bool SetHandleMode(FileHandle handle, uint32_t mode) {
  return fchmod(Fd(handle), mode & 07777) == 0 || FailWithErrno();
}

bool SetHandleOwner(FileHandle handle, uint32_t uid, uint32_t gid) {
  return fchown(Fd(handle), uid, gid) == 0 || FailWithErrno();
}

bool SetPathOwner(const wchar_t* path, uint32_t uid, uint32_t gid) {
  PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  return fchownat(at.dir(), at.name(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 || FailWithErrno();
}

bool GetHandleInfo(FileHandle handle, HandleInfo* info) {
  struct stat st;
  if (fstat(Fd(handle), &st) != 0) return FailWithErrno();
  info->mode = st.st_mode;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->size = st.st_size;
  info->dev = st.st_dev;
  info->ino = st.st_ino;
  return true;
}

bool CreateHardLink(const wchar_t* path, const wchar_t* existing) {
  PathAt to, from;
  if (!to.Resolve(path) || !from.Resolve(existing)) return FailWithErrno();
  return linkat(from.dir(), from.name(), to.dir(), to.name(), 0) == 0 || FailWithErrno();
}

bool CreateSymlink(const wchar_t* path, std::string_view target) {
  PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  std::string text(target);  // the call needs a terminated text
  return symlinkat(text.c_str(), at.dir(), at.name()) == 0 || FailWithErrno();
}

bool ReadSymlink(const wchar_t* path, std::string* target) {
  PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlinkat(at.dir(), at.name(), buf.data(), buf.size());
    if (n < 0) return FailWithErrno();
    if (static_cast<size_t>(n) < buf.size()) {
      target->assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

bool CreateSpecialFile(const wchar_t* path, uint32_t mode, uint64_t rdev) {
  PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  mode_t perm = mode & 0600;
  int r;
  if (S_ISFIFO(mode)) {
    r = mkfifoat(at.dir(), at.name(), perm);
  } else if (S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
    r = mknodat(at.dir(), at.name(), (mode & S_IFMT) | perm, static_cast<dev_t>(rdev));
  } else {
    return Fail(EINVAL);
  }
  return r == 0 || FailWithErrno();
}

bool RenameNoReplace(const wchar_t* from, const wchar_t* to) {
  PathAt a, b;
  if (!a.Resolve(from) || !b.Resolve(to)) return FailWithErrno();
  if (renameat2(a.dir(), a.name(), b.dir(), b.name(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return FailWithErrno();
  // The file system cannot refuse to replace: a file gets its new name as a second link
  // (which fails when the name exists) and loses the old one.
  struct stat st;
  if (fstatat(a.dir(), a.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FailWithErrno();
  if (!S_ISDIR(st.st_mode)) {
    if (linkat(a.dir(), a.name(), b.dir(), b.name(), 0) == 0) {
      if (unlinkat(a.dir(), a.name(), 0) == 0) return true;
      int err = errno;
      unlinkat(b.dir(), b.name(), 0);
      return Fail(err);
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return FailWithErrno();
  }
  // Nor links (FAT and exFAT, also through FUSE): the new name is checked to be free just
  // before a plain rename, the closest such a file system comes to refusing.
  struct stat existing;
  if (fstatat(b.dir(), b.name(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return Fail(EEXIST);
  if (errno != ENOENT) return FailWithErrno();
  if (renameat(a.dir(), a.name(), b.dir(), b.name()) != 0) return FailWithErrno();
  return true;
}

namespace {

// Removes the entry `name` of the directory dirFd; `shown` is its path for failure reports.
// Directories are entered from their parent's handle with O_NOFOLLOW, so an entry swapped for
// a link in the meantime is never followed.
bool RemoveEntry(int dirFd, const std::string& name, const std::string& shown,
                 RemovedCounts* counts, std::string* failed) {
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    *failed = shown;
    return FailWithErrno();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      *failed = shown;
      return FailWithErrno();
    }
    counts->files++;
    if (S_ISREG(st.st_mode)) counts->bytes += st.st_size;
    return true;
  }
  int fd = OpenAtRetry(dirFd, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    *failed = shown;
    return FailWithErrno();
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    *failed = shown;
    return FailWithErrno();
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = readdir(dir)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  if (errno != 0) {
    closedir(dir);
    *failed = shown;
    return FailWithErrno();
  }
  bool ok = true;
  for (const std::string& n : names) {
    if (!RemoveEntry(dirfd(dir), n, shown + "/" + n, counts, failed)) {
      ok = false;
      break;
    }
  }
  int err = errno;
  closedir(dir);
  if (!ok) return Fail(err);
  if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    *failed = shown;
    return FailWithErrno();
  }
  counts->dirs++;
  return true;
}

}  // namespace

bool RemoveTree(const wchar_t* path, RemovedCounts* counts, std::wstring* failedPath) {
  PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  std::string whole = utf::Encode(path);
  std::string failed;
  if (RemoveEntry(at.dir(), at.name(), whole, counts, &failed)) return true;
  Error err = LastError();
  if (failedPath) *failedPath = utf::Decode(failed);
  SetLastError(err);
  return false;
}

}  // namespace plat
