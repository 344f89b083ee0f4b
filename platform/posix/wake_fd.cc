/*
 * Wakes a thread waiting in poll through an eventfd counter. Wake adds 1, and the descriptor then
 * stays readable, so later Waits return at once, until Clear reads the counter back to 0.
 */
#include "platform/wake_fd.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/error.h"

namespace plat {

WakeFd::WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) FailWithErrno();
}

WakeFd::~WakeFd() {
  if (fd_ >= 0) close(fd_);
}

void WakeFd::Wake() {
  uint64_t one = 1;
  // EAGAIN means the counter is saturated: already woken, nothing lost.
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

void WakeFd::Clear() {
  uint64_t value;
  // Non-blocking: with no wake pending this returns at once.
  while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {}
}

bool WakeFd::Wait(int timeoutMs) {
  struct pollfd p = {fd_, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {}
  return n > 0;
}

}  // namespace plat
