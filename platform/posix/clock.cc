/*
 * Supplies a millisecond counter that includes time spent suspended, and the wall clock as a file
 * time.
 */
#include "platform/clock.h"

#include <time.h>

#include "foundation/file_time.h"

namespace plat {

uint64_t TickCount64() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Wraps after about 49.7 days.
uint32_t TickCount() { return static_cast<uint32_t>(TickCount64()); }

int64_t NowFileTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

}  // namespace plat
