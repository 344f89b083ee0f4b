/*
 * Adjusts process-wide settings: it ignores SIGPIPE, so that a write to a closed pipe fails with
 * EPIPE, and raises the soft open-file limit to the hard one.
 */
#include "platform/process_setup.h"

#include <signal.h>
#include <sys/resource.h>

#include "platform/error.h"

namespace plat {

namespace {

// Stays 0 until RaiseOpenFileLimit has really changed the limit; StartupFileLimit reads 0 as
// nothing to restore.
rlim_t startupSoftLimit = 0;

}  // namespace

void IgnoreBrokenPipe() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

bool RaiseOpenFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return FailWithErrno();
  if (rl.rlim_cur == rl.rlim_max) return true;
  const rlim_t soft = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return FailWithErrno();
  // Stored only after setrlimit succeeded, so a failed raise leaves 0.
  startupSoftLimit = soft;
  return true;
}

unsigned long long StartupOpenFileSoftLimit() { return startupSoftLimit; }

bool OpenFileLimits(unsigned long long* soft, unsigned long long* hard) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return FailWithErrno();
  *soft = rl.rlim_cur;
  *hard = rl.rlim_max;
  return true;
}

}  // namespace plat
