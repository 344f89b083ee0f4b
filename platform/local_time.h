// Local civil time of the current time zone, for times shown to people (log headers, log file
// names, debug listings), from POSIX seconds and from file times (foundation/file_time.h).
// Safe from any thread.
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
  int second = 0;  // 0..60 (a leap second where the zone data has them)
};

// Breaks unixSeconds (seconds since 1970-01-01 UTC, negative before) into the local time of
// the process's time zone. False, with the last error set, when it cannot be represented.
bool LocalTimeFromUnix(int64_t unixSeconds, CivilTime* out);

}  // namespace plat

// Calendar parts of a moment, like the system time record of the interface.
struct SystemTime {
  uint16_t year = 0;
  uint16_t month = 0;      // 1..12
  uint16_t dayOfWeek = 0;  // 0 = Sunday
  uint16_t day = 0;        // 1..31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

// Converts fileTime to the local time of the current time zone. subSecond (when given)
// receives fileTime modulo 10,000,000: the 100-ns units below the second. False for a
// negative file time or one the local calendar cannot represent; st is then untouched.
bool FileTimeToLocalParts(int64_t fileTime, SystemTime* st, uint32_t* subSecond = nullptr);
