// File times: 100-ns units since 1601-01-01 UTC (the engine's time stamps), and their
// conversion from and to POSIX seconds and nanoseconds. Their local calendar parts for display
// are in platform/local_time.h, since the time zone is the system's.
//
// A file time is coarser than the nanosecond times of Linux file systems; the conversion hands
// out the lost nanoseconds (0..99) so that a copy can restore times exactly. Times before
// 1970 use floor division, so every file time maps to exactly one (seconds, nanoseconds) pair
// with nanoseconds in 0..999,999,999. Safe from any thread.
#pragma once

#include <cstdint>

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 11644473600LL * 10000000LL;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;

// (sec + 11644473600) * 10^7 + nsec / 100; nsec outside 0..999,999,999 is carried into sec
// first. *nsRemainder (when given) receives the nanoseconds below 100 ns.
int64_t FileTimeFromUnix(int64_t sec, int64_t nsec, uint32_t* nsRemainder = nullptr);

// The inverse: *nsec is in 0..999,999,999; nsRemainder adds back what FileTimeFromUnix cut.
void FileTimeToUnix(int64_t fileTime, int64_t* sec, int64_t* nsec, uint32_t nsRemainder = 0);
