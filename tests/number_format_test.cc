/*
 * Runs FormatThousands, which groups the integer digits of a double in threes and returns the
 * length written, through one table in its char and wchar_t forms, and checks that the most
 * extreme value still fits kThousandsBufUnits.
 */
#include "foundation/number_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

namespace {

TEST(FormatThousands, GroupsTheIntegerPart) {
  struct Case {
    double value;
    int precision;
    const char* want;
  } cases[] = {
      {1234567.891, 2, "1,234,567.89"},
      {999, 0, "999"},
      {1000, 0, "1,000"},
      {1234567.5, 1, "1,234,567.5"},
      {0.5, 0, "0"},  // "%.0f" rounds half to even
      {1.5, 0, "2"},
      {999999.996, 2, "1,000,000.00"},
      {-1234, 0, "-1,234"},
      {-123, 0, "-123"},
      {-123456.7, 1, "-123,456.7"},
      {0, 3, "0.000"},
      {12345678901234567890.0, 0, "12,345,678,901,234,567,168"},
      {INFINITY, 1, "inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    char out[kThousandsBufUnits];
    EXPECT_EQ(FormatThousands(out, c.value, c.precision), static_cast<int>(std::strlen(c.want)));
    EXPECT_STREQ(out, c.want);
    wchar_t wout[kThousandsBufUnits];
    FormatThousands(wout, c.value, c.precision);
    // The expected text is pure ASCII, so widening it character by character gives the exact wide
    // result.
    EXPECT_EQ(std::wstring(wout), std::wstring(c.want, c.want + std::strlen(c.want)));
  }
}

TEST(FormatThousands, LargestValueFitsTheBuffer) {
  char out[kThousandsBufUnits];
  int n = FormatThousands(out, -DBL_MAX, 1000);  // precision is clamped
  EXPECT_LT(n, kThousandsBufUnits);
  EXPECT_EQ(out[0], '-');
  // DBL_MAX has 309 integer digits, a multiple of three, so the first group is full: sign, 179,
  // then the comma at index 4.
  EXPECT_EQ(out[4], ',');  // -179,769,...
}

}  // namespace
