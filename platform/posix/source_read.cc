// Source opens: O_NONBLOCK|O_NOFOLLOW first, type check, then blocking again; O_DIRECT with the
// alignment from statx, O_NOATIME where permitted, sequential read-ahead advice.
#include "platform/source_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/utf.h"
#include "platform/posix/fault_points.h"
#include "platform/posix/path_at.h"

namespace plat {
namespace {

// path: the whole path, as fault rules see it.
int OpenOnce(const wchar_t* path, const posix::PathAt& at, int flags) {
  int fd;
  do {
    fd = posix::FailsByRule(fault::Call::kOpen, path) ? -1 : openat(at.dir(), at.name(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// open(flags) opens the source; the rest is the same for every way of reaching it.
template <typename Open>
FileHandle OpenChecked(bool followLink, bool direct, SourceOpenResult* result, bool sequential,
                       Open open) {
  *result = SourceOpenResult{};
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOATIME;
  if (!followLink) flags |= O_NOFOLLOW;
  if (direct) flags |= O_DIRECT;
  int fd = open(flags);
  if (fd < 0 && errno == EPERM && (flags & O_NOATIME)) {
    flags &= ~O_NOATIME;  // not the owner: the access time cannot be spared
    fd = open(flags);
  }
  if (fd < 0 && errno == EINVAL && (flags & O_DIRECT)) {
    flags &= ~O_DIRECT;  // the file system takes no direct I/O
    fd = open(flags);
  }
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  struct statx sx;
  const bool examined =
      statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_DIOALIGN, &sx) == 0;
  if (!examined || !S_ISREG(sx.stx_mode)) {
    int err = examined ? EOPNOTSUPP : errno;
    close(fd);
    errno = err;
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  int fl = flags & ~O_NONBLOCK;
  if (flags & O_DIRECT) {
    if (sx.stx_mask & STATX_DIOALIGN) {
      if (sx.stx_dio_offset_align == 0) {
        fl &= ~O_DIRECT;
      } else {
        result->offsetAlign = sx.stx_dio_offset_align;
        result->memAlign = sx.stx_dio_mem_align;
      }
    } else {
      result->offsetAlign = 4096;  // not reported: the common logical block size
      result->memAlign = 4096;
    }
  }
  if (fcntl(fd, F_SETFL, fl & (O_DIRECT | O_NOATIME)) != 0) fl &= ~O_DIRECT;
  result->direct = (fl & O_DIRECT) != 0;
  result->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  result->ino = sx.stx_ino;
  result->size = static_cast<int64_t>(sx.stx_size);
  if (sequential) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

}  // namespace

FileHandle OpenSourceFile(const wchar_t* path, bool followLink, bool direct,
                          SourceOpenResult* result, bool sequential) {
  posix::PathAt at;
  if (!at.Resolve(path)) {
    *result = SourceOpenResult{};
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  return OpenChecked(followLink, direct, result, sequential,
                     [&](int flags) { return OpenOnce(path, at, flags); });
}

FileHandle OpenSourceBase(const wchar_t* dir) {
  const int fd = posix::OpenPath(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  return fd;
}

FileHandle OpenSourceFileBelow(FileHandle base, const wchar_t* path, size_t relStart, bool direct,
                               SourceOpenResult* result, bool sequential) {
  const std::string rel = utf::Encode(path + relStart);
  return OpenChecked(false, direct, result, sequential, [&](int flags) {
    int fd;
    do {
      fd = posix::FailsByRule(fault::Call::kOpen, path)
               ? -1
               : posix::OpenBeneath(static_cast<int>(base), rel, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  });
}

FileHandle ReopenForDirectRead(FileHandle handle) {
  const std::string link = "/proc/self/fd/" + std::to_string(static_cast<int>(handle));
  // Its own descriptor of a file already open, and known to be a regular one: none of a new
  // source's precautions (no blocking on a FIFO, the type check) is needed.
  int flags = O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOATIME;
  int fd = -1;
  for (int round = 0; round < 2; round++) {
    do {
      fd = posix::FailsByRule(fault::Call::kOpen, link) ? -1 : open(link.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EPERM) break;
    flags &= ~O_NOATIME;  // not the owner: the access time cannot be spared
  }
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  return fd;
}

bool SetDirectRead(FileHandle handle, bool on) {
  int fd = static_cast<int>(handle);
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return FailWithErrno();
  fl = on ? (fl | O_DIRECT) : (fl & ~O_DIRECT);
  return fcntl(fd, F_SETFL, fl) == 0 || FailWithErrno();
}

void PrefetchSource(FileHandle handle, int64_t length) {
  posix_fadvise(static_cast<int>(handle), 0, length, POSIX_FADV_WILLNEED);
}

bool SourceFileState(FileHandle handle, int64_t* size, int64_t* mtimeSec, uint32_t* mtimeNsec) {
  struct statx sx;
  if (statx(static_cast<int>(handle), "", AT_EMPTY_PATH, STATX_SIZE | STATX_MTIME, &sx) != 0) {
    return FailWithErrno();
  }
  *size = static_cast<int64_t>(sx.stx_size);
  *mtimeSec = sx.stx_mtime.tv_sec;
  *mtimeNsec = sx.stx_mtime.tv_nsec;
  return true;
}

bool ReadLinkText(const wchar_t* path, std::string* text, size_t maxLen) {
  posix::PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  text->resize(maxLen + 1);
  ssize_t n = readlinkat(at.dir(), at.name(), text->data(), text->size());
  if (n < 0) return FailWithErrno();
  if (static_cast<size_t>(n) > maxLen) {
    errno = EFBIG;
    return FailWithErrno();
  }
  text->resize(static_cast<size_t>(n));
  return true;
}

}  // namespace plat
