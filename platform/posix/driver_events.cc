/*
 * Lets a caller sleep in one poll call until a notification descriptor, a periodic timer or a
 * cancel signal wakes it. The signal handler turns a signal into a byte in a process-wide pipe,
 * which Wait sees as ordinary input. Until InstallCancelSignals has made that pipe, its descriptor
 * is -1, which poll skips.
 */
#include "platform/driver_events.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace plat {

namespace {

constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe a signal handler writes to; created once, never closed.
int cancelPipe[2] = {-1, -1};

void OnCancelSignal(int sig) {
  // The handler can interrupt code that is about to read errno, and the calls below may change it.
  int saved = errno;
  // The next signal of any of the three takes its default course.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s : kCancelSignals) sigaction(s, &dfl, nullptr);
  char byte = static_cast<char>(sig);
  (void)!write(cancelPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

DriverEvents::DriverEvents() {
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
}

DriverEvents::~DriverEvents() {
  if (timerFd_ >= 0) close(timerFd_);
}

bool DriverEvents::InstallCancelSignals() {
  // A repeated install reuses the pipe. Non-blocking ends keep the handler from hanging on a full
  // pipe and let the drain loop in Wait stop once it is empty.
  if (cancelPipe[0] < 0 && pipe2(cancelPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnCancelSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kCancelSignals) {
    if (sigaction(s, &sa, nullptr) != 0) return false;
  }
  return true;
}

void DriverEvents::RemoveCancelSignals() {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s : kCancelSignals) sigaction(s, &dfl, nullptr);
}

void DriverEvents::SetTimer(int periodMs) {
  if (timerFd_ < 0) return;
  struct itimerspec timer;
  memset(&timer, 0, sizeof timer);
  timer.it_interval.tv_sec = periodMs / 1000;
  timer.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000;
  // The first expiry comes one full period from now: 1500 ms gives 1 s and 500000000 ns. A period
  // of 0 disarms the timer.
  timer.it_value = timer.it_interval;
  timerfd_settime(timerFd_, 0, &timer, nullptr);
}

DriverEvents::Fired DriverEvents::Wait(int notifyFd, int timeoutMs) {
  struct pollfd fds[3] = {{notifyFd, POLLIN, 0}, {timerFd_, POLLIN, 0}, {cancelPipe[0], POLLIN, 0}};
  Fired fired;
  int n = poll(fds, 3, timeoutMs);
  // A timeout and a failed poll, including one interrupted by a signal, look the same here; the
  // signal's byte stays in the pipe for the next call.
  if (n <= 0) return fired;
  // notifyFd is only tested, not read, so it stays ready until its owner drains it.
  fired.notify = (fds[0].revents & POLLIN) != 0;
  if (fds[1].revents & POLLIN) {
    // Without this read the timer would stay readable and later polls would return at once.
    // Several missed periods count as one.
    uint64_t expirations;
    (void)!read(timerFd_, &expirations, sizeof expirations);
    fired.timer = true;
  }
  if (fds[2].revents & POLLIN) {
    char bytes[16];
    while (read(cancelPipe[0], bytes, sizeof bytes) > 0) {}
    fired.cancel = true;
  }
  return fired;
}

}  // namespace plat
