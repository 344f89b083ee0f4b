// Local civil time of the current time zone, for times shown to people (log headers, log file
// names, debug listings). Safe from any thread.
#pragma once

#include <cstdint>

namespace plat {

struct CivilTime {
  int year = 0;       // e.g. 2024
  int month = 0;      // 1..12
  int day = 0;        // 1..31
  int dayOfWeek = 0;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;     // 0..60 (a leap second where the zone data has them)
};

// Breaks unixSeconds (seconds since 1970-01-01 UTC, negative before) into the local time of
// the process's time zone. False, with the last error set, when it cannot be represented.
bool LocalTimeFromUnix(int64_t unixSeconds, CivilTime* out);

}  // namespace plat
