// The date and size limits of the filter options (--from_date=, --to_date=, --min_size=,
// --max_size=) and of stored jobs: their syntax, read into the engine's units.
//
// Dates: "+N" or "-N" followed by a unit D (days), W (weeks), h (hours), m (minutes) or s
// (seconds) is relative to now, e.g. "-1D", "-52W". Otherwise digits with the separators
// " ", "-", "/" and ":", every run of digits even in length: YYYYMMDD, YYYYMMDDhh,
// YYYYMMDDhhmm or YYYYMMDDhhmmss ("2023-07-01 12:00"), in local time (the time-zone database
// decides daylight saving). Fields not given are 00:00:00.000 for a lower limit and
// 23:59:59.999 for an upper one, so an upper limit of 20230701 means the end of that day.
//
// Sizes: a decimal number (a leading 0 changes nothing), optionally followed by one unit K, M,
// G or T (powers of 1024, any case), with blanks allowed around them and nothing else. A text
// of blanks only means no limit.
//
// Pure functions (the relative dates read the clock unless a time is passed); any thread.
#pragma once

#include <cstdint>
#include <string_view>

// A file time (100-ns units since 1601-01-01 UTC), or -1 when text is not a date.
int64_t ParseDateLimit(std::wstring_view text, bool upperLimit);
// The same, with "now" given as a file time (for relative dates).
int64_t ParseDateLimitAt(std::wstring_view text, bool upperLimit, int64_t nowFileTime);

// The current time as a file time.
int64_t CurrentFileTime();

constexpr int64_t kNoSizeLimit = -1;
constexpr int64_t kBadSizeLimit = -2;
// Bytes, kNoSizeLimit for a text that is empty or blank, kBadSizeLimit for one that is not
// a size (a sign, a point, another base or unit, anything after the unit, or too large for
// 64 bits).
int64_t ParseSizeLimit(std::wstring_view text);
