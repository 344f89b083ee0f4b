#include "platform/volume_info.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <random>
#include <string_view>

#include "foundation/utf.h"
#include "platform/block_device.h"
#include "platform/error.h"
#include "platform/mount_table.h"
#include "platform/posix/path_at.h"

namespace plat {

namespace {

bool IsWebDavMount(const std::string& fsType, const std::string& source) {
  return fsType == "davfs" || fsType == "fuse.davfs" || fsType == "fuse.davfs2" ||
         source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0;
}

// Whether the file system knows the extended attribute namespace of name: asking for an
// attribute that is not there says ENODATA where the namespace exists, EOPNOTSUPP where not.
bool KnowsAttribute(const std::string& path, const char* name) {
  if (lgetxattr(path.c_str(), name, nullptr, 0) >= 0) return true;
  return errno != EOPNOTSUPP;
}

// An unnamed temporary file in dir, or -1 (errno set).
int OpenProbeFile(const std::string& dir) {
  return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool IsExtFamily(const std::string& fsType) {
  return fsType == "ext2" || fsType == "ext3" || fsType == "ext4";
}

uint32_t ReadSysfsNumber(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  uint32_t value = 0;
  std::from_chars(buf, buf + n, value);
  return value;
}

// The logical block size of the block device dev (a partition answers with its disk's).
uint32_t LogicalBlockSize(dev_t dev) {
  const std::string base =
      "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  uint32_t size = ReadSysfsNumber(base + "/queue/logical_block_size");
  if (size == 0) size = ReadSysfsNumber(base + "/../queue/logical_block_size");
  return size;
}

// The O_DIRECT alignment of files on the file system holding dir; 0 when unknown.
uint32_t DirectIoAlignment(const std::string& dir) {
  int fd = OpenProbeFile(dir);
  if (fd >= 0) {
    struct statx stx;
    const bool known =
        statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 && (stx.stx_mask & STATX_DIOALIGN);
    close(fd);
    // An alignment of 0 means the file system takes no unbuffered I/O on this file.
    if (known) return stx.stx_dio_offset_align;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return 0;
  if (major(st.st_dev) != 0) return LogicalBlockSize(st.st_dev);
  // Anonymous device numbers (btrfs, tmpfs): the mount source may be the block device.
  MountEntry mount;
  const std::wstring wide = utf::Decode(dir);
  struct stat src;
  if (MountOfPath(wide.c_str(), &mount) && !mount.source.empty() && mount.source[0] == '/' &&
      stat(mount.source.c_str(), &src) == 0 && S_ISBLK(src.st_mode)) {
    return LogicalBlockSize(src.st_rdev);
  }
  return 0;
}

// The kernel's own text for an open path handle, through /proc.
bool KernelPathOf(int fd, std::string* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = readlink(link, buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (buf.empty() || buf[0] != '/') return false;  // "anon_inode:", a deleted object
  *out = std::move(buf);
  return true;
}

}  // namespace

bool GetVolumeInformation(const wchar_t* root, VolumeInfo* info) {
  *info = VolumeInfo();
  MountEntry mount;
  if (!MountOfPath(root, &mount)) return false;
  info->fsType = utf::Decode(mount.fsType);
  info->mountPoint = utf::Decode(mount.mountPoint);
  info->remote = IsNetworkFsType(info->fsType) || IsWebDavMount(mount.fsType, mount.source);
  const std::string path = utf::Encode(root);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FailWithErrno();
  info->posixAcl = KnowsAttribute(path, "system.posix_acl_access");
  info->userXattr = KnowsAttribute(path, "user.twk.probe");
  return true;
}

bool KeepsWholeSecondTimes(const wchar_t* root) {
  const std::string path = utf::Encode(root);
  int fd = OpenProbeFile(path);
  if (fd >= 0) {
    const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    struct stat st;
    const bool ok = futimens(fd, times) == 0 && fstat(fd, &st) == 0;
    close(fd);
    if (ok) return st.st_mtim.tv_nsec == 0;
  }
  MountEntry mount;
  if (!MountOfPath(root, &mount) || !IsExtFamily(mount.fsType)) return false;
  struct statx stx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0) return false;
  return (stx.stx_mask & STATX_BTIME) == 0;
}

bool GetVolumeGeometry(const wchar_t* root, uint32_t* sectorSize, uint32_t* allocUnit) {
  *sectorSize = 0;
  *allocUnit = 0;
  const std::string path = utf::Encode(root);
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return FailWithErrno();
  const unsigned long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  *allocUnit = unit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(unit);
  *sectorSize = DirectIoAlignment(path);
  return true;
}

namespace {

#ifndef FS_CASEFOLD_FL
constexpr unsigned kCasefoldFlag = 0x40000000;
#else
constexpr unsigned kCasefoldFlag = FS_CASEFOLD_FL;
#endif
constexpr long kExfatMagic = 0x2011BAB0;

// File systems that always keep case (unless a directory has the casefold flag).
bool KeepsCase(long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2FC12FC1 /* zfs */: return true;
    default: return false;
  }
}

// Makes a probe file in the open directory dirFd, asks `test` about it (by its name), removes
// it and whatever test made beside it (the name plus "~"), and puts the directory's times back,
// so that a run that changes nothing leaves them as they were. -1 when no file could be made.
template <typename Test>
int WithProbeFile(int dirFd, const char* tag, Test test) {
  struct stat before;
  if (fstat(dirFd, &before) != 0) return -1;
  char name[64];
  std::snprintf(name, sizeof name, ".twk-%s-probe-%d-%08x", tag, static_cast<int>(getpid()),
                static_cast<unsigned>(std::random_device{}()));
  const int fd = openat(dirFd, name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  close(fd);
  const int answer = test(std::string(name)) ? 1 : 0;
  unlinkat(dirFd, (std::string(name) + "~").c_str(), 0);
  unlinkat(dirFd, name, 0);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  futimens(dirFd, times);
  return answer;
}

// 1 case ignored, 0 case kept, -1 no probe file could be made.
int ProbeNameCase(int dirFd) {
  return WithProbeFile(dirFd, "case", [dirFd](std::string name) {
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    struct stat st;
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  });
}

// 1 a second name can be given to a file, 0 not, -1 no probe file could be made.
int ProbeHardLinks(int dirFd) {
  return WithProbeFile(dirFd, "link", [dirFd](const std::string& name) {
    return linkat(dirFd, name.c_str(), dirFd, (name + "~").c_str(), 0) == 0;
  });
}

}  // namespace

bool KeepsHardLinks(const wchar_t* dir) {
  const int fd = open(utf::Encode(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  struct statfs fs;
  bool keeps = true;
  if (fstatfs(fd, &fs) == 0) {
    if (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == kExfatMagic) {
      keeps = false;
    } else if (fs.f_type == FUSE_SUPER_MAGIC) {
      // FUSE hides the file system behind it: asked by a probe; unanswered, assumed.
      keeps = ProbeHardLinks(fd) != 0;
    }
  }
  close(fd);
  return keeps;
}

bool IgnoresNameCase(const wchar_t* dir) {
  const int fd = open(utf::Encode(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned flags = 0;
  struct statfs fs;
  bool ignores;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & kCasefoldFlag)) {
    ignores = true;
  } else if (fstatfs(fd, &fs) != 0 || KeepsCase(fs.f_type)) {
    ignores = false;
  } else if (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == kExfatMagic) {
    ignores = true;
  } else {
    // FUSE (which hides the file system behind it), shares and the rest: asked by a probe.
    ignores = ProbeNameCase(fd) == 1;
  }
  close(fd);
  return ignores;
}

bool GetFileIdentity(const wchar_t* path, bool followLink, FileIdentity* id) {
  posix::PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  struct stat st;
  if (fstatat(at.dir(), at.name(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return FailWithErrno();
  }
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  return true;
}

bool GetRealPath(const wchar_t* path, std::wstring* real) {
  real->clear();
  std::string cur = utf::Encode(path);
  if (cur.empty()) {
    SetLastError(ENOENT);
    return false;
  }
  std::string tail;  // the missing components, as written
  for (;;) {
    const int fd = posix::OpenPath(cur, O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      std::string resolved;
      bool ok = KernelPathOf(fd, &resolved);
      close(fd);
      if (!ok) {
        // No /proc: the C library walks the links itself (paths within the system's limit).
        char* r = cur.size() < PATH_MAX ? realpath(cur.c_str(), nullptr) : nullptr;
        if (!r) {
          SetLastError(errno ? errno : ENAMETOOLONG);
          return false;
        }
        resolved = r;
        free(r);
      }
      if (!tail.empty()) {
        if (resolved.back() != '/') resolved += '/';
        resolved += tail;
      }
      *real = utf::Decode(resolved);
      return true;
    }
    if (errno != ENOENT && errno != ENOTDIR) return FailWithErrno();
    if (cur == ".") return FailWithErrno();  // the current directory is gone
    while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
    const size_t slash = cur.rfind('/');
    std::string name = slash == std::string::npos ? cur : cur.substr(slash + 1);
    if (name.empty() || name == "/") return FailWithErrno();  // "/" itself is missing
    tail = tail.empty() ? name : name + "/" + tail;
    if (slash == std::string::npos) {
      cur = ".";
    } else {
      cur.resize(slash == 0 ? 1 : slash);
    }
  }
}

}  // namespace plat
