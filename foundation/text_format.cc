/*
 * Formats printf-style texts into narrow or wide buffers with one parser for both widths. Format
 * copies literal runs, reads each conversion into a Conversion, fetches its argument from the
 * shared Args and calls a formatter, which sends units to a Sink that writes what fits and counts
 * everything. FormatUnbounded and FormatBounded wrap that run, add the terminator and turn the
 * counts into a result. The Temp functions format into a buffer per thread and park a heap copy in
 * a ring. Arguments are consumed in format order, so the format must match the types passed.
 */
#include "foundation/text_format.h"

#include <atomic>
#include <climits>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/text_convert.h"
#include "foundation/utf.h"

namespace {

// Where formatted units go. Counting always continues, so the full length is known even when
// the buffer is small. Writing stops at the first unit (a whole character) that does not fit,
// so a narrow text is never cut inside a character.
template <typename C>
class Sink {
 public:
  // cap leaves out the terminator, which the caller stores at buf[written()]. A null buf gives
  // capacity 0, so the sink only counts.
  Sink(C* buf, size_t cap) : buf_(buf), cap_(buf ? cap : 0) {}

  void Unit(const C* p, size_t n) {
    // Once one piece has not fit, full_ keeps shorter ones out too, so the buffer holds an
    // unbroken start of the text. With capacity 4, two letters and a three-byte character give 2 +
    // 3 > 4; a letter after them is dropped as well, leaving written 2 and total 6.
    if (!full_ && written_ + n <= cap_) {
      for (size_t i = 0; i < n; i++) buf_[written_ + i] = p[i];
      written_ += n;
    } else {
      full_ = true;
    }
    total_ += n;
  }

  void Put(C c) { Unit(&c, 1); }

  void Fill(C c, size_t n) {
    if (!full_) {
      // Unlike Unit this may write a part, as each fill unit is a character by itself.
      size_t fit = cap_ - written_ < n ? cap_ - written_ : n;
      for (size_t i = 0; i < fit; i++) buf_[written_ + i] = c;
      written_ += fit;
      if (fit < n) full_ = true;
    }
    total_ += n;
  }

  void Ascii(const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) Put(static_cast<C>(static_cast<unsigned char>(s[i])));
  }

  size_t total() const { return total_; }
  size_t written() const { return written_; }

 private:
  C* buf_;
  size_t cap_;
  size_t written_ = 0;
  size_t total_ = 0;
  bool full_ = false;
};

// Narrow text goes out one UTF-8 sequence (or one stray byte) at a time.
void PutNarrow(Sink<char>& out, const char* s, size_t n) {
  size_t pos = 0;
  while (pos < n) {
    size_t start = pos;
    // Decoding serves only to find where the sequence ends; the source bytes themselves go out,
    // unchanged.
    utf::DecodeOne(s, n, &pos);
    out.Unit(s + start, pos - start);
  }
}

void PutWide(Sink<wchar_t>& out, const char* s, size_t n) {
  size_t pos = 0;
  while (pos < n) out.Put(utf::DecodeOne(s, n, &pos));
}

void PutChar(Sink<char>& out, wchar_t c) {
  char tmp[4];
  out.Unit(tmp, utf::EncodeOne(c, tmp));
}

void PutChar(Sink<wchar_t>& out, wchar_t c) { out.Put(c); }

enum class Len { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kBigL };

struct Conversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int prec = -1;  // -1: not given
  Len len = Len::kNone;
  char conv = 0;
};

// The va_list travels in a struct so that all va_arg calls act on one object.
struct Args {
  va_list ap;
};

