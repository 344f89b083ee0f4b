// StrT: a heap string of one width that can be set from the other width, with a cached
// length; DynBuf: a heap byte buffer with a capacity and a filled size.
//
// StrT<T1, T2, n> holds T1 text and converts from T2 text; n only tells the two instances
// apart (WStr: wide, U8Str: narrow UTF-8). The object owns its array; data is null or points
// to terminated text. length is -1 until counted (Len() counts on demand) and is reset by
// every change of the text. Neither class is safe for concurrent use of one object.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "foundation/text_convert.h"

template <typename T1, typename T2, int n>
class StrT {
  static_assert((std::is_same_v<T1, char> && std::is_same_v<T2, wchar_t>) ||
                    (std::is_same_v<T1, wchar_t> && std::is_same_v<T2, char>),
                "StrT pairs char with wchar_t");

 public:
  StrT() = default;
  explicit StrT(const T1* src, int count = -1) { Set(src, count); }
  explicit StrT(const T2* src, bool ansi = false) { Set(src, ansi); }
  StrT(const StrT& other) { *this = other; }
  StrT(StrT&& other) noexcept : data(other.data), length(other.length) {
    other.data = nullptr;
    other.length = -1;
  }
  ~StrT() { Clear(); }

  // Copies the whole text, or at most count units when count is not -1. Setting the string
  // from its own buffer does nothing; a null src leaves the string empty.
  void Set(const T1* src, int count = -1) {
    if (src && src == data && count == -1) return;
    T1* copy = src ? Dup(src, count) : nullptr;  // before freeing: src may point into data
    Clear();
    data = copy;
  }

  // Converts from the other width: narrow to wide as UTF-8 (ansi: the ANSI code page, which
  // uses the same byte-preserving codec), wide to narrow always as UTF-8.
  void Set(const T2* src, bool ansi = false) {
    T1* copy = nullptr;
    if (src) {
      if constexpr (std::is_same_v<T1, wchar_t>) {
        copy = ansi ? AnsiToUtf16Dup(src) : Utf8ToUtf16Dup(src);
      } else {
        copy = Utf16ToUtf8Dup(src);
      }
    }
    Clear();
    data = copy;
  }

  StrT& operator=(const StrT& other) {
    if (this == &other) return *this;
    T1* copy = other.data ? Dup(other.data, other.length) : nullptr;
    Clear();
    data = copy;
    // The copy of a wide text loses a dangling high surrogate; its cached length then no
    // longer holds.
    length = other.length;
    if (length > 0 && copy && copy[length - 1] == 0) length = -1;
    if (!copy) length = -1;
    return *this;
  }

  StrT& operator=(StrT&& other) noexcept {
    if (this != &other) {
      Clear();
      data = other.data;
      length = other.length;
      other.data = nullptr;
      other.length = -1;
    }
    return *this;
  }

  // The text; "" when nothing is set.
  const T1* s() const {
    if (data) return data;
    if constexpr (std::is_same_v<T1, wchar_t>) {
      return L"";
    } else {
      return "";
    }
  }

  // Length in units, counted once and cached.
  int Len() const {
    if (length < 0) {
      int32_t len = 0;
      if (data)
        while (data[len]) len++;
      length = len;
    }
    return length;
  }

  bool IsEmpty() const { return !data || !data[0]; }

  void Clear() {
    delete[] data;
    data = nullptr;
    length = -1;
  }

  T1* data = nullptr;
  mutable int32_t length = -1;

 private:
  static T1* Dup(const T1* src, int count) {
    if constexpr (std::is_same_v<T1, wchar_t>) {
      return WideDupN(src, count);
    } else {
      return StrDupN(src, count);
    }
  }
};

using WStr = StrT<wchar_t, char, 1>;
using U8Str = StrT<char, wchar_t, 0>;
using U8StrPtr = std::shared_ptr<U8Str>;

// A heap byte buffer: reply bodies, signature blobs, text files read whole.
class DynBuf {
 public:
  DynBuf() = default;
  DynBuf(const DynBuf&) = delete;
  DynBuf& operator=(const DynBuf&) = delete;
  ~DynBuf() { delete[] data; }

  // Frees any previous block and zeroes all three fields; for n > 0 allocates n bytes and
  // zeroes the first and the last two of them, so the block reads as an empty narrow or wide
  // text at both ends. Returns data, null for n == 0 or when memory is short.
  uint8_t* Alloc(uint64_t n) {
    delete[] data;
    data = nullptr;
    size = usedSize = 0;
    if (n == 0) return nullptr;
    data = new (std::nothrow) uint8_t[n];
    if (!data) return nullptr;
    size = n;
    uint64_t edge = n < 2 ? n : 2;
    std::memset(data, 0, edge);
    std::memset(data + n - edge, 0, edge);
    return data;
  }

  uint8_t* data = nullptr;
  uint64_t size = 0;      // capacity in bytes
  uint64_t usedSize = 0;  // bytes filled; set by the caller
};

using DynBufPtr = std::shared_ptr<DynBuf>;
