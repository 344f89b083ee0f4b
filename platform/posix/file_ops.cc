#include "platform/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/posix/fault_points.h"
#include "platform/posix/path_at.h"

namespace plat {

using posix::PathAt;

namespace {

uint32_t AttributesOf(const struct stat& st, int dirFd, const char* name) {
  uint32_t attr = 0;
  if (S_ISLNK(st.st_mode)) {
    attr |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target;
    if (fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) {
      attr |= FILE_ATTRIBUTE_DIRECTORY;
    }
    return attr;
  }
  if (S_ISDIR(st.st_mode)) attr |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) attr |= FILE_ATTRIBUTE_READONLY;
  return attr ? attr : FILE_ATTRIBUTE_NORMAL;
}

bool LstatAt(const PathAt& at, struct stat* st) {
  return fstatat(at.dir(), at.name(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

uint32_t GetFileAttributesW(const wchar_t* path) {
  PathAt at;
  struct stat st;
  if (!at.Resolve(path) || !LstatAt(at, &st)) {
    FailWithErrno();
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(st, at.dir(), at.name());
}

bool GetFileInfo(const wchar_t* path, FileInfo* info) {
  PathAt at;
  struct stat st;
  if (!at.Resolve(path) || !LstatAt(at, &st)) return FailWithErrno();
  info->attributes = AttributesOf(st, at.dir(), at.name());
  info->mode = st.st_mode;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->size = static_cast<uint64_t>(st.st_size);
  info->dev = st.st_dev;
  info->ino = st.st_ino;
  info->nlink = st.st_nlink;
  return true;
}

namespace {

// Changes the permission bits of the object at path itself. The object is pinned by an
// O_PATH|O_NOFOLLOW handle, and check(st) decides on that same object, so a name swapped for
// a link or for another file in between can never redirect the change. check returns the new
// mode, or -1 to refuse with EPERM.
template <typename Check>
bool ChangeMode(const wchar_t* path, Check check) {
  int fd = posix::OpenPath(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FailWithErrno();
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    long mode = S_ISLNK(st.st_mode) ? -1 : check(st);
    if (mode < 0) {
      errno = EPERM;
      ok = false;
    } else if (static_cast<mode_t>(mode) != (st.st_mode & 07777)) {
      // fchmod refuses O_PATH handles; the /proc link reaches the pinned inode itself.
      std::string proc = "/proc/self/fd/" + std::to_string(fd);
      ok = chmod(proc.c_str(), static_cast<mode_t>(mode)) == 0;
    }
  }
  int err = errno;
  close(fd);
  if (!ok) {
    errno = err;
    return FailWithErrno();
  }
  return true;
}

}  // namespace

bool SetFileMode(const wchar_t* path, uint32_t mode) {
  return ChangeMode(path, [mode](const struct stat&) { return static_cast<long>(mode & 07777); });
}

bool ClearReadOnly(const wchar_t* path) {
  uid_t euid = geteuid();
  return ChangeMode(path, [euid](const struct stat& st) -> long {
    if (st.st_uid != euid) return -1;
    mode_t add = S_ISDIR(st.st_mode) ? (S_IWUSR | S_IXUSR) : S_IWUSR;
    return static_cast<long>((st.st_mode & 07777) | add);
  });
}

bool CreateDirectoryW(const wchar_t* path, uint32_t mode) {
  PathAt at;
  if (!at.Resolve(path) || mkdirat(at.dir(), at.name(), mode & 07777) != 0) return FailWithErrno();
  return true;
}

bool DeleteFileW(const wchar_t* path) {
  PathAt at;
  if (!at.Resolve(path) || unlinkat(at.dir(), at.name(), 0) != 0) return FailWithErrno();
  return true;
}

bool RemoveDirectoryW(const wchar_t* path) {
  PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  if (unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0) return true;
  int err = errno;
  // rmdir refuses a link (ENOTDIR); a link that stands for a directory is removed as a link.
  struct stat st;
  if (err == ENOTDIR && LstatAt(at, &st) && S_ISLNK(st.st_mode)) {
    if (unlinkat(at.dir(), at.name(), 0) == 0) return true;
    err = errno;
  }
  SetLastError(static_cast<Error>(err));
  return false;
}

bool CloseFileHandle(FileHandle handle) {
  if (handle < 0) {
    SetLastError(EBADF);
    return false;
  }
  posix::ForgetLabel(static_cast<int>(handle));
  // The descriptor is gone after close even when it reports EINTR; never close it twice.
  if (close(static_cast<int>(handle)) != 0 && errno != EINTR) return FailWithErrno();
  return true;
}

namespace {

// path: the whole path, as fault rules see it.
int OpenAt(const wchar_t* path, const PathAt& at, int flags, unsigned mode) {
  int fd;
  do {
    fd = posix::FailsByRule(fault::Call::kOpen, path) ? -1
                                                      : openat(at.dir(), at.name(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileHandle CreateFileW(const wchar_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                       uint32_t flagsAndAttributes, uint32_t createMode) {
  PathAt at;
  if (!at.Resolve(path)) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  bool queryOnly = (access & (GENERIC_READ | GENERIC_WRITE)) == 0;
  int flags = O_CLOEXEC;
  if (queryOnly) {
    flags |= O_PATH;
  } else {
    bool rd = access & GENERIC_READ, wr = access & GENERIC_WRITE;
    flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    // A FIFO would block the open until a peer appears; O_NONBLOCK lets the type check below
    // refuse it instead. The flag is cleared again for files.
    flags |= O_NONBLOCK;
  }
  bool creating = false;
  switch (disposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      creating = true;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      creating = true;
      break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      creating = true;
      break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(EINVAL); return INVALID_HANDLE_VALUE;
  }
  if (creating && queryOnly) {
    SetLastError(EINVAL);
    return INVALID_HANDLE_VALUE;
  }
  bool openLink = flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT;
  // Creating dispositions never follow a final link: writing through a link could truncate a
  // file anywhere outside the tree.
  if (creating || openLink) flags |= O_NOFOLLOW;
  if ((flagsAndAttributes & FILE_FLAG_NO_BUFFERING) && !queryOnly) flags |= O_DIRECT;

  int fd = OpenAt(path, at, flags, createMode & 07777);
  if (fd < 0 && errno == EINVAL && (flags & O_DIRECT)) {
    flags &= ~O_DIRECT;
    fd = OpenAt(path, at, flags, createMode & 07777);
  }
  if (fd < 0 && errno == ELOOP && creating && disposition != CREATE_NEW) {
    // The name is a link: replace the link itself by a new file.
    if (unlinkat(at.dir(), at.name(), 0) != 0 && errno != ENOENT) {
      FailWithErrno();
      return INVALID_HANDLE_VALUE;
    }
    fd = OpenAt(path, at, (flags & ~O_TRUNC) | O_EXCL, createMode & 07777);
  } else if (fd < 0 && errno == ELOOP && openLink && !creating) {
    fd = OpenAt(path, at, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  }
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    FailWithErrno();
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  int refuse = 0;
  if (S_ISDIR(st.st_mode)) {
    if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) refuse = EISDIR;
  } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    if (!queryOnly) refuse = EOPNOTSUPP;
  }
  if (refuse) {
    close(fd);
    SetLastError(static_cast<Error>(refuse));
    return INVALID_HANDLE_VALUE;
  }
  if (flags & O_NONBLOCK) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

bool ListDirectory(const wchar_t* path, std::vector<DirEntry>* entries) {
  entries->clear();
  int fd = posix::OpenPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailWithErrno();
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    close(fd);
    SetLastError(static_cast<Error>(err));
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, closedir);
  for (;;) {
    errno = 0;
    struct dirent* ent = readdir(dir);
    if (!ent) {
      if (errno != 0) return FailWithErrno();
      break;
    }
    const char* n = ent->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    DirEntry e;
    e.name = utf::Decode(n);
    struct stat st;
    if (fstatat(dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) == 0)
      e.attributes = AttributesOf(st, dirfd(dir), n);
    entries->push_back(std::move(e));
  }
  return true;
}

bool GetCurrentDir(std::wstring* dir) {
  // getcwd with a null buffer allocates as much as the path needs; paths beyond one page
  // are returned too.
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return FailWithErrno();
  // A current directory that was removed comes back as "(unreachable)/..." on some kernels.
  bool reachable = cwd[0] == '/';
  if (reachable) *dir = utf::Decode(cwd);
  free(cwd);
  if (!reachable) {
    SetLastError(ENOENT);
    return false;
  }
  return true;
}

bool IsSuperUser() { return geteuid() == 0; }

}  // namespace plat
