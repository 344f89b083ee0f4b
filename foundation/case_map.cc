#include "foundation/case_map.h"

#include <clocale>
#include <cwctype>

#include "foundation/utf.h"

namespace {

// The C.UTF-8 locale maps all of Unicode, not just ASCII, and never changes behind our back
// the way the process-wide locale could.
locale_t CaseLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

wchar_t UpperChar(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? c - 32 : c;
  if (utf::IsEscapedByte(c)) return c;
  locale_t loc = CaseLocale();
  return loc ? static_cast<wchar_t>(towupper_l(c, loc)) : c;
}

wchar_t LowerChar(wchar_t c) {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? c + 32 : c;
  if (utf::IsEscapedByte(c)) return c;
  locale_t loc = CaseLocale();
  return loc ? static_cast<wchar_t>(towlower_l(c, loc)) : c;
}

void UpperCaseInPlace(wchar_t* s, size_t len) {
  for (size_t i = 0; i < len; i++) s[i] = UpperChar(s[i]);
}
