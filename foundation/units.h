// Size units and rounding to a multiple of a unit (buffer sizes, alignment of direct I/O).
#pragma once

#include <cstdint>

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kGiB = 1024 * kMiB;
constexpr int64_t kTiB = 1024 * kGiB;

// n rounded up (down) to a multiple of unit, in n's type; unit > 0, and n + unit must not
// overflow.
template <typename T, typename U>
constexpr T RoundUp(T n, U unit) {
  const T u = static_cast<T>(unit);
  return (n + u - 1) / u * u;
}
template <typename T, typename U>
constexpr T RoundDown(T n, U unit) {
  const T u = static_cast<T>(unit);
  return n / u * u;
}
