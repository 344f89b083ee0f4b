#include "platform/file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/posix/fault_points.h"

namespace plat {

namespace {

// Linux moves at most this many bytes in one call; asking for no more keeps every call but
// the last a whole multiple of any unbuffered alignment.
constexpr uint64_t kMaxPerCall = 0x7FFFF000;

constexpr uint32_t kPageAlign = 4096;

int Fd(FileHandle handle) { return static_cast<int>(handle); }

// The logical block size of the disk holding dev (a partition counts as its disk), from the
// block-device tree; 0 when there is none (memory-backed and network file systems).
uint32_t LogicalBlockSize(dev_t dev) {
  char base[64];
  snprintf(base, sizeof base, "/sys/dev/block/%u:%u", major(dev), minor(dev));
  for (const char* rel : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
    std::ifstream in(std::string(base) + rel);
    uint32_t size = 0;
    if (in >> size && size > 0) return size;
  }
  return 0;
}

}  // namespace

bool ReadFileAt(FileHandle handle, void* buf, uint64_t len, uint64_t offset,
                uint64_t* transferred) {
  const int fd = Fd(handle);
  uint64_t done = 0;
  *transferred = 0;
  if (offset > static_cast<uint64_t>(INT64_MAX) - len) {
    SetLastError(EINVAL);
    return false;
  }
  while (done < len) {
    const size_t chunk = static_cast<size_t>(std::min(len - done, kMaxPerCall));
    const ssize_t n =
        posix::Pread(fd, static_cast<char*>(buf) + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *transferred = done;
      return FailWithErrno();
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < chunk) {
      // Short: the end of the file, unless the file reaches further. Asking the size instead of
      // reading on matters for unbuffered handles, where a read at the unaligned end offset
      // would fail instead of returning 0.
      struct stat st;
      if (fstat(fd, &st) != 0) {
        *transferred = done;
        return FailWithErrno();
      }
      if (static_cast<uint64_t>(st.st_size) <= offset + done) break;
    }
  }
  *transferred = done;
  return true;
}

bool GetFileSizeEx(FileHandle handle, int64_t* size) {
  struct stat st;
  if (fstat(Fd(handle), &st) != 0) return FailWithErrno();
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

bool GetDirectIoInfo(FileHandle handle, DirectIoInfo* info) {
  const int fd = Fd(handle);
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return FailWithErrno();
  *info = DirectIoInfo{};
  info->direct = (fl & O_DIRECT) != 0;
  info->memAlign = kPageAlign;

  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 && (stx.stx_mask & STATX_DIOALIGN)) {
    info->offsetAlign = stx.stx_dio_offset_align;
    info->memAlign = std::max(info->memAlign, stx.stx_dio_mem_align);
    // 0: the file system accepted the flag at open but serves this file through the cache.
    if (info->offsetAlign == 0) info->direct = false;
    return true;
  }
  // Kernels without the query: the disk's logical block size, else a page.
  struct stat st;
  if (fstat(fd, &st) != 0) return FailWithErrno();
  const uint32_t block = LogicalBlockSize(st.st_dev);
  info->offsetAlign = block ? block : kPageAlign;
  return true;
}

bool AdviseSequential(FileHandle handle) {
  const int rc = posix_fadvise(Fd(handle), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (rc != 0) {
    SetLastError(static_cast<Error>(rc));
    return false;
  }
  return true;
}

bool DropCachedPages(FileHandle handle) {
  const int fd = Fd(handle);
  // Dirty pages cannot be dropped; written out first, they can.
  if (fdatasync(fd) != 0 && errno != EINVAL) return FailWithErrno();
  const int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (rc != 0) {
    SetLastError(static_cast<Error>(rc));
    return false;
  }
  return true;
}

bool IsSpecialFileMode(uint32_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

}  // namespace plat
