#include "driver/limits_parse.h"

#include <chrono>
#include <ctime>
#include <string>

#include "foundation/file_time.h"
#include "foundation/units.h"
#include "platform/local_time.h"

namespace {

constexpr int64_t kSecond = kFileTimeUnitsPerSecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;  // 864,000,000,000
constexpr int64_t kWeek = 7 * kDay;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Needs a non-empty text that starts with a sign, which ParseDateLimitAt ensures. "-2h" gives now
// less 72,000,000,000 units; a sign and unit without digits give now itself. Unit letters are
// case-sensitive, so 'd' and 'M' are refused.
int64_t RelativeDate(std::wstring_view text, int64_t now) {
  // The number is read from at most the first 127 characters, as the sign and the digits
  // that follow it; the last character of the whole text is the unit.
  std::wstring_view head = text.substr(0, 127);
  bool negative = head[0] == L'-';
  int64_t n = 0;
  for (size_t i = 1; i < head.size() && IsDigit(head[i]); i++) {
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, head[i] - L'0', &n))
      return -1;
  }
  int64_t unit;
  switch (text.back()) {
    case L'D': unit = kDay; break;
    case L'W': unit = kWeek; break;
    case L'h': unit = kHour; break;
    case L'm': unit = kMinute; break;
    case L's': unit = kSecond; break;
    default: return -1;
  }
  int64_t delta, result;
  if (__builtin_mul_overflow(n, unit, &delta)) return -1;
  // n is never negative, so the negation cannot overflow. The sum still can, and a result below 0
  // is refused because negative values mean failure.
  if (negative) delta = -delta;
  if (__builtin_add_overflow(now, delta, &result) || result < 0) return -1;
  return result;
}

// month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Separators are dropped and the digits read as one number, whose size tells how many fields were
// given. "2024-03-05 14" becomes 2024030514, so the date is 20240305 and the hour 14; as an upper
// limit it ends at 14:59:59.999.
int64_t AbsoluteDate(std::wstring_view text, bool upper) {
  int64_t n = 0;
  int digits = 0;
  size_t run = 0;
  for (wchar_t c : text) {
    if (IsDigit(c)) {
      run++;
      if (++digits > 18) return -1;  // beyond every form, and beyond 64 bits
      n = n * 10 + (c - L'0');
    } else if (c == L' ' || c == L'-' || c == L'/' || c == L':') {
      // Each run of digits must have an even length: in "2024-3-05" the single 3 would shift the
      // fields after it.
      if (run % 2) return -1;
      run = 0;
    } else {
      return -1;
    }
  }
  if (run % 2) return -1;

  // Fields not given: the start of the period for a lower limit, its end for an upper one.
  int year, month, day, hour = upper ? 23 : 0, minute = upper ? 59 : 0, second = upper ? 59 : 0;
  int millis = upper ? 999 : 0;
  int64_t ymd;
  // Tested from the longest form down. The forms cannot be confused even with five-digit years:
  // the largest plain date, 308271231, is still below 1601000000, where dates with an hour begin.
  if (n >= 16010000000001LL) {
    ymd = n / 1000000;
    hour = static_cast<int>(n / 10000 % 100);
    minute = static_cast<int>(n / 100 % 100);
    second = static_cast<int>(n % 100);
  } else if (n >= 160100000001LL) {
    ymd = n / 10000;
    hour = static_cast<int>(n / 100 % 100);
    minute = static_cast<int>(n % 100);
  } else if (n > 1601000000LL) {
    ymd = n / 100;
    hour = static_cast<int>(n % 100);
  } else if (n >= 16010001LL) {
    ymd = n;
  } else {
    return -1;
  }
  if (ymd / 10000 > 30827) return -1;  // the last year a file time's calendar holds
  year = static_cast<int>(ymd / 10000);
  month = static_cast<int>(ymd / 100 % 100);
  day = static_cast<int>(ymd % 100);
  // The month is tested before DaysInMonth uses it as an index, so the order matters.
  if (year < 1601 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return -1;
  }

  // Local time to UTC through the time-zone database; -1 in tm_isdst lets it decide whether
  // daylight saving applies at that moment.
  std::tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) {
    // -1 is also the second before 1970 began in UTC: accept it only when it is that moment.
    plat::CivilTime check;
    if (!plat::LocalTimeFromUnix(-1, &check) || check.year != year || check.month != month ||
        check.day != day || check.hour != hour || check.minute != minute ||
        check.second != second) {
      return -1;
    }
  }
  // mktime works in whole seconds, so the milliseconds are added here, as nanoseconds: 999 becomes
  // 999,000,000.
  int64_t ft = FileTimeFromUnix(static_cast<int64_t>(t), int64_t{millis} * 1000000);
  return ft < 0 ? -1 : ft;
}

}  // namespace

int64_t CurrentFileTime() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t sec = ns / 1000000000, rem = ns % 1000000000;
  // Division rounds toward zero, so a clock before 1970 leaves a negative remainder. One second is
  // borrowed: -1 ns becomes second -1 and 999,999,999 ns.
  if (rem < 0) {
    rem += 1000000000;
    sec--;
  }
  return FileTimeFromUnix(sec, rem);
}

int64_t ParseDateLimitAt(std::wstring_view text, bool upperLimit, int64_t nowFileTime) {
  if (text.empty()) return -1;
  if (text[0] == L'+' || text[0] == L'-') return RelativeDate(text, nowFileTime);
  // A period that begins before the first file time (1 January 1601 east of UTC) is refused
  // as an upper limit too, not only as a lower one: an option is valid or not whichever end it
  // gives, and an upper limit cannot stand for "before every file" (0 is "no limit").
  if (upperLimit && AbsoluteDate(text, false) < 0) return -1;
  return AbsoluteDate(text, upperLimit);
}

int64_t ParseDateLimit(std::wstring_view text, bool upperLimit) {
  return ParseDateLimitAt(text, upperLimit, CurrentFileTime());
}

int64_t ParseSizeLimit(std::wstring_view text) {
  auto blank = [](wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
  };
  size_t i = 0, end = text.size();
  while (i < end && blank(text[i])) i++;
  while (end > i && blank(text[end - 1])) end--;
  if (i == end) return kNoSizeLimit;
  // Decimal only: a leading 0 is no octal mark nor "0x" a hexadecimal one, since "010" meant
  // as ten must not limit at eight bytes; and nothing may follow the unit.
  int64_t n = 0;
  const size_t start = i;
  for (; i < end && IsDigit(text[i]); i++) {
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, text[i] - L'0', &n))
      return kBadSizeLimit;
  }
  if (i == start) return kBadSizeLimit;
  int64_t unit = 1;
  if (i < end) {
    switch (text[i++]) {
      case L'k':
      case L'K': unit = kKiB; break;
      case L'm':
      case L'M': unit = kMiB; break;
      case L'g':
      case L'G': unit = kGiB; break;
      case L't':
      case L'T': unit = kTiB; break;
      default: return kBadSizeLimit;
    }
  }
  if (i != end) return kBadSizeLimit;
  int64_t bytes;
  if (__builtin_mul_overflow(n, unit, &bytes)) return kBadSizeLimit;
  return bytes;
}
