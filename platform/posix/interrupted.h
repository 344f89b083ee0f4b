// System calls that a signal may interrupt before they did anything (EINTR): they are simply
// made again, so that a signal arriving at the wrong moment never turns into a failed copy.
//
// Internal to platform/posix.
#pragma once

#include <cerrno>

namespace plat::posix {

// Runs call (returning 0 or -1 with errno, as the system calls do) until it is not interrupted.
template <typename Call>
int RetryInterrupted(Call call) {
  int result;
  do {
    result = call();
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace plat::posix
