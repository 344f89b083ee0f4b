/*
 * Splits a file time: whole seconds go through the time zone conversion, the fraction bypasses it
 * because CivilTime has no such field.
 */
#include "platform/local_time.h"

#include "foundation/file_time.h"

bool FileTimeToLocalParts(int64_t fileTime, SystemTime* st, uint32_t* subSecond) {
  if (fileTime < 0) return false;
  int64_t below = fileTime % kFileTimeUnitsPerSecond;
  int64_t unixSeconds, nsec;
  FileTimeToUnix(fileTime, &unixSeconds, &nsec);
  plat::CivilTime civil;
  if (!plat::LocalTimeFromUnix(unixSeconds, &civil)) return false;
  // Keeps the year within its 16-bit field, before the first write to st.
  if (civil.year < 1 || civil.year > 65535) return false;
  st->year = static_cast<uint16_t>(civil.year);
  st->month = static_cast<uint16_t>(civil.month);
  st->dayOfWeek = static_cast<uint16_t>(civil.dayOfWeek);
  st->day = static_cast<uint16_t>(civil.day);
  st->hour = static_cast<uint16_t>(civil.hour);
  st->minute = static_cast<uint16_t>(civil.minute);
  st->second = static_cast<uint16_t>(civil.second);
  // 10,000 units of 100 ns make one millisecond: below = 1,234,567 gives 123.
  st->milliseconds = static_cast<uint16_t>(below / 10000);
  if (subSecond) *subSecond = static_cast<uint32_t>(below);
  return true;
}
