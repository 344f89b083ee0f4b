/*
 * Recognises command-line options and converts the text of their values. The dashes are stripped
 * first, names are then compared without regard to case, and the rest goes to a parser.
 * ParseHexFlags and ParseSwitchValue are lenient and return a value for whatever they are given,
 * while the parsers with a bool result refuse bad text and then leave *out untouched.
 */
#include "driver/cmdline.h"

#include "foundation/case_map.h"

namespace {

int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

// A lone "-" counts as an option, a lone "--" does not.
bool IsOptionArg(std::wstring_view arg) { return !arg.empty() && arg[0] == L'-' && arg != L"--"; }

// The double dash is tested first, otherwise "--to=x" would become "-to=x".
std::wstring_view OptionBody(std::wstring_view arg) {
  if (arg.substr(0, 2) == L"--") return arg.substr(2);
  if (arg.substr(0, 1) == L"-") return arg.substr(1);
  return arg;
}

// A prefix test: the body may go on after the name, as "to=/mnt" does after "to=".
bool MatchesName(std::wstring_view body, std::wstring_view name) {
  if (body.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (UpperChar(body[i]) != UpperChar(name[i])) return false;
  }
  return true;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && MatchesName(a, b);
}

// Both "-to=/mnt" and "--TO=/mnt" give "/mnt". The value may be empty, and it is a view into arg,
// valid only as long as arg's text.
bool IsDestinationArg(std::wstring_view arg, std::wstring_view* value) {
  if (arg.size() < 2 || arg[0] != L'-') return false;
  std::wstring_view body = OptionBody(arg);
  if (!MatchesName(body, L"to=")) return false;
  if (value) *value = body.substr(3);
  return true;
}

// Stops at the first non-hex character: "1Fz" gives 31, no digits give 0. A ninth digit shifts the
// first one out.
uint32_t ParseHexFlags(std::wstring_view text) {
  uint32_t flags = 0;
  for (size_t i = 0; i < text.size() && HexDigitValue(text[i]) >= 0; i++) {
    flags = flags << 4 | static_cast<uint32_t>(HexDigitValue(text[i]));
  }
  return flags;
}

// Reads C-style bases and ignores what follows the digits: "=010" is 8, "=0x1F" is 31, "12abc" is
// 12. A text that starts with no digit, such as "-5", gives def.
int32_t ParseSwitchValue(std::wstring_view text, int32_t def) {
  if (!text.empty() && text[0] == L'=') text.remove_prefix(1);
  if (text.empty()) return def;
  if (EqualsNoCase(text, L"TRUE")) return 1;
  if (EqualsNoCase(text, L"FALSE")) return 0;
  if (text[0] < L'0' || text[0] > L'9') return def;
  int base = 10;
  size_t i = 0;
  if (text[0] == L'0') {
    base = 8;
    if (text.size() > 2 && (text[1] == L'x' || text[1] == L'X') && HexDigitValue(text[2]) >= 0) {
      base = 16;
      i = 2;
    }
  }
  int64_t n = 0;
  for (; i < text.size(); i++) {
    int d = HexDigitValue(text[i]);
    if (d < 0 || d >= base) break;
    n = n * base + d;
    // Clamping inside the loop also keeps n far from overflowing 64 bits, however long the text.
    if (n > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

namespace {

std::wstring_view SkipEquals(std::wstring_view text) {
  if (!text.empty() && text[0] == L'=') text.remove_prefix(1);
  return text;
}

}  // namespace

// Accepts decimal digits only, so signs are refused and "=010" is 10 here, unlike in
// ParseSwitchValue.
bool ParseNumberIn(std::wstring_view text, int64_t min, int64_t max, int64_t* out) {
  text = SkipEquals(text);
  if (text.empty()) return false;
  int64_t n = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    // A wrapped value could otherwise land between min and max.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - L'0', &n)) return false;
  }
  if (n < min || n > max) return false;
  *out = n;
  return true;
}

bool ParseChoice(std::wstring_view text, std::initializer_list<const wchar_t*> names, int* out) {
  text = SkipEquals(text);
  int index = 0;
  for (const wchar_t* name : names) {
    if (EqualsNoCase(text, name)) {
      *out = index;
      return true;
    }
    index++;
  }
  return false;
}

bool ParseOnOff(std::wstring_view text, bool* out) {
  if (text.empty()) {
    *out = true;
    return true;
  }
  int choice = 0;
  // The order matters: off words have even indexes and on words odd ones, so "yes" at 5 gives
  // true. New words have to be added in such pairs.
  if (!ParseChoice(text, {L"0", L"1", L"false", L"true", L"no", L"yes", L"off", L"on"}, &choice)) {
    return false;
  }
  *out = choice % 2 != 0;
  return true;
}

// An empty value takes def as it is, without a check against max. Since max is an int32_t, the
// narrowing cast below loses nothing.
bool ParseSwitchIn(std::wstring_view text, int32_t def, int32_t max, int32_t* out) {
  text = SkipEquals(text);
  int choice = 0;
  int64_t n = 0;
  if (text.empty()) {
    *out = def;
  } else if (ParseChoice(text, {L"FALSE", L"TRUE"}, &choice)) {
    *out = choice;
  } else if (ParseNumberIn(text, 0, max, &n)) {
    *out = static_cast<int32_t>(n);
  } else {
    return false;
  }
  return true;
}
