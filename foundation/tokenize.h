// Re-entrant tokenizers that cut text in place, the command-line splitter built on them, and
// the UTF-8 test used to tell UTF-8 list files from legacy 8-bit ones.
//
// The tokenizers write terminators into the caller's text and return pointers into it; the
// caller's save pointer carries the position between calls, so several texts can be cut at
// once from any number of threads.
#pragma once

// Cuts the next token from str (or, when str is null, from *save; null when *save is null).
// Leading separators and blanks are skipped; at the end of the text the result is null. A
// double quote toggles quoting, and inside quotes separators are ordinary characters; with
// stripQuotes the quote characters are dropped from the token, otherwise kept. The token is
// terminated, trailing blanks are removed, and *save points behind the separator that ended
// it (null when the text ended). With an empty separator set the whole rest is returned and
// *save becomes null.
wchar_t* TokenizeW(wchar_t* str, const wchar_t* separators, wchar_t** save, bool stripQuotes);

// Splits a command line at blanks and tabs, honouring and removing double quotes. Returns a
// new[] array (caller delete[]s it; the strings point into line) ending with a null entry;
// *count receives the number of arguments.
wchar_t** SplitArgs(wchar_t* line, int* count);

// Cuts the next token separated by sep: runs of sep before a token are skipped, the separator
// behind it becomes a terminator. Null at the end of the text.
char* TokenizeChar(char* str, char sep, char** save);

// Structural UTF-8 test: 0x80-0xDF opens a two-byte, 0xE0-0xEF a three-byte, 0xF0-0xF7 a
// four-byte sequence whose following bytes must be 0x80-0xBF; a byte above 0xF7 or a missing
// or wrong following byte makes it false. Overlong forms and surrogates are not examined.
bool IsValidUtf8(const char* text);
