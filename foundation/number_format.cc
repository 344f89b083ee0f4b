#include "foundation/number_format.h"

#include <charconv>
#include <cstring>

namespace {

constexpr int kMaxPrecision = 40;

// The grouped form in narrow characters; returns its length. Worst case: 309 integer digits
// of DBL_MAX with 102 commas, a sign, a point and 40 decimals, well inside the buffer.
int Grouped(char* out, double value, int precision) {
  if (precision < 0) precision = 0;
  if (precision > kMaxPrecision) precision = kMaxPrecision;
  char plain[kThousandsBufUnits];
  // to_chars is exact like "%.*f" and, unlike printf, ignores LC_NUMERIC.
  auto res =
      std::to_chars(plain, plain + sizeof plain - 1, value, std::chars_format::fixed, precision);
  if (res.ec != std::errc()) {
    out[0] = 0;
    return 0;
  }
  const char* end = res.ptr;
  const char* p = plain;
  int n = 0;
  if (*p == '-') out[n++] = *p++;
  const char* digitsEnd = p;
  while (digitsEnd < end && *digitsEnd >= '0' && *digitsEnd <= '9') digitsEnd++;
  // "inf" and "nan" have no digits and are copied as they stand.
  for (const char* d = p; d < digitsEnd; d++) {
    if (d != p && (digitsEnd - d) % 3 == 0) out[n++] = ',';
    out[n++] = *d;
  }
  for (const char* d = digitsEnd; d < end; d++) out[n++] = *d;
  out[n] = 0;
  return n;
}

}  // namespace

int FormatThousands(char* out, double value, int precision) {
  return Grouped(out, value, precision);
}

int FormatThousands(wchar_t* out, double value, int precision) {
  char narrow[kThousandsBufUnits];
  int n = Grouped(narrow, value, precision);
  for (int i = 0; i <= n; i++) out[i] = static_cast<unsigned char>(narrow[i]);
  return n;
}
