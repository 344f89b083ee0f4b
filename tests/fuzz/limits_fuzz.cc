// Fuzz target: the date and size limits of the filter options. The bytes are the option's
// value. Invariants: a date is a file time or -1, the end of a period is not before its start,
// a size is a byte count, "no limit" or "not a size", and a count written with a unit reads
// back as that many bytes. The time zone is fixed to one with
// daylight saving, so that the gaps and repeats of local time are met.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "driver/limits_parse.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring text = fuzz::Wide(fuzz::Bytes(data, size));
  constexpr int64_t kNow = 133500000000000000;  // 2024-01-21
  const int64_t from = ParseDateLimitAt(text, false, kNow);
  const int64_t to = ParseDateLimitAt(text, true, kNow);
  FUZZ_CHECK(from >= -1 && to >= -1);
  FUZZ_CHECK((from == -1) == (to == -1));
  FUZZ_CHECK(to >= from);
  const int64_t bytes = ParseSizeLimit(text);
  FUZZ_CHECK(bytes >= kBadSizeLimit);

  // The first bytes as a decimal count with a unit: read back as that many bytes, or as no
  // size when it does not fit.
  if (size < 9) return 0;
  uint64_t count;
  std::memcpy(&count, data, sizeof count);
  static constexpr struct {
    wchar_t unit;
    int shift;
  } kUnits[] = {{L' ', 0}, {L'k', 10}, {L'M', 20}, {L'g', 30}, {L'T', 40}};
  const auto& u = kUnits[data[8] % std::size(kUnits)];
  const std::wstring written = std::to_wstring(count) + u.unit;
  const bool fits = count <= (static_cast<uint64_t>(INT64_MAX) >> u.shift);
  FUZZ_CHECK(ParseSizeLimit(written) ==
             (fits ? static_cast<int64_t>(count << u.shift) : kBadSizeLimit));
  return 0;
}
