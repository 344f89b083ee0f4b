// Texts made safe to show: names escaped so that none of their characters acts on a terminal
// or breaks a line, wide and narrow text as valid UTF-8, and LF line ends.
//
// A name byte that is not part of valid UTF-8 (an escaped byte U+DC80..U+DCFF in wide text,
// or a stray byte in narrow text) is shown as "\xNN", so the result stays valid UTF-8.
// Pure functions of their arguments, safe from any thread.
#pragma once

#include <string>
#include <string_view>

// A name (or another text given by the user, such as a filter) as wide text that is safe to
// show and to log: every control character (C0 with tab and LF, DEL, and C1 U+0080..U+009F,
// which a terminal would act on or which would break a line), every mark that reorders the
// text around it or separates lines (U+061C, U+200E/F, U+2028..U+202E, U+2066..U+2069), every
// escaped byte and every
// backslash is written as "\xNN" per byte of its UTF-8 form (two lower-case hex digits): ESC is
// "\x1b", U+0085 "\xc2\x85", a byte that is not UTF-8 "\xff", a backslash "\x5c". So every
// backslash in the result starts an escape, and the name's bytes can be read back from it.
std::wstring ShownName(std::wstring_view name);

// Wide text as UTF-8 for display: an escaped byte becomes the four characters "\xNN". With
// asName the text is shown as ShownName shows it; use that for names, never for the program's
// own texts.
std::string DisplayUtf8(std::wstring_view text, bool asName = false);

// The same for narrow text taken as UTF-8: bytes that are not valid UTF-8 become "\xNN".
std::string DisplayUtf8(std::string_view text, bool asName = false);

// Every CR LF pair becomes LF; a lone CR stays.
std::string CrLfToLf(std::string_view text);