size_t StrLenMax(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

size_t WideLenMax(const wchar_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

template <typename C>
void Pad(Sink<C>& out, size_t textLen, const Conversion& sp, bool before) {
  // Formatters call this on both sides of the text, and sp.left picks the one call that acts.
  // Width 5 with 3 units of text puts 2 spaces in front, or behind when left is set.
  if (sp.left == before) return;
  if (static_cast<size_t>(sp.width) > textLen) out.Fill(C(' '), sp.width - textLen);
}

// ---- strings ----

// Narrow source into a narrow format: precision counts bytes.
void FormatString(Sink<char>& out, const Conversion& sp, const char* s) {
  size_t n = StrLenMax(s, sp.prec < 0 ? SIZE_MAX : static_cast<size_t>(sp.prec));
  Pad(out, n, sp, true);
  PutNarrow(out, s, n);
  Pad(out, n, sp, false);
}

// Wide source into a narrow format: precision counts output bytes of whole characters.
void FormatString(Sink<char>& out, const Conversion& sp, const wchar_t* s) {
  size_t limit = sp.prec < 0 ? SIZE_MAX : static_cast<size_t>(sp.prec);
  size_t chars = 0, bytes = 0;
  // Measured before output because left padding must go first. With precision 4 and characters of
  // three bytes each, the second would reach 6, so one character of 3 bytes is shown; width 5 then
  // adds 2 spaces.
  for (; s[chars]; chars++) {
    size_t len = utf::EncodedLength(s[chars]);
    if (bytes + len > limit) break;
    bytes += len;
  }
  Pad(out, bytes, sp, true);
  for (size_t i = 0; i < chars; i++) PutChar(out, s[i]);
  Pad(out, bytes, sp, false);
}

// Wide source into a wide format: precision counts units.
void FormatString(Sink<wchar_t>& out, const Conversion& sp, const wchar_t* s) {
  size_t n = WideLenMax(s, sp.prec < 0 ? SIZE_MAX : static_cast<size_t>(sp.prec));
  Pad(out, n, sp, true);
  for (size_t i = 0; i < n; i++) out.Put(s[i]);
  Pad(out, n, sp, false);
}

// Narrow source into a wide format: precision counts decoded characters. A character takes
// at most 4 bytes, so 4 * precision bytes always hold the characters that may be shown.
void FormatString(Sink<wchar_t>& out, const Conversion& sp, const char* s) {
  size_t maxBytes = sp.prec < 0 ? SIZE_MAX : static_cast<size_t>(sp.prec) * 4;
  size_t n = StrLenMax(s, maxBytes);
  size_t limit = sp.prec < 0 ? SIZE_MAX : static_cast<size_t>(sp.prec);
  size_t chars = 0, pos = 0;
  while (pos < n && chars < limit) {
    utf::DecodeOne(s, n, &pos);
    chars++;
  }
  Pad(out, chars, sp, true);
  PutWide(out, s, pos);
  Pad(out, chars, sp, false);
}

template <typename C>
void FormatChar(Sink<C>& out, const Conversion& sp, wchar_t c) {
  Pad(out, 1, sp, true);
  PutChar(out, c);
  Pad(out, 1, sp, false);
}

// ---- integers ----

template <typename C>
void FormatInt(Sink<C>& out, const Conversion& sp, uint64_t mag, bool negative) {
  // Digits are collected lowest first and put out in reverse. The longest case, 64 bits in octal,
  // takes 22.
  char digits[24];
  int nd = 0;
  const bool upper = sp.conv == 'X';
  const unsigned base = sp.conv == 'o' ? 8 : (sp.conv == 'x' || sp.conv == 'X') ? 16 : 10;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (uint64_t v = mag; v; v /= base) digits[nd++] = set[v % base];
  if (nd == 0 && sp.prec != 0) digits[nd++] = '0';  // "%.0d" of 0 prints no digit

  const bool isSigned = sp.conv == 'd' || sp.conv == 'i';
  char sign = 0;
  if (isSigned) sign = negative ? '-' : sp.plus ? '+' : sp.space ? ' ' : 0;
  const char* prefix = "";
  if (sp.alt && mag != 0 && base == 16) prefix = upper ? "0X" : "0x";
  // A precision is a minimum number of digits: "%.5d" of 42 has nd 2, so 3 zeros give 00042.
  size_t zeros = sp.prec > nd ? static_cast<size_t>(sp.prec - nd) : 0;
  // The octal '#' form needs a leading zero, which a precision or the digit 0 may already provide:
  // 8 becomes 010, while 0 stays 0. With precision 0 the value 0 has no digits, and this zero
  // becomes its only one.
  if (sp.alt && base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;

  size_t len = (sign ? 1 : 0) + std::strlen(prefix) + zeros + nd;
  // Zero padding joins the digits so that it lands behind sign and prefix: "%08d" of -42 has len
  // 3, gets 5 zeros and prints -0000042. A precision or '-' switches it off, and Pad then uses
  // spaces.
  if (sp.zero && !sp.left && sp.prec < 0 && static_cast<size_t>(sp.width) > len) {
    zeros += sp.width - len;
    len = sp.width;
  }
  Pad(out, len, sp, true);
  if (sign) out.Put(C(sign));
  out.Ascii(prefix, std::strlen(prefix));
  out.Fill(C('0'), zeros);
  while (nd > 0) out.Put(C(digits[--nd]));
  Pad(out, len, sp, false);
}

// The type read must match what the caller passed, or later arguments would be misread. Types
// shorter than int arrive promoted and are cut back here, so 300 under "%hhd" gives 44.
int64_t SignedArg(Args& a, Len len) {
  switch (len) {
    case Len::kHH: return static_cast<signed char>(va_arg(a.ap, int));
    case Len::kH: return static_cast<short>(va_arg(a.ap, int));
    case Len::kL: return va_arg(a.ap, long);
    case Len::kLL:
    case Len::kBigL: return va_arg(a.ap, long long);
    case Len::kJ: return va_arg(a.ap, intmax_t);
    case Len::kZ:
    case Len::kT: return va_arg(a.ap, ptrdiff_t);
    case Len::kNone: break;
  }
  return va_arg(a.ap, int);
}

uint64_t UnsignedArg(Args& a, Len len) {
  switch (len) {
    case Len::kHH: return static_cast<unsigned char>(va_arg(a.ap, unsigned));
    case Len::kH: return static_cast<unsigned short>(va_arg(a.ap, unsigned));
    case Len::kL: return va_arg(a.ap, unsigned long);
    case Len::kLL:
    case Len::kBigL: return va_arg(a.ap, unsigned long long);
    case Len::kJ: return va_arg(a.ap, uintmax_t);
    case Len::kZ:
    case Len::kT: return va_arg(a.ap, size_t);
    case Len::kNone: break;
  }
  return va_arg(a.ap, unsigned);
}

// ---- floating point ----

// snprintf formats the number; its decimal point follows LC_NUMERIC, which the program's
// texts must not, so a foreign point is turned back into '.'.
template <typename C>
bool FormatFloat(Sink<C>& out, const Conversion& sp, Args& a) {
  // Rebuilds the specification in narrow form for snprintf. Width and precision given as '*' are
  // plain numbers by now, and 'l' is left out because a double is passed either way.
  std::string fmt = "%";
  if (sp.left) fmt += '-';
  if (sp.plus) fmt += '+';
  if (sp.space) fmt += ' ';
  if (sp.alt) fmt += '#';
  if (sp.zero) fmt += '0';
  if (sp.width > 0) fmt += std::to_string(sp.width);
  if (sp.prec >= 0) fmt += '.' + std::to_string(sp.prec);
  if (sp.len == Len::kBigL) fmt += 'L';
  fmt += sp.conv;

  char small[512];
  std::string big;
  const char* text = small;
  int n;
  if (sp.len == Len::kBigL) {
    long double v = va_arg(a.ap, long double);
    n = std::snprintf(small, sizeof small, fmt.c_str(), v);
    // n leaves out the terminator, so 512 or more means the text was cut. The second run reuses v,
    // since va_arg has already moved past the argument.
    if (n >= static_cast<int>(sizeof small)) {
      big.resize(static_cast<size_t>(n) + 1);
      std::snprintf(big.data(), big.size(), fmt.c_str(), v);
      text = big.c_str();
    }
  } else {
    double v = va_arg(a.ap, double);
    n = std::snprintf(small, sizeof small, fmt.c_str(), v);
    if (n >= static_cast<int>(sizeof small)) {
      big.resize(static_cast<size_t>(n) + 1);
      std::snprintf(big.data(), big.size(), fmt.c_str(), v);
      text = big.c_str();
    }
  }
  if (n < 0) return false;

  const char* point = std::localeconv()->decimal_point;
  size_t pointLen = point ? std::strlen(point) : 0;
  bool foreign = pointLen > 0 && !(pointLen == 1 && point[0] == '.');
  for (int i = 0; i < n; i++) {
    // The point may take several bytes; i skips all but one, and the loop's own step skips that
    // one.
    if (foreign && std::strncmp(text + i, point, pointLen) == 0) {
      out.Put(C('.'));
      i += static_cast<int>(pointLen) - 1;
      continue;
    }
    out.Put(C(static_cast<unsigned char>(text[i])));
  }
  return true;
}

template <typename C>
bool IsDigit(C c) {
  return c >= C('0') && c <= C('9');
}

// Reads a decimal number; false when it does not fit an int.
template <typename C>
bool ReadNumber(const C*& f, int* value) {
  int64_t v = 0;
  while (IsDigit(*f)) {
    v = v * 10 + (*f++ - C('0'));
    // Testing after each digit keeps v small enough that the next multiplication cannot overflow
    // 64 bits. Without digits the result is 0, which makes "%.f" a precision of 0.
    if (v > INT_MAX) return false;
  }
  *value = static_cast<int>(v);
  return true;
}

// Copies the literal run up to the next '%' or the end.
void PutLiteral(Sink<char>& out, const char* s, size_t n) { PutNarrow(out, s, n); }
void PutLiteral(Sink<wchar_t>& out, const wchar_t* s, size_t n) {
  for (size_t i = 0; i < n; i++) out.Put(s[i]);
}

// The formatter. Returns false on a format error; out holds what was formatted before it.
template <typename C>
bool Format(Sink<C>& out, const C* f, Args& a) {
  constexpr bool kWide = sizeof(C) != 1;
  for (;;) {
    const C* run = f;
    while (*f && *f != C('%')) f++;
    if (f > run) PutLiteral(out, run, static_cast<size_t>(f - run));
    if (!*f) return true;
    f++;  // '%'

    Conversion sp;
    // Flags may come in any order and repeat. Leading zeros are taken here, before the width:
    // "%08d" is flag 0 and width 8.
    for (;; f++) {
      if (*f == C('-')) sp.left = true;
      else if (*f == C('+')) sp.plus = true;
      else if (*f == C(' ')) sp.space = true;
      else if (*f == C('#')) sp.alt = true;
      else if (*f == C('0')) sp.zero = true;
      else if (*f == C('\'')) continue;  // digit grouping: none in the texts' fixed locale
      else break;
    }
    if (*f == C('*')) {
      f++;
      int w = va_arg(a.ap, int);
      // A negative '*' width means left alignment with its absolute value. INT_MIN has no positive
      // int, so it fails before the negation.
      if (w < 0) {
        if (w == INT_MIN) return false;
        sp.left = true;
        w = -w;
      }
      sp.width = w;
    } else if (!ReadNumber(f, &sp.width)) {
      return false;
    }
    if (*f == C('.')) {
      f++;
      if (*f == C('*')) {
        f++;
        int p = va_arg(a.ap, int);
        sp.prec = p < 0 ? -1 : p;
      } else if (!ReadNumber(f, &sp.prec)) {
        return false;
      }
    }

    // Length modifiers; 'w' is the wide marker for strings and characters.
    bool wideMark = false;
    switch (*f) {
      case C('h'):
        f++;
        if (*f == C('h')) f++, sp.len = Len::kHH;
        else sp.len = Len::kH;
        break;
      case C('l'):
        f++;
        if (*f == C('l')) f++, sp.len = Len::kLL;
        else sp.len = Len::kL;
        break;
      case C('q'): f++, sp.len = Len::kLL; break;
      case C('L'): f++, sp.len = Len::kBigL; break;
      case C('j'): f++, sp.len = Len::kJ; break;
      case C('z'): f++, sp.len = Len::kZ; break;
      case C('t'): f++, sp.len = Len::kT; break;
      case C('w'): f++, wideMark = true; break;
      case C('I'):
        f++;
        // f[1] is read only after f[0] matched, so the lookahead never passes the terminator.
        // "%I64d" reads a long long, "%I32d" an int, and "%Id" a ptrdiff_t.
        if (f[0] == C('6') && f[1] == C('4')) f += 2, sp.len = Len::kLL;
        else if (f[0] == C('3') && f[1] == C('2')) f += 2, sp.len = Len::kNone;
        else sp.len = Len::kZ;
        break;
      default: break;
    }

    C conv = *f;
    if (!conv) return false;
    f++;
    // Must come before the cast to char, which keeps only the low byte: U+0164 would otherwise
    // pass as 'd' (0x64).
    if (static_cast<uint32_t>(conv) > 0x7F) return false;
    sp.conv = static_cast<char>(conv);

    switch (sp.conv) {
      case '%': out.Put(C('%')); break;
      case 'd':
      case 'i': {
        int64_t v = SignedArg(a, sp.len);
        // Subtracting in unsigned arithmetic also handles the smallest value, -2^63, whose
        // magnitude no int64_t can hold.
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        FormatInt(out, sp, mag, v < 0);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': FormatInt(out, sp, UnsignedArg(a, sp.len), false); break;
      case 'p': {
        const void* p = va_arg(a.ap, const void*);
        if (!p) {
          Conversion s2 = sp;
          s2.prec = -1;
          FormatString(out, s2, "(nil)");
        } else {
          Conversion s2 = sp;
          s2.conv = 'x';
          s2.alt = true;
          s2.plus = s2.space = false;
          FormatInt(out, s2, reinterpret_cast<uintptr_t>(p), false);
        }
        break;
      }
      case 'c':
      case 'C': {
        // Own width unless marked: 'h' narrow, 'l'/'w' wide, 'C' the other width.
        bool wideArg = kWide;
        if (sp.conv == 'C') wideArg = !kWide;
        if (sp.len == Len::kH) wideArg = false;
        if (sp.len == Len::kL || wideMark) wideArg = true;
        int v = va_arg(a.ap, int);
        // A narrow byte from 0x80 up goes into a wide format as an escape: 0xE9 becomes
        // utf::kEscapeBase + 0x69.
        wchar_t c =
            wideArg ? static_cast<wchar_t>(v)
            : static_cast<unsigned char>(v) < 0x80
                ? static_cast<wchar_t>(static_cast<unsigned char>(v))
                : static_cast<wchar_t>(utf::kEscapeBase + static_cast<unsigned char>(v) - 0x80);
        if constexpr (!kWide) {
          // A narrow character in a narrow format is a byte, whatever its value.
          if (!wideArg) {
            // Put sends the byte as it is, where FormatChar would encode it. The break below
            // leaves the whole switch.
            char b = static_cast<char>(v);
            Pad(out, 1, sp, true);
            out.Put(b);
            Pad(out, 1, sp, false);
            break;
          }
        }
        FormatChar(out, sp, c);
        break;
      }
      case 's':
      case 'S': {
        bool wideArg = kWide;
        // Each line overrides the one before: 's' has the width of the format, 'S' the other, and
        // a modifier decides over both. So "%s" in a wide format takes wchar_t text, unlike ISO
        // wprintf, and "%hs" takes narrow text in either format.
        if (sp.conv == 'S') wideArg = !kWide;
        if (sp.len == Len::kH) wideArg = false;
        if (sp.len == Len::kL || wideMark) wideArg = true;
        if (wideArg) {
          const wchar_t* s = va_arg(a.ap, const wchar_t*);
          FormatString(out, sp, s ? s : L"(null)");
        } else {
          const char* s = va_arg(a.ap, const char*);
          FormatString(out, sp, s ? s : "(null)");
        }
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (!FormatFloat(out, sp, a)) return false;
        break;
      default: return false;  // includes %n: writing through an argument is never allowed
    }
  }
}

size_t StrLen(const char* s) { return std::strlen(s); }
size_t StrLen(const wchar_t* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// Unbounded form: the text may take up to INT_MAX units plus the terminator.
template <typename C>
int FormatUnbounded(C* buf, const C* fmt, va_list ap) {
  Args a;
  // The copy leaves the caller's list where it was, so the caller may format again from the same
  // ap and must still end it.
  va_copy(a.ap, ap);
  Sink<C> out(buf, INT_MAX);
  bool ok = fmt && Format(out, fmt, a);
  va_end(a.ap);
  // Stored before the result is judged, so after a format error buf still holds terminated text,
  // namely what came before the error; a null fmt leaves it empty.
  if (buf) buf[out.written()] = 0;
  if (!ok || out.total() > INT_MAX) return -1;
  return static_cast<int>(out.total());
}

template <typename C>
int FormatBounded(C* buf, int size, const C* fmt, va_list ap) {
  if (buf && size < 1) return 0;
  Args a;
  va_copy(a.ap, ap);
  Sink<C> out(buf, buf ? static_cast<size_t>(size) - 1 : 0);
  bool ok = fmt && Format(out, fmt, a);
  va_end(a.ap);
  if (!buf) return ok && out.total() <= INT_MAX ? static_cast<int>(out.total()) : -1;
  buf[out.written()] = 0;
  // Complete text returns its full length. If it was cut or the format was wrong, the result is
  // the length of what stands in buf, never -1: ten letters with size 8 leave 7 and return 7, and
  // "ab%" returns 2.
  if (ok && out.total() <= static_cast<size_t>(size) - 1) return static_cast<int>(out.total());
  buf[size - 1] = 0;
  return static_cast<int>(StrLen(buf));
}

// A ring of 64 results; parking one frees the result 64 calls older.
template <typename C>
class FormatRing {
 public:
  // The ring keeps ownership, so the caller must not delete the result. As 2^32 is a multiple of
  // 64, the slot order holds when the counter wraps.
  const C* Park(C* text) {
    // Relaxed suffices for the counter (it only picks a slot); the exchange hands each old
    // pointer to exactly one thread, which frees it.
    uint32_t slot = counter_.fetch_add(1, std::memory_order_relaxed) & 63;
    delete[] slots_[slot].exchange(text, std::memory_order_acq_rel);
    return text;
  }

 private:
  std::atomic<uint32_t> counter_{0};
  std::atomic<C*> slots_[64] = {};
};

FormatRing<char> g_narrowRing;
FormatRing<wchar_t> g_wideRing;

constexpr int kTempUnits = 4096;

}  // namespace

int StrFormatV(char* buf, const char* fmt, va_list ap) { return FormatUnbounded(buf, fmt, ap); }

int StrFormatWV(wchar_t* buf, const wchar_t* fmt, va_list ap) {
  return FormatUnbounded(buf, fmt, ap);
}

int StrFormatNV(char* buf, int size, const char* fmt, va_list ap) {
  return FormatBounded(buf, size, fmt, ap);
}

int StrFormatNWV(wchar_t* buf, int size, const wchar_t* fmt, va_list ap) {
  return FormatBounded(buf, size, fmt, ap);
}

const char* TempFormatV(const char* fmt, va_list ap) {
  thread_local char work[kTempUnits];
  int len = StrFormatNV(work, kTempUnits, fmt, ap);
  if (len < 0) len = static_cast<int>(std::strlen(work));
  // The ring gets a copy and work is free for the next call, so an earlier result can serve as an
  // argument of a later one while its slot lasts.
  char* copy = StrDupN(work, len);
  return copy ? g_narrowRing.Park(copy) : "";
}

const wchar_t* TempFormatWV(const wchar_t* fmt, va_list ap) {
  thread_local wchar_t work[kTempUnits];
  StrFormatNWV(work, kTempUnits, fmt, ap);
  wchar_t* copy = WideDupN(work);
  return copy ? g_wideRing.Park(copy) : L"";
}

// The variadic functions only start and end the argument list around their V form. Here buf must
// hold the whole text and its terminator; a null buf returns the length needed, without the
// terminator.
int StrFormat(char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = StrFormatV(buf, fmt, ap);
  va_end(ap);
  return n;
}

int StrFormatW(wchar_t* buf, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = StrFormatWV(buf, fmt, ap);
  va_end(ap);
  return n;
}

int StrFormatN(char* buf, int size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = StrFormatNV(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int StrFormatNW(wchar_t* buf, int size, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = StrFormatNWV(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// The result lasts for 63 further narrow results; the 64th frees it, from whichever thread it
// comes.
const char* TempFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char* s = TempFormatV(fmt, ap);
  va_end(ap);
  return s;
}

const wchar_t* TempFormatW(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const wchar_t* s = TempFormatWV(fmt, ap);
  va_end(ap);
  return s;
}
