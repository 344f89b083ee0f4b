#include "platform/dir_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>

#include "platform/error.h"
#include "platform/posix/path_at.h"

namespace plat {

namespace {

constexpr uint32_t kWatchMask = IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

DirWatch::~DirWatch() { Close(); }

bool DirWatch::Open(const wchar_t* path) {
  Close();
  // inotify takes a path, limited in length like any other: the directory is pinned by a
  // handle first and watched through its /proc link, which reaches it at any depth.
  int dirFd = posix::OpenPath(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return FailWithErrno();
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    close(dirFd);
    SetLastError(static_cast<Error>(err));
    return false;
  }
  std::string proc = "/proc/self/fd/" + std::to_string(dirFd);
  int wd = inotify_add_watch(fd, proc.c_str(), kWatchMask);
  int err = errno;
  close(dirFd);
  if (wd < 0) {
    close(fd);
    SetLastError(static_cast<Error>(err));
    return false;
  }
  fd_ = fd;
  return true;
}

int DirWatch::Wait(uint32_t timeoutMs) {
  if (fd_ < 0) {
    SetLastError(EBADF);
    return -1;
  }
  struct pollfd p = {fd_, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, static_cast<int>(timeoutMs));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    FailWithErrno();
    return -1;
  }
  return n > 0 ? 1 : 0;
}

void DirWatch::Rearm() {
  if (fd_ < 0) return;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

void DirWatch::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace plat
