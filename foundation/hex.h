// Lower-case hexadecimal text for digests and binary blobs, and its decoder.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>

// Two characters per byte, high nibble first, from "0123456789abcdef", then a terminator;
// out must hold 2 * len + 1 units. Returns 2 * len.
size_t HexEncode(const void* data, size_t len, char* out);
size_t HexEncodeW(const void* data, size_t len, wchar_t* out);

// Decodes pairs of hexadecimal digits (0-9, a-f, A-F) from text into out. Stops, without an
// error, at the terminator, at a single digit left over, after maxLen bytes, or at the first
// pair holding a character that is not a hexadecimal digit. Returns the bytes written.
size_t HexDecode(const char* text, void* out, size_t maxLen);
