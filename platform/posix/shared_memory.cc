/*
 * Maps a file into memory that other processes of the same user can map too. Directory and file
 * alike must belong to the effective user and be closed to everyone else, or the call fails with
 * EACCES. A SharedMemory holds one mapping at a time: Open drops the earlier one before anything
 * can fail.
 */
#include "platform/shared_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/utf.h"
#include "platform/error.h"

namespace plat {

std::wstring UserRuntimeDir() {
  return L"/dev/shm/twk-" + std::to_wstring(static_cast<unsigned long>(geteuid()));
}

bool PreparePrivateDir(const std::wstring& dir) {
  const std::string bytes = utf::Encode(dir);
  if (mkdir(bytes.c_str(), 0700) != 0 && errno != EEXIST) return FailWithErrno();
  struct stat st;
  // lstat rather than stat, so that a symbolic link fails the directory test below even if it
  // leads to a proper directory.
  if (lstat(bytes.c_str(), &st) != 0) return FailWithErrno();
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
    SetLastError(EACCES);
    return false;
  }
  return true;
}

bool SharedMemory::Open(const std::wstring& path, size_t size) {
  Close();
  const std::string bytes = utf::Encode(path);
  int fd;
  do {
    fd = open(bytes.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailWithErrno();
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    FailWithErrno();
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    SetLastError(EACCES);
    ok = false;
  }
  // Two processes may grow a fresh file at once; both write the same size.
  if (ok && static_cast<size_t>(st.st_size) < size &&
      ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ok = FailWithErrno();
  }
  if (ok) {
    // A larger file keeps its length and only its first size bytes are mapped; size 0 fails with
    // EINVAL.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      ok = FailWithErrno();
    } else {
      data_ = p;
      size_ = size;
    }
  }
  close(fd);  // the mapping keeps the file's memory alive
  return ok;
}

void SharedMemory::Close() {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace plat
