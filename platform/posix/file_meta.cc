#include "platform/file_meta.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/posix/fault_points.h"
#include "platform/posix/interrupted.h"
#include "platform/posix/path_at.h"

namespace plat {

namespace {

using posix::RetryInterrupted;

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

namespace {

// Temporary names: the prefix and 16 hexadecimal digits. A user may have a file of that form
// too (or a copy of one of ours), so the digits of a temporary file are made from its own
// device and inode number: a name that matches the file it stands on was given by this
// program, and only such a file is ever removed as a leftover.
constexpr char kTempPrefix[] = ".twk-part~";
constexpr size_t kTempPrefixLen = sizeof(kTempPrefix) - 1;
constexpr size_t kTempDigits = 16;

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string TempNameWithDigits(uint64_t digits) {
  char text[kTempPrefixLen + kTempDigits + 1];
  snprintf(text, sizeof text, "%s%016llx", kTempPrefix, static_cast<unsigned long long>(digits));
  return text;
}

std::string TempNameOf(const struct stat& st) {
  return TempNameWithDigits(Mix(Mix(static_cast<uint64_t>(st.st_dev)) ^ st.st_ino));
}

// Whether the regular file st has the name this program gives that very file.
bool IsOwnTempFile(const struct stat& st, const std::string& name) {
  return S_ISREG(st.st_mode) && TempNameOf(st) == name;
}

// A name of the form, for the moment between creating a file and knowing its inode.
std::string RandomTempName() {
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      (static_cast<uint64_t>(getpid()) << 32)};
  return TempNameWithDigits(random());
}

bool IsTempName(const char* name) {
  if (strncmp(name, kTempPrefix, kTempPrefixLen) != 0) return false;
  const char* digits = name + kTempPrefixLen;
  for (size_t i = 0; i < kTempDigits; i++)
    if (!isxdigit(static_cast<unsigned char>(digits[i]))) return false;
  return digits[kTempDigits] == 0;
}

// Opens a new file under a temporary name of dir that proves it ours; the name is locked while
// the file is written, so that another run's clean-up leaves it alone. Where the file system
// cannot rename it to that name, the file keeps its first name: never taken for a leftover.
int OpenTempNamed(int dir, int flags, std::string* name) {
  for (int tries = 0; tries < 16; tries++) {
    *name = RandomTempName();
    int fd = OpenAtRetry(dir, name->c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      flock(fd, LOCK_EX | LOCK_NB);
      struct stat st;
      if (fstat(fd, &st) == 0) {
        std::string own = TempNameOf(st);
        if (renameat(dir, name->c_str(), dir, own.c_str()) == 0) *name = std::move(own);
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Links an unnamed file into dir as name. Linking the descriptor itself needs a privilege;
// without it, the file is reached through its /proc entry.
int LinkUnnamed(int fd, int dir, const char* name) {
  static std::atomic<bool> emptyPathRefused{false};
  if (!emptyPathRefused.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    emptyPathRefused.store(true, std::memory_order_relaxed);
  }
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, proc.c_str(), dir, name, AT_SYMLINK_FOLLOW);
}

// An unnamed file gets a temporary name, so that a rename can put it in place of an entry.
bool NameUnnamed(int dir, DestFile* file) {
  flock(Fd(file->handle), LOCK_EX | LOCK_NB);
  struct stat st;
  if (fstat(Fd(file->handle), &st) != 0) return FailWithErrno();
  for (int tries = 0; tries < 16; tries++) {
    std::string name = tries == 0 ? TempNameOf(st) : RandomTempName();
    if (LinkUnnamed(Fd(file->handle), dir, name.c_str()) == 0) {
      file->tempName = std::move(name);
      return true;
    }
    if (errno != EEXIST) return FailWithErrno();
  }
  return FailWithErrno();
}

}  // namespace

FileHandle OpenDirectory(const wchar_t* path) {
  int fd = posix::OpenPath(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  return fd;
}

FileHandle OpenDirAt(FileHandle dir, const wchar_t* name) {
  int fd = OpenAtRetry(Fd(dir), utf::Encode(name).c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  return fd;
}

FileHandle OpenDirBelow(FileHandle dir, const wchar_t* relative) {
  std::string joined;
  const std::string path = utf::Encode(relative);
  for (size_t pos = 0; pos < path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") {
      Fail(EINVAL);
      return INVALID_HANDLE_VALUE;
    }
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  const int fd =
      posix::OpenBeneath(Fd(dir), joined, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  // A link on the way is no directory there, whichever way the path was resolved.
  Fail(errno == ELOOP ? ENOTDIR : errno);
  return INVALID_HANDLE_VALUE;
}

// An unnamed file where the file system has them (O_TMPFILE); a temporary name otherwise
// (EOPNOTSUPP from the file system, EISDIR from a kernel without unnamed files).
bool CreateDestFile(FileHandle dir, const wchar_t* name, bool direct, DestFile* file) {
  file->handle = INVALID_HANDLE_VALUE;
  file->direct = false;
  file->tempName.clear();
  const std::string target = utf::Encode(name);
  if (posix::EntryFailsByRule(fault::Call::kOpen, Fd(dir), target)) return FailWithErrno();
  int flags = O_WRONLY | O_CLOEXEC | (direct ? O_DIRECT : 0);
  for (;;) {
    int fd = OpenAtRetry(Fd(dir), ".", flags | O_TMPFILE, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
      fd = OpenTempNamed(Fd(dir), flags, &file->tempName);
    }
    if (fd >= 0) {
      posix::LabelInDir(fd, Fd(dir), target);
      file->handle = fd;
      file->direct = (flags & O_DIRECT) != 0;
      return true;
    }
    if (errno != EINVAL || !(flags & O_DIRECT)) return FailWithErrno();
    flags &= ~O_DIRECT;  // the file system refuses direct I/O: write through the cache
  }
}

// Phases: (1) an unnamed file is linked under the name when the name is free, which needs no
// look at it; (2) what holds the name is checked without following it; (3) the file (under a
// temporary name) is renamed over it, which replaces a link or special file as a name.
bool CommitDestFile(FileHandle dir, const wchar_t* name, uint64_t notDev, uint64_t notIno,
                    DestFile* file) {
  const std::string target = utf::Encode(name);
  if (posix::EntryFailsByRule(fault::Call::kRename, Fd(dir), target)) return FailWithErrno();
  if (file->tempName.empty()) {
    if (LinkUnnamed(Fd(file->handle), Fd(dir), target.c_str()) == 0) return true;
    if (errno != EEXIST) return FailWithErrno();
  }
  struct stat st;
  if (fstatat(Fd(dir), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
    if (notIno != 0 && st.st_dev == notDev && st.st_ino == notIno) return Fail(EACCES);
  } else if (errno != ENOENT) {
    return FailWithErrno();
  }
  if (file->tempName.empty() && !NameUnnamed(Fd(dir), file)) return false;
  if (renameat(Fd(dir), file->tempName.c_str(), Fd(dir), target.c_str()) != 0) {
    return FailWithErrno();
  }
  file->tempName.clear();
  return true;
}

void DiscardDestFile(FileHandle dir, DestFile* file) {
  if (!file->tempName.empty()) unlinkat(Fd(dir), file->tempName.c_str(), 0);
  file->tempName.clear();
  if (file->handle != INVALID_HANDLE_VALUE) {
    posix::ForgetLabel(Fd(file->handle));
    close(Fd(file->handle));
  }
  file->handle = INVALID_HANDLE_VALUE;
}

bool IsDestTempName(const wchar_t* name) { return IsTempName(utf::Encode(name).c_str()); }

bool IsDestLeftover(FileHandle dir, const wchar_t* name) {
  const std::string bytes = utf::Encode(name);
  struct stat st;
  return IsTempName(bytes.c_str()) &&
         fstatat(Fd(dir), bytes.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnTempFile(st, bytes);
}

std::wstring DestTempNameOf(uint64_t dev, uint64_t ino) {
  struct stat st{};
  st.st_dev = static_cast<dev_t>(dev);
  st.st_ino = static_cast<ino_t>(ino);
  return utf::Decode(TempNameOf(st));
}

bool RemoveDestLeftovers(FileHandle dir, int64_t* removed) {
  int fd = OpenAtRetry(Fd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return FailWithErrno();
  DIR* list = fdopendir(fd);
  if (!list) {
    int err = errno;
    close(fd);
    return Fail(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = readdir(list)) {
    if (IsTempName(ent->d_name)) names.emplace_back(ent->d_name);
  }
  int err = errno;
  closedir(list);
  for (const std::string& name : names) {
    // Only a regular file nobody holds: the lock of a live writer keeps its file.
    int f = OpenAtRetry(Fd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (f < 0) continue;
    struct stat st;
    if (fstat(f, &st) == 0 && IsOwnTempFile(st, name) && flock(f, LOCK_EX | LOCK_NB) == 0 &&
        unlinkat(Fd(dir), name.c_str(), 0) == 0) {
      (*removed)++;
    }
    close(f);
  }
  return err == 0 || Fail(err);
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

bool ExtendFile(FileHandle handle, int64_t size, bool allocate) {
  if (allocate) {
    // Never posix_fallocate: where the file system cannot reserve, glibc would write zeros
    // over the whole file.
    if (posix::FailsByRule(fault::Call::kAllocate, Fd(handle))) return FailWithErrno();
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
    ssize_t n =
        posix::Pwrite(Fd(handle), data + done, length - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailWithErrno();
    }
    if (n == 0) return Fail(ENOSPC);
    done += static_cast<size_t>(n);
  }
  return true;
}

bool NextDataRange(FileHandle handle, int64_t offset, int64_t size, int64_t* start, int64_t* end) {
  *start = *end = size;
  if (offset >= size) return true;
  const off_t data = lseek(Fd(handle), offset, SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) return true;  // only a hole up to the end
    // Without SEEK_DATA the file system cannot tell: everything counts as data.
    if (errno != EINVAL && errno != EOPNOTSUPP) return FailWithErrno();
    *start = offset;
    return true;
  }
  if (data >= size) return true;
  const off_t hole = lseek(Fd(handle), data, SEEK_HOLE);
  if (hole < 0) {
    if (errno == ENXIO) return true;  // cut short since SEEK_DATA: no data there now
    return FailWithErrno();
  }
  *start = data;
  *end = std::min<int64_t>(hole, size);
  return true;
}

namespace {

// CopyFileData where the kernel cannot copy: read and write through a buffer of this thread.
bool CopyThroughBuffer(int from, int to, int64_t offset, int64_t length, int64_t* copied,
                       bool* sourceFailed) {
  constexpr size_t kPiece = 1 << 20;
  thread_local std::vector<uint8_t> buffer;
  buffer.resize(kPiece);
  while (*copied < length) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length - *copied, kPiece));
    ssize_t n = posix::Pread(from, buffer.data(), want, offset + *copied);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *sourceFailed = true;
      return FailWithErrno();
    }
    if (n == 0) return true;  // the source ends early
    if (!WriteAt(to, buffer.data(), static_cast<size_t>(n), offset + *copied)) return false;
    *copied += n;
  }
  return true;
}

}  // namespace

bool CopyFileData(FileHandle from, FileHandle to, int64_t offset, int64_t length, int64_t* copied,
                  bool* sourceFailed) {
  *copied = 0;
  *sourceFailed = false;
  while (*copied < length) {
    loff_t in = offset + *copied, out = in;
    const ssize_t n =
        posix::CopyRange(Fd(from), &in, Fd(to), &out, static_cast<size_t>(length - *copied));
    if (n > 0) {
      *copied += n;
      continue;
    }
    if (n == 0) return true;  // the source ends early
    if (errno == EINTR) continue;
    // Another file system, or none that copies: the same bytes through this process.
    if (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
      int64_t rest = 0;
      const bool ok = CopyThroughBuffer(Fd(from), Fd(to), offset + *copied, length - *copied, &rest,
                                        sourceFailed);
      *copied += rest;
      return ok;
    }
    return FailWithErrno();
  }
  return true;
}

bool KernelCopyAvailable() { return !fault::Armed() || fault::Covers(fault::Call::kCopy); }

bool SetHandleTimes(FileHandle handle, const TimeSpec& atime, const TimeSpec& mtime) {
  timespec ts[2] = {ToTimespec(atime), ToTimespec(mtime)};
  return RetryInterrupted([&] {
           return posix::FailsByRule(fault::Call::kSetTime, Fd(handle)) ? -1
                                                                        : futimens(Fd(handle), ts);
         }) == 0 ||
         FailWithErrno();
}

// A file system that keeps no set-user, set-group or sticky bit (exFAT through FUSE) refuses a
// mode that has one; the permission bits are then set alone, which is all such a volume holds.
template <typename Chmod>
int ChmodAsTheVolumeHolds(Chmod&& chmodTo, uint32_t mode) {
  int rc = RetryInterrupted([&] { return chmodTo(mode & 07777); });
  if (rc != 0 && errno == EPERM && (mode & 07000) != 0) {
    rc = RetryInterrupted([&] { return chmodTo(mode & 0777); });
  }
  return rc;
}

bool SetHandleMode(FileHandle handle, uint32_t mode) {
  const auto to = [&](uint32_t bits) { return fchmod(Fd(handle), bits); };
  return ChmodAsTheVolumeHolds(to, mode) == 0 || FailWithErrno();
}

bool SetHandleOwner(FileHandle handle, uint32_t uid, uint32_t gid) {
  return RetryInterrupted([&] { return fchown(Fd(handle), uid, gid); }) == 0 || FailWithErrno();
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
  info->nlink = st.st_nlink;
  info->mtime = TimeSpec{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, false};
  return true;
}

namespace {

bool ReadLinkIn(int dir, const char* name, std::string* target) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return FailWithErrno();
    if (static_cast<size_t>(n) < buf.size()) {
      target->assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// Some file systems (exFAT through FUSE) answer a FIFO or device with a plain empty file, and
// may even fail the call after leaving it. Such a stand-in is no copy of the entry: it is taken
// back. The name was free before the call (else it would have failed with EEXIST), so an empty
// plain file there now is the call's own.
bool TookBackStandIn(int dir, const char* name, uint32_t mode) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if ((st.st_mode & S_IFMT) == (mode & S_IFMT) || !S_ISREG(st.st_mode) || st.st_size != 0) {
    return false;
  }
  return unlinkat(dir, name, 0) == 0;
}

bool MakeSpecialIn(int dir, const char* name, uint32_t mode, uint64_t rdev) {
  mode_t perm = mode & 0600;
  int r;
  if (S_ISFIFO(mode)) {
    r = mkfifoat(dir, name, perm);
  } else if (S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
    r = mknodat(dir, name, (mode & S_IFMT) | perm, static_cast<dev_t>(rdev));
  } else {
    return Fail(EINVAL);
  }
  if (r != 0) {
    const int err = errno;
    if (err != EEXIST) TookBackStandIn(dir, name, mode);
    return Fail(err);
  }
  return !TookBackStandIn(dir, name, mode) || Fail(EOPNOTSUPP);
}

// Renames fromDir/from to toDir/to unless `to` exists. Where the file system cannot refuse to
// replace, a file gets its new name as a second link (which fails when the name exists) and
// loses the old one; where it has no links either (FAT and exFAT, also through FUSE), or for a
// directory, the new name is checked to be free just before a plain rename, the closest such
// a file system comes to refusing.
bool RenameNoReplaceIn(int fromDir, const char* from, int toDir, const char* to) {
  if (renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return FailWithErrno();
  struct stat st;
  if (fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return FailWithErrno();
  if (!S_ISDIR(st.st_mode)) {
    if (linkat(fromDir, from, toDir, to, 0) == 0) {
      if (unlinkat(fromDir, from, 0) == 0) return true;
      int err = errno;
      unlinkat(toDir, to, 0);
      return Fail(err);
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return FailWithErrno();
  }
  struct stat existing;
  if (fstatat(toDir, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) return Fail(EEXIST);
  if (errno != ENOENT) return FailWithErrno();
  return renameat(fromDir, from, toDir, to) == 0 || FailWithErrno();
}

// Removes the entry `name` of the directory dirFd; `shown` is its path for failure reports.
// Directories are entered from their parent's handle with O_NOFOLLOW, so an entry swapped for
// a link in the meantime is never followed.
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

// Whether the entry `name` of atFd (with name "", the object atFd itself) is the root of a
// mount (another file system, or a bind mount of a directory or a file) below the open
// directory parentFd. Kernels without the mount-root attribute are asked for mount ids, and
// those without mount ids for devices, which miss a bind mount within one file system.
bool IsMountRootEntry(int parentFd, int atFd, const char* name) {
  const int flags = (*name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) | AT_NO_AUTOMOUNT;
  struct statx self, parent;
  if (statx(atFd, name, flags, STATX_TYPE | STATX_MNT_ID, &self) != 0) return false;
  if (self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    return (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  if (statx(parentFd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &parent) != 0) return false;
  if (self.stx_mask & parent.stx_mask & STATX_MNT_ID) return self.stx_mnt_id != parent.stx_mnt_id;
  return self.stx_dev_major != parent.stx_dev_major || self.stx_dev_minor != parent.stx_dev_minor;
}

bool IsMountRoot(int parentFd, int fd) { return IsMountRootEntry(parentFd, fd, ""); }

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
  int fd = OpenAtRetry(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    *failed = shown;
    return FailWithErrno();
  }
  // Removal never crosses into another mount: what is mounted there is not part of the tree.
  if (IsMountRoot(dirFd, fd)) {
    close(fd);
    *failed = shown;
    return Fail(EXDEV);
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
  const Error err = LastError();  // the failure of the entry inside, kept across the close
  closedir(dir);
  if (!ok) {
    SetLastError(err);
    return false;
  }
  if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    *failed = shown;
    return FailWithErrno();
  }
  counts->dirs++;
  return true;
}

}  // namespace

namespace {

bool RemoveTreeIn(int dir, const char* name, const wchar_t* shown, RemovedCounts* counts,
                  std::wstring* failedPath) {
  std::string failed;
  if (RemoveEntry(dir, name, utf::Encode(shown), counts, &failed)) return true;
  Error err = LastError();
  if (failedPath) *failedPath = utf::Decode(failed);
  SetLastError(err);
  return false;
}

}  // namespace

bool RemoveTreeAt(FileHandle dir, const wchar_t* name, const wchar_t* shown, RemovedCounts* counts,
                  std::wstring* failedPath) {
  return RemoveTreeIn(Fd(dir), utf::Encode(name).c_str(), shown, counts, failedPath);
}

bool IsMountBoundary(FileHandle parent, FileHandle dir) { return IsMountRoot(Fd(parent), Fd(dir)); }

bool IsMountPointAt(FileHandle dir, const wchar_t* name) {
  return IsMountRootEntry(Fd(dir), Fd(dir), utf::Encode(name).c_str());
}

bool IsMountPoint(const wchar_t* path) {
  posix::PathAt at;
  return at.Resolve(path) && IsMountRootEntry(at.dir(), at.dir(), at.name());
}

FileHandle OpenFileToOverwriteAt(FileHandle dir, const wchar_t* name) {
  const std::string n = utf::Encode(name);
  struct stat st;
  if (fstatat(Fd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  if (S_ISLNK(st.st_mode)) {
    Fail(ELOOP);
    return INVALID_HANDLE_VALUE;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(EACCES);
    return INVALID_HANDLE_VALUE;
  }
  // O_NONBLOCK: should the name have become a FIFO since the look, the open does not wait.
  int fd = OpenAtRetry(Fd(dir), n.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    Fail(EACCES);
    return INVALID_HANDLE_VALUE;
  }
  return static_cast<FileHandle>(fd);
}

bool FlushFileData(FileHandle handle) {
  return fdatasync(Fd(handle)) == 0 || errno == EINVAL || FailWithErrno();
}

std::wstring PathOfOpenFile(FileHandle handle) {
  return utf::Decode("/proc/self/fd/" + std::to_string(Fd(handle)));
}

std::wstring CurrentPathOfOpenFile(FileHandle handle) {
  const std::string link = "/proc/self/fd/" + std::to_string(Fd(handle));
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlink(link.c_str(), target.data(), target.size());
  return utf::Decode(n > 0 ? target.substr(0, static_cast<size_t>(n)) : link);
}

FileHandle DuplicateFileHandle(FileHandle handle) {
  const int fd = fcntl(Fd(handle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    FailWithErrno();
    return INVALID_HANDLE_VALUE;
  }
  return static_cast<FileHandle>(fd);
}

bool SyncFileSystem(FileHandle handle) { return syncfs(Fd(handle)) == 0 || FailWithErrno(); }

// ---- Entries of an open directory.

bool GetEntryInfo(FileHandle dir, const wchar_t* name, FileInfo* info) {
  struct stat st;
  if (fstatat(Fd(dir), utf::Encode(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailWithErrno();
  }
  info->attributes = S_ISLNK(st.st_mode)   ? FILE_ATTRIBUTE_REPARSE_POINT
                     : S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                                           : FILE_ATTRIBUTE_NORMAL;
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) info->attributes |= FILE_ATTRIBUTE_READONLY;
  info->mode = st.st_mode;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->size = static_cast<uint64_t>(st.st_size);
  info->dev = st.st_dev;
  info->ino = st.st_ino;
  info->nlink = st.st_nlink;
  return true;
}

bool CreateDirectoryAt(FileHandle dir, const wchar_t* name, uint32_t mode) {
  return mkdirat(Fd(dir), utf::Encode(name).c_str(), mode & 07777) == 0 || FailWithErrno();
}

bool DeleteFileAt(FileHandle dir, const wchar_t* name) {
  return unlinkat(Fd(dir), utf::Encode(name).c_str(), 0) == 0 || FailWithErrno();
}

bool RemoveDirectoryAt(FileHandle dir, const wchar_t* name) {
  const std::string n = utf::Encode(name);
  if (unlinkat(Fd(dir), n.c_str(), AT_REMOVEDIR) == 0) return true;
  int err = errno;
  struct stat st;
  if (err == ENOTDIR && fstatat(Fd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return unlinkat(Fd(dir), n.c_str(), 0) == 0 || FailWithErrno();
  }
  return Fail(err);
}

bool RenameNoReplaceAt(FileHandle dir, const wchar_t* from, const wchar_t* to) {
  const std::string a = utf::Encode(from), b = utf::Encode(to);
  if (posix::EntryFailsByRule(fault::Call::kRename, Fd(dir), b)) return FailWithErrno();
  return RenameNoReplaceIn(Fd(dir), a.c_str(), Fd(dir), b.c_str());
}

bool CreateSymlinkAt(FileHandle dir, const wchar_t* name, std::string_view target) {
  std::string text(target);
  return symlinkat(text.c_str(), Fd(dir), utf::Encode(name).c_str()) == 0 || FailWithErrno();
}

bool ReadSymlinkAt(FileHandle dir, const wchar_t* name, std::string* target) {
  return ReadLinkIn(Fd(dir), utf::Encode(name).c_str(), target);
}

bool CreateSpecialFileAt(FileHandle dir, const wchar_t* name, uint32_t mode, uint64_t rdev) {
  return MakeSpecialIn(Fd(dir), utf::Encode(name).c_str(), mode, rdev);
}

bool CreateHardLinkAt(FileHandle dir, const wchar_t* name, FileHandle fromDir,
                      const wchar_t* fromPath) {
  // Every directory on the way is entered from its parent without following a link.
  std::string rest = utf::Encode(fromPath);
  int at = Fd(fromDir);
  int owned = -1;
  for (size_t cut; (cut = rest.find('/')) != std::string::npos;) {
    std::string step = rest.substr(0, cut);
    rest.erase(0, cut + 1);
    if (step.empty() || step == ".") continue;
    int next = OpenAtRetry(at, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (owned >= 0) close(owned);
    if (next < 0) return FailWithErrno();
    at = owned = next;
  }
  bool ok = linkat(at, rest.c_str(), Fd(dir), utf::Encode(name).c_str(), 0) == 0;
  int err = errno;
  if (owned >= 0) close(owned);
  return ok || Fail(err);
}

bool SetEntryTimes(FileHandle dir, const wchar_t* name, const TimeSpec& atime,
                   const TimeSpec& mtime) {
  timespec ts[2] = {ToTimespec(atime), ToTimespec(mtime)};
  const std::string n = utf::Encode(name);
  return RetryInterrupted([&] {
           return posix::EntryFailsByRule(fault::Call::kSetTime, Fd(dir), n)
                      ? -1
                      : utimensat(Fd(dir), n.c_str(), ts, AT_SYMLINK_NOFOLLOW);
         }) == 0 ||
         FailWithErrno();
}

bool SetEntryOwner(FileHandle dir, const wchar_t* name, uint32_t uid, uint32_t gid) {
  const std::string n = utf::Encode(name);
  return RetryInterrupted(
             [&] { return fchownat(Fd(dir), n.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW); }) == 0 ||
         FailWithErrno();
}

bool SetEntryMode(FileHandle dir, const wchar_t* name, uint32_t mode) {
  // The entry is pinned by an O_PATH handle, so the change reaches the object that was looked
  // at; fchmod refuses such handles, the /proc link reaches the pinned inode itself.
  int fd = OpenAtRetry(Fd(dir), utf::Encode(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return FailWithErrno();
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISLNK(st.st_mode)) {
    err = EPERM;
  } else if ((st.st_mode & 07777) != (mode & 07777)) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const auto to = [&](uint32_t bits) { return chmod(proc.c_str(), bits); };
    if (ChmodAsTheVolumeHolds(to, mode) != 0) err = errno;
  }
  close(fd);
  return err == 0 || Fail(err);
}

namespace {

// The entry through its directory's /proc link: the directory is not walked again and the
// l-forms of the attribute calls do not follow a link at name. The attribute calls have no
// form relative to a directory handle.
std::string EntryThroughHandle(FileHandle dir, const wchar_t* name) {
  return "/proc/self/fd/" + std::to_string(Fd(dir)) + "/" + utf::Encode(name);
}

}  // namespace

bool SetEntryXattr(FileHandle dir, const wchar_t* name, const char* attr, const void* value,
                   size_t size) {
  const std::string path = EntryThroughHandle(dir, name);
  return RetryInterrupted([&] { return lsetxattr(path.c_str(), attr, value, size, 0); }) == 0 ||
         FailWithErrno();
}

bool RemoveEntryXattr(FileHandle dir, const wchar_t* name, const char* attr) {
  const std::string path = EntryThroughHandle(dir, name);
  return RetryInterrupted([&] { return lremovexattr(path.c_str(), attr); }) == 0 || FailWithErrno();
}

}  // namespace plat
