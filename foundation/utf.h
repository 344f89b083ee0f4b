// The one codec between UTF-8 bytes and wide text (wchar_t holds UTF-32 on Linux).
//
// File names on Linux are bytes, not text: decoding maps every byte that is not part of a
// well-formed UTF-8 sequence to U+DC80 + byte ("escaped byte"), and encoding maps such a
// character back to that byte, so any name survives a round trip byte for byte. A surrogate
// code point that is not an escaped byte encodes as U+FFFD, since UTF-8 cannot carry it.
//
// Everything here is pure, re-entrant and never fails; the bounded, buffer-rule conversions
// (Utf16ToUtf8 and friends) are built on top of these primitives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf {

constexpr wchar_t kEscapeBase = 0xDC80;  // U+DC80..U+DCFF stand for the bytes 0x80..0xFF

inline bool IsEscapedByte(wchar_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// Decodes the next character of s[*pos..n) and advances *pos past it.
wchar_t DecodeOne(const char* s, size_t n, size_t* pos);

// Bytes that the UTF-8 form of c occupies (1..4).
int EncodedLength(wchar_t c);

// Writes the UTF-8 form of c to out (room for 4 bytes) and returns its length.
int EncodeOne(wchar_t c, char* out);

std::wstring Decode(std::string_view bytes);
std::string Encode(std::wstring_view text);

}  // namespace utf
