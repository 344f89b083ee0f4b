// printf-style formatting into caller buffers and into process-wide temporary rings.
//
// One formatter serves narrow (UTF-8) and wide (wchar_t) formats, so both follow the same
// rules and neither depends on the C library's locale or its wide printf:
//   - %s takes a string of the format's own width, %hs always a narrow (UTF-8) string,
//     %ls (and %ws) always a wide one; %S is the other width. %c, %hc, %lc, %C likewise.
//     A string crossing widths goes through the UTF-8 codec, escaped bytes included.
//   - %d %i %u %x %X %o with the length modifiers hh h l ll j z t I I32 I64; %p; %f %F %e %E
//     %g %G %a %A (the number comes from snprintf, always with '.' as decimal point); %%.
//   - flags - + space # 0, width and precision, each may be '*'.
//   - %n and unknown conversions are format errors.
// Precision on a string counts units of the string as given when the widths match, and
// output units (never cutting a character) when they differ.
//
// Return rules:
//   StrFormat, StrFormatW: characters written (terminator not counted), -1 on a format error
//     or a text longer than 2,147,483,647 units; the buffer is always terminated.
//   StrFormatN, StrFormatNW: buf null -> the length the whole text needs (-1 on a format
//     error); size < 1 -> 0, nothing written; otherwise at most size units are written, buf
//     is always terminated, the result is the text's length when it fits and otherwise the
//     length of what stands in buf. A narrow text is cut before a character that would not
//     fit whole.
//   TempFormat, TempFormatW: format into a 4,096-unit work buffer (longer texts are cut),
//     then park a copy in a 64-slot ring. The result stays valid until 64 further calls of
//     the same function from any thread; never free it.
// All functions are re-entrant and safe from any thread.
#pragma once

#include <cstdarg>

#define TWK_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

int StrFormat(char* buf, const char* fmt, ...) TWK_PRINTF(2, 3);
int StrFormatW(wchar_t* buf, const wchar_t* fmt, ...);
int StrFormatN(char* buf, int size, const char* fmt, ...) TWK_PRINTF(3, 4);
int StrFormatNW(wchar_t* buf, int size, const wchar_t* fmt, ...);
const char* TempFormat(const char* fmt, ...) TWK_PRINTF(1, 2);
const wchar_t* TempFormatW(const wchar_t* fmt, ...);

// The same with a va_list, for callers that forward their own arguments.
int StrFormatV(char* buf, const char* fmt, va_list ap) TWK_PRINTF(2, 0);
int StrFormatWV(wchar_t* buf, const wchar_t* fmt, va_list ap);
int StrFormatNV(char* buf, int size, const char* fmt, va_list ap) TWK_PRINTF(3, 0);
int StrFormatNWV(wchar_t* buf, int size, const wchar_t* fmt, va_list ap);
const char* TempFormatV(const char* fmt, va_list ap) TWK_PRINTF(1, 0);
const wchar_t* TempFormatWV(const wchar_t* fmt, va_list ap);
