/*
 * Classifies a stream by what its descriptor refers to, and writes whole buffers even where a
 * single write takes only part of them.
 */
#include "platform/std_streams.h"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"

namespace plat {

StreamKind GetStreamKind(StreamHandle stream) {
  struct stat st;
  if (stream < 0 || fstat(stream, &st) != 0) return StreamKind::Closed;
  if (S_ISREG(st.st_mode)) return StreamKind::Disk;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return StreamKind::Pipe;
  if (isatty(stream)) return StreamKind::Terminal;
  return StreamKind::Other;
}

bool WriteStream(StreamHandle stream, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(stream, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking stream that is full: wait without a time limit for room instead of
      // spinning.
      struct pollfd pfd = {stream, POLLOUT, 0};
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return FailWithErrno();
      continue;
    }
    // A write that returns 0 sets no errno, so one is supplied.
    if (n == 0) errno = EIO;
    return FailWithErrno();
  }
  return true;
}

}  // namespace plat
