// Millisecond tick counters. They count time spent in system suspend too, so that a job's
// elapsed time and the staleness of coordination records stay honest across a laptop's sleep.
// And the wall-clock time as a file time. Safe from any thread.
#pragma once

#include <cstdint>

namespace plat {

// Milliseconds since an arbitrary fixed point (boot), never going backwards.
uint64_t TickCount64();

// The same counter cut to 32 bits; it wraps after 49.7 days, so compare by subtraction.
uint32_t TickCount();

// The current time as a file time (100-ns units since 1601-01-01 UTC; foundation/file_time.h).
int64_t NowFileTime();

}  // namespace plat
