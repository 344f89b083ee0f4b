// Numbers with thousands separators for sizes, counts and rates in progress and result texts.
//
// The text never depends on the process locale: the decimal point is always '.', the group
// separator always ','. Pure functions, safe from any thread.
#pragma once

// Room for any value at any precision FormatThousands accepts, terminator included.
constexpr int kThousandsBufUnits = 512;

// Formats value with `precision` decimals (as "%.*f"; clamped to 0..40) and inserts ','
// before every group of three digits of the integer part, counted from the decimal point:
// 1234567.891 with precision 2 gives "1,234,567.89", 999 gives "999", -1234 gives "-1,234".
// out must hold kThousandsBufUnits units. Returns the length written.
int FormatThousands(char* out, double value, int precision);
int FormatThousands(wchar_t* out, double value, int precision);
