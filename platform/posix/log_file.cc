/*
 * Opens a log file for appending and writes whole buffers to it. The handle is a plain descriptor
 * with O_APPEND, so each write lands at the current end of the file even when other writers share
 * it.
 */
#include "platform/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/utf.h"
#include "platform/error.h"

namespace plat {

FileHandle OpenLogFile(const std::wstring& path, bool createNew, uint32_t createMode) {
  const std::string p = utf::Encode(path);
  // O_NONBLOCK keeps an open of a FIFO from waiting for a reader; it is refused below.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (createNew) flags |= O_EXCL;
  int fd;
  do {
    fd = open(p.c_str(), flags, static_cast<mode_t>(createMode & 07777));
  } while (fd < 0 && errno == EINTR);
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
  // A FIFO that already has a reader opens without error despite O_NONBLOCK, so the type has to be
  // checked on the open descriptor.
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    close(fd);
    SetLastError(EOPNOTSUPP);
    return INVALID_HANDLE_VALUE;
  }
  int fl = fcntl(fd, F_GETFL);
  // The flag was needed for the open alone; later writes should block as usual.
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

bool AppendLogFile(FileHandle handle, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(static_cast<int>(handle), p, len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return FailWithErrno();
    }
    if (n == 0) {
      SetLastError(EIO);
      return false;
    }
    // write may take fewer bytes than asked, so the rest goes out in the next round.
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace plat
