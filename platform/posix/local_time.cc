#include "platform/local_time.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <string>

#include "platform/error.h"

namespace plat {

namespace {

// localtime_r, unlike localtime, does not call tzset() on each use, so the zone would be read
// only once per process however TZ changes. tzset() itself looks at the zone file each time,
// which costs a file-system call per listed file; it runs again only when TZ changed.
void RefreshZone() {
  static std::mutex mu;
  static bool done = false;
  static std::string lastTz;
  const char* tz = getenv("TZ");
  std::string now = tz ? std::string("=") + tz : std::string();
  std::lock_guard<std::mutex> lock(mu);
  if (done && now == lastTz) return;
  tzset();
  lastTz = now;
  done = true;
}

}  // namespace

bool LocalTimeFromUnix(int64_t unixSeconds, CivilTime* out) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  errno = 0;
  RefreshZone();
  if (!localtime_r(&t, &tm)) {
    if (errno == 0) errno = EOVERFLOW;
    return FailWithErrno();
  }
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->dayOfWeek = tm.tm_wday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  return true;
}

}  // namespace plat
