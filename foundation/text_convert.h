// Conversions between wide text (wchar_t, UTF-32 here), UTF-8 and the "ANSI" code page.
//
// The ANSI code page uses the same codec as UTF-8: bytes that are not UTF-8 decode to
// U+DC80 + byte and encode back to that byte (see utf.h), so legacy 8-bit text survives a
// round trip unchanged. The names keep the "Utf16" of the interface; the wide side is wchar_t.
//
// Bounded conversions share five rules; size is the destination capacity in units, the
// terminator included:
//   1. When size > 0 and dst is given, dst[0] is set to 0 first; size 1 yields 0 at once.
//   2. At most size - 1 units are converted, so a terminator always fits.
//   3. dst null or size 0 measures: the result is the number of units the whole conversion
//      needs, terminator included when the source is NUL-terminated (srcLen -1).
//   4. When everything fits the result is the length of the text written; an explicit
//      srcLen that does not end in a NUL still gets a terminator stored behind the text.
//   5. When dst is too small the conversion stops before the first character that does not
//      fit whole, terminates, and returns the length of what stands in dst. It never fails.
// A null src converts as the empty text but measures as 0; a negative size yields 0.
//
// The Dup variants return a new[] array that the caller delete[]s (null when the text would
// exceed 2,147,483,646 units). The Temp variants park their result in a process-wide ring of
// 8 slots per function; a result stays valid until 8 further calls of that function from any
// thread, so use it at once. Everything here is safe to call from any thread.
#pragma once

#include <cstddef>

int Utf16ToUtf8(const wchar_t* src, char* dst, int size);
int Utf8ToUtf16(const char* src, wchar_t* dst, int size, int srcLen = -1);
int AnsiToUtf16(const char* src, wchar_t* dst, int size);
int Utf16ToAnsi(const wchar_t* src, char* dst, int size);

char* Utf16ToUtf8Dup(const wchar_t* src);
wchar_t* Utf8ToUtf16Dup(const char* src, int srcLen = -1);
wchar_t* AnsiToUtf16Dup(const char* src);
char* Utf16ToAnsiDup(const wchar_t* src);

const wchar_t* Utf8ToUtf16Temp(const char* src, int srcLen = -1);
const char* Utf16ToUtf8Temp(const wchar_t* src);

// Copies the first n units of src (n = -1: all of it; never past its terminator) into a new
// array of length + 1 units (caller delete[]s). A copy that would end in a high surrogate
// (U+D800..U+DBFF) loses that unit, so a cut never leaves half a surrogate pair.
// A null src yields null.
wchar_t* WideDupN(const wchar_t* src, int n = -1);

// The narrow counterpart: copies at most n bytes (n = -1: all) into a new[] array.
char* StrDupN(const char* src, int n = -1);
