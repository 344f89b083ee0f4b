#include "foundation/utf.h"

namespace utf {

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

wchar_t DecodeOne(const char* s, size_t n, size_t* pos) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s) + *pos;
  size_t avail = n - *pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *pos += 1;
    return b0;
  }
  // Lead byte: number of continuation bytes and the smallest code point that may use this
  // length (anything below is an overlong form and is escaped byte by byte).
  int extra;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    *pos += 1;
    return static_cast<wchar_t>(kEscapeBase + (b0 - 0x80));
  }
  if (avail < static_cast<size_t>(extra) + 1) {
    *pos += 1;
    return static_cast<wchar_t>(kEscapeBase + (b0 - 0x80));
  }
  for (int i = 1; i <= extra; i++) {
    if (!IsContinuation(p[i])) {
      *pos += 1;
      return static_cast<wchar_t>(kEscapeBase + (b0 - 0x80));
    }
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8: escape
  // the lead byte; the continuation bytes that follow are escaped on their own.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    *pos += 1;
    return static_cast<wchar_t>(kEscapeBase + (b0 - 0x80));
  }
  *pos += extra + 1;
  return static_cast<wchar_t>(cp);
}

int EncodedLength(wchar_t c) {
  char32_t cp = static_cast<char32_t>(c);
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (IsEscapedByte(c)) return 1;
  if (cp < 0x10000) return 3;
  if (cp <= 0x10FFFF) return 4;
  return 3;  // replacement character
}

int EncodeOne(wchar_t c, char* out) {
  char32_t cp = static_cast<char32_t>(c);
  if (IsEscapedByte(c)) {
    out[0] = static_cast<char>(cp - kEscapeBase + 0x80);
    return 1;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

std::wstring Decode(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) out.push_back(DecodeOne(bytes.data(), bytes.size(), &pos));
  return out;
}

std::string Encode(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  char tmp[4];
  for (wchar_t c : text) out.append(tmp, EncodeOne(c, tmp));
  return out;
}

}  // namespace utf
