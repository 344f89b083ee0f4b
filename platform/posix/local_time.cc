#include "platform/local_time.h"

#include <errno.h>
#include <time.h>

#include "platform/error.h"

namespace plat {

bool LocalTimeFromUnix(int64_t unixSeconds, CivilTime* out) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  errno = 0;
  // localtime_r, unlike localtime, does not call tzset() on each use; without this the zone
  // would be read only once per process no matter how TZ changes.
  tzset();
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
