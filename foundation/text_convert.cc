#include "foundation/text_convert.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/utf.h"

namespace {

// Largest text a Dup variant hands out; beyond it the int-based interface could not report
// the length.
constexpr int64_t kMaxDupUnits = 2147483646;

int ClampToInt(int64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

size_t WideLen(const wchar_t* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

size_t WideLenMax(const wchar_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Units that the narrow form of src needs, terminator included.
int64_t MeasureNarrow(const wchar_t* src) {
  int64_t n = 1;
  for (; *src; src++) n += utf::EncodedLength(*src);
  return n;
}

// Wide to narrow under the five buffer rules (see the header).
int WideToNarrow(const wchar_t* src, char* dst, int size) {
  if (size > 0 && dst) {
    dst[0] = 0;
    if (size == 1) return 0;
  }
  if (!src || size < 0) return 0;
  if (!dst || size == 0) return ClampToInt(MeasureNarrow(src));
  const int cap = size - 1;
  int n = 0;
  for (; *src; src++) {
    int len = utf::EncodedLength(*src);
    if (n + len > cap) break;  // never cut a character
    utf::EncodeOne(*src, dst + n);
    n += len;
  }
  dst[n] = 0;
  return n;
}

// Narrow to wide under the five buffer rules. srcLen -1 takes src up to and including its
// terminator, so that the terminator is converted (and counted) like any other unit.
int NarrowToWide(const char* src, wchar_t* dst, int size, int srcLen) {
  if (size > 0 && dst) {
    dst[0] = 0;
    if (size == 1) return 0;
  }
  if (!src || size < 0) return 0;
  const size_t n = srcLen < 0 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
  size_t pos = 0;
  if (!dst || size == 0) {
    int64_t units = 0;
    while (pos < n) {
      utf::DecodeOne(src, n, &pos);
      units++;
    }
    return ClampToInt(units);
  }
  const size_t cap = static_cast<size_t>(size) - 1;
  size_t out = 0;
  while (pos < n) {
    if (out == cap) {
      // Too small: keep what stands, up to the first terminator.
      size_t len = WideLenMax(dst, cap);
      dst[len] = 0;
      return static_cast<int>(len);
    }
    dst[out++] = utf::DecodeOne(src, n, &pos);
  }
  if (out > 0 && dst[out - 1] == 0) return static_cast<int>(out - 1);
  dst[out] = 0;
  return static_cast<int>(out);
}

char* WideToNarrowDup(const wchar_t* src) {
  int64_t need = src ? MeasureNarrow(src) : 0;
  if (need > kMaxDupUnits) return nullptr;
  char* buf = new (std::nothrow) char[need + 1];
  if (!buf) return nullptr;
  WideToNarrow(src, buf, static_cast<int>(need + 1));
  return buf;
}

wchar_t* NarrowToWideDup(const char* src, int srcLen) {
  int need = NarrowToWide(src, nullptr, 0, srcLen);
  if (need > kMaxDupUnits) return nullptr;
  wchar_t* buf = new (std::nothrow) wchar_t[static_cast<size_t>(need) + 1];
  if (!buf) return nullptr;
  NarrowToWide(src, buf, need + 1, srcLen);
  return buf;
}

// A ring of eight results; parking a new one frees the one eight calls older.
template <typename T>
class TempRing {
 public:
  const T* Park(T* text) {
    // Relaxed is enough: the counter only spreads callers over the slots, and the exchange
    // hands each old pointer to exactly one thread to free.
    uint32_t slot = counter_.fetch_add(1, std::memory_order_relaxed) & 7;
    delete[] slots_[slot].exchange(text, std::memory_order_acq_rel);
    return text;
  }

 private:
  std::atomic<uint32_t> counter_{0};
  std::atomic<T*> slots_[8] = {};
};

TempRing<wchar_t> g_wideRing;
TempRing<char> g_narrowRing;

}  // namespace

int Utf16ToUtf8(const wchar_t* src, char* dst, int size) { return WideToNarrow(src, dst, size); }

int Utf8ToUtf16(const char* src, wchar_t* dst, int size, int srcLen) {
  return NarrowToWide(src, dst, size, srcLen);
}

int AnsiToUtf16(const char* src, wchar_t* dst, int size) {
  return NarrowToWide(src, dst, size, -1);
}

int Utf16ToAnsi(const wchar_t* src, char* dst, int size) { return WideToNarrow(src, dst, size); }

char* Utf16ToUtf8Dup(const wchar_t* src) { return WideToNarrowDup(src); }

wchar_t* Utf8ToUtf16Dup(const char* src, int srcLen) { return NarrowToWideDup(src, srcLen); }

wchar_t* AnsiToUtf16Dup(const char* src) { return NarrowToWideDup(src, -1); }

char* Utf16ToAnsiDup(const wchar_t* src) { return WideToNarrowDup(src); }

const wchar_t* Utf8ToUtf16Temp(const char* src, int srcLen) {
  wchar_t* text = NarrowToWideDup(src, srcLen);
  return text ? g_wideRing.Park(text) : L"";
}

const char* Utf16ToUtf8Temp(const wchar_t* src) {
  char* text = WideToNarrowDup(src);
  return text ? g_narrowRing.Park(text) : "";
}

wchar_t* WideDupN(const wchar_t* src, int n) {
  if (!src) return nullptr;
  size_t len = n < 0 ? WideLen(src) : WideLenMax(src, static_cast<size_t>(n));
  wchar_t* buf = new (std::nothrow) wchar_t[len + 1];
  if (!buf) return nullptr;
  std::memcpy(buf, src, len * sizeof(wchar_t));
  if (len > 0 && IsHighSurrogate(buf[len - 1])) len--;
  buf[len] = 0;
  return buf;
}

char* StrDupN(const char* src, int n) {
  if (!src) return nullptr;
  size_t len = n < 0 ? std::strlen(src) : strnlen(src, static_cast<size_t>(n));
  char* buf = new (std::nothrow) char[len + 1];
  if (!buf) return nullptr;
  std::memcpy(buf, src, len);
  buf[len] = 0;
  return buf;
}
