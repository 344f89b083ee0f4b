// Single-character Unicode case mapping for case-insensitive names and patterns.
// Escaped bytes (U+DC80..U+DCFF, see utf.h) and anything without a case map to themselves.
// Safe for concurrent use; independent of the process locale.
#pragma once

#include <cstddef>

wchar_t UpperChar(wchar_t c);
wchar_t LowerChar(wchar_t c);

// Upper-cases the first len characters of s in place.
void UpperCaseInPlace(wchar_t* s, size_t len);
