/*
 * Shifts times between the two epochs; both directions share one floor-division pair, so the
 * sub-second part never comes out negative.
 */
#include "foundation/file_time.h"

namespace {

constexpr int64_t kUnixEpochSeconds = 11644473600LL;
constexpr int64_t kNsPerSecond = 1000000000;

// Floor division and its non-negative remainder, for times before the epochs.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero, so an inexact negative quotient is lowered by one: -1 /
  // 10000000 gives 0, corrected to -1, which leaves remainder 9999999.
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

}  // namespace

int64_t FileTimeFromUnix(int64_t sec, int64_t nsec, uint32_t* nsRemainder) {
  sec += FloorDiv(nsec, kNsPerSecond);
  nsec = FloorMod(nsec, kNsPerSecond);
  if (nsRemainder) *nsRemainder = static_cast<uint32_t>(nsec % 100);
  return (sec + kUnixEpochSeconds) * kFileTimeUnitsPerSecond + nsec / 100;
}

void FileTimeToUnix(int64_t fileTime, int64_t* sec, int64_t* nsec, uint32_t nsRemainder) {
  *sec = FloorDiv(fileTime, kFileTimeUnitsPerSecond) - kUnixEpochSeconds;
  *nsec = FloorMod(fileTime, kFileTimeUnitsPerSecond) * 100 + nsRemainder % 100;
}
