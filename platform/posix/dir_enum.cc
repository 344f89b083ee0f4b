// Directory listing with getdents64 into a large buffer and statx per entry on demand.
#include "platform/dir_enum.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "foundation/units.h"
#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/posix/path_at.h"

namespace plat {
namespace {

// The buffer is allocated by the first open and kept by Close, so one DirEnum can list many
// directories without allocating again.
constexpr long kListBufSize = kMiB;

// The record as the kernel lays it out in the buffer. Records vary in length with the name, so
// d_reclen, not sizeof, leads to the next one.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

void FromStatx(const struct statx& sx, EntryStat* st) {
  st->mode = sx.stx_mode;
  st->uid = sx.stx_uid;
  st->gid = sx.stx_gid;
  st->nlink = sx.stx_nlink;
  st->size = sx.stx_size;
  st->blocks = sx.stx_blocks;
  st->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->ino = sx.stx_ino;
  st->rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->atimeSec = sx.stx_atime.tv_sec;
  st->atimeNsec = sx.stx_atime.tv_nsec;
  st->mtimeSec = sx.stx_mtime.tv_sec;
  st->mtimeNsec = sx.stx_mtime.tv_nsec;
  // Not every file system reports a birth time. Without one the two fields are zero, so hasBtime
  // must be tested before they are used.
  st->hasBtime = (sx.stx_mask & STATX_BTIME) != 0;
  st->btimeSec = st->hasBtime ? sx.stx_btime.tv_sec : 0;
  st->btimeNsec = st->hasBtime ? sx.stx_btime.tv_nsec : 0;
}

bool StatxAt(int dir, const char* name, bool followLink, EntryStat* st) {
  struct statx sx;
  int flags = followLink ? 0 : AT_SYMLINK_NOFOLLOW;
  // AT_NO_AUTOMOUNT keeps a mere look at an automount point from mounting it.
  if (statx(dir, name, flags | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return FailWithErrno();
  }
  FromStatx(sx, st);
  return true;
}

}  // namespace

bool ModeIsDir(uint32_t mode) { return S_ISDIR(mode); }
bool ModeIsRegular(uint32_t mode) { return S_ISREG(mode); }
bool ModeIsLink(uint32_t mode) { return S_ISLNK(mode); }

DirEnum::DirEnum() = default;
DirEnum::~DirEnum() { Close(); }

// A failed open leaves the object closed, because the earlier listing is dropped first; Next then
// fails with EBADF.
bool DirEnum::Open(const wchar_t* path) {
  Close();
  if (!buf_) buf_.reset(new char[kListBufSize]);
  int fd = posix::OpenPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailWithErrno();
  fd_ = fd;
  return true;
}

bool DirEnum::OpenBeneath(FileHandle base, const wchar_t* rel) {
  Close();
  if (!buf_) buf_.reset(new char[kListBufSize]);
  int fd = posix::OpenBeneath(static_cast<int>(base), utf::Encode(rel),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailWithErrno();
  fd_ = fd;
  return true;
}

bool DirEnum::OpenHandle(FileHandle dir) {
  Close();
  if (!buf_) buf_.reset(new char[kListBufSize]);
  // Close may close the duplicate while the caller keeps its own handle. Listing still moves the
  // caller's position, which both share.
  int fd = fcntl(static_cast<int>(dir), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FailWithErrno();
  // The duplicate shares the position of the caller's handle: the listing starts over.
  if (lseek(fd, 0, SEEK_SET) < 0) {
    close(fd);
    return FailWithErrno();
  }
  fd_ = fd;
  return true;
}

// Returns false both at the end and on an error; only the last error, kErrNoMoreFiles at the end,
// tells them apart.
bool DirEnum::Next() {
  for (;;) {
    if (fd_ < 0) {
      errno = EBADF;
      return FailWithErrno();
    }
    // Both are zero after Close, so the first call fills the buffer; later calls refill it once
    // its records are used up.
    if (pos_ >= len_) {
      long n;
      do {
        n = syscall(SYS_getdents64, fd_, buf_.get(), kListBufSize);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return FailWithErrno();
      if (n == 0) {
        SetLastError(kErrNoMoreFiles);
        return false;
      }
      len_ = n;
      pos_ = 0;
    }
    auto* d = reinterpret_cast<LinuxDirent64*>(buf_.get() + pos_);
    // Advances before the test for "." and "..", so that the continue goes on to the next record.
    pos_ += d->d_reclen;
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    // Points into buf_, so it holds only until a refill. Stat uses these exact bytes and does not
    // depend on the decoded name encoding back to them.
    rawName_ = n;
    name_ = utf::Decode(n);
    switch (d->d_type) {
      case DT_REG: type_ = EntryType::File; break;
      case DT_DIR: type_ = EntryType::Dir; break;
      case DT_LNK: type_ = EntryType::Link; break;
      // Some file systems give no type here; a caller that needs it must ask Stat.
      case DT_UNKNOWN: type_ = EntryType::Unknown; break;
      default: type_ = EntryType::Special; break;
    }
    return true;
  }
}

// Works on the entry last returned by Next, and fails with EBADF before the first one.
bool DirEnum::Stat(EntryStat* st, bool followLink) {
  if (fd_ < 0 || !rawName_) {
    errno = EBADF;
    return FailWithErrno();
  }
  return StatxAt(fd_, rawName_, followLink, st);
}

void DirEnum::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  len_ = pos_ = 0;
  rawName_ = nullptr;
}

bool StatPath(const wchar_t* path, bool followLink, EntryStat* st) {
  posix::PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  return StatxAt(at.dir(), at.name(), followLink, st);
}

// The encoded temporary lives until the end of the full expression, so its c_str() stays valid
// during the call. A link is examined itself.
bool StatEntryAt(FileHandle dir, const wchar_t* name, EntryStat* st) {
  return StatxAt(static_cast<int>(dir), utf::Encode(name).c_str(), false, st);
}

}  // namespace plat
