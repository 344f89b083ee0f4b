/*
 * Turns bytes into hexadecimal digits through one template shared by the narrow and wide encoders,
 * and back through a per-character test whose -1 ends the decoding.
 */
#include "foundation/hex.h"

#include <cstdint>

namespace {

constexpr char kDigits[] = "0123456789abcdef";

template <typename C>
size_t Encode(const void* data, size_t len, C* out) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; i++) {
    out[2 * i] = static_cast<C>(kDigits[p[i] >> 4]);
    out[2 * i + 1] = static_cast<C>(kDigits[p[i] & 0xF]);
  }
  // Written even when len is 0, so out needs room for at least one unit.
  out[2 * len] = 0;
  return 2 * len;
}

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t HexEncode(const void* data, size_t len, char* out) { return Encode(data, len, out); }

size_t HexEncodeW(const void* data, size_t len, wchar_t* out) { return Encode(data, len, out); }

size_t HexDecode(const char* text, void* out, size_t maxLen) {
  if (!text || !out) return 0;
  uint8_t* dst = static_cast<uint8_t*>(out);
  size_t n = 0;
  // text[1] is read only when text[0] is a digit, so the terminator is never passed.
  while (n < maxLen) {
    int hi = Nibble(text[0]);
    if (hi < 0) break;
    int lo = Nibble(text[1]);
    if (lo < 0) break;
    // Reached only when both digits are valid, so a half pair stores nothing: "4a7" writes 0x4a
    // and returns 1.
    dst[n++] = static_cast<uint8_t>(hi << 4 | lo);
    text += 2;
  }
  return n;
}
