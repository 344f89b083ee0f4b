/*
 * Cuts wide and narrow text into tokens in place, splits a command line into an argument array and
 * tests the byte structure of UTF-8. SplitArgs drives TokenizeW over one line, first with the text
 * and then with null, so that the saved position carries the scan on. The tokens are pieces of the
 * caller's text and last only as long as it does.
 */
#include "foundation/tokenize.h"

#include <cstring>
#include <new>

namespace {

bool IsIn(wchar_t c, const wchar_t* set) {
  for (; *set; set++)
    if (*set == c) return true;
  return false;
}

}  // namespace

wchar_t* TokenizeW(wchar_t* str, const wchar_t* separators, wchar_t** save, bool stripQuotes) {
  if (str) *save = str;
  wchar_t* p = *save;
  if (!p) return nullptr;
  if (!separators || !*separators) {
    *save = nullptr;
    return p;
  }
  while (*p && (*p == L' ' || IsIn(*p, separators))) p++;
  if (!*p) {
    *save = nullptr;
    return nullptr;
  }

  // The token is copied onto itself: dropping quotes only ever moves characters left.
  wchar_t* token = p;
  wchar_t* out = p;
  bool quoted = false;
  *save = nullptr;
  // With stripQuotes and a blank as separator, a"b c"d gives ab cd. A bare pair of quotes gives an
  // empty string, not null, so SplitArgs keeps it as an argument.
  for (; *p; p++) {
    if (*p == L'"') {
      quoted = !quoted;
      if (!stripQuotes) *out++ = *p;
      continue;
    }
    if (!quoted && IsIn(*p, separators)) {
      *save = p + 1;
      break;
    }
    *out++ = *p;
  }
  *out = 0;
  while (out > token && out[-1] == L' ') *--out = 0;
  return token;
}

wchar_t** SplitArgs(wchar_t* line, int* count) {
  constexpr int kStep = 16;
  int cap = kStep;
  int n = 0;
  wchar_t** args = new (std::nothrow) wchar_t*[cap];
  if (!args) {
    if (count) *count = 0;
    return nullptr;
  }
  wchar_t* save = nullptr;
  for (wchar_t* tok = TokenizeW(line, L" \t", &save, true); tok;
       tok = TokenizeW(nullptr, L" \t", &save, true)) {
    // The first array of 16 grows at n = 15. If that fails, the arguments so far are returned, and
    // args[n] still lies inside the array.
    if (n + 1 >= cap) {  // keep one entry for the closing null
      wchar_t** grown = new (std::nothrow) wchar_t*[cap + kStep];
      if (!grown) break;
      std::memcpy(grown, args, sizeof(wchar_t*) * n);
      delete[] args;
      args = grown;
      cap += kStep;
    }
    args[n++] = tok;
  }
  args[n] = nullptr;
  if (count) *count = n;
  return args;
}

char* TokenizeChar(char* str, char sep, char** save) {
  char* p = str ? str : *save;
  if (!p) return nullptr;
  // A zero sep would match the terminator and carry the skip past the end of the text.
  if (sep) {
    while (*p == sep) p++;
  }
  if (!*p) {
    *save = p;
    return nullptr;
  }
  char* token = p;
  while (*p && *p != sep) p++;
  if (*p) *p++ = 0;
  *save = p;
  return token;
}

bool IsValidUtf8(const char* text) {
  if (!text) return true;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    unsigned char b = *p++;
    int follow;
    if (b < 0x80) continue;
    if (b <= 0xDF) follow = 1;
    else if (b <= 0xEF) follow = 2;
    else if (b <= 0xF7) follow = 3;
    else return false;
    for (int i = 0; i < follow; i++, p++) {
      if (*p < 0x80 || *p > 0xBF) return false;  // the terminator fails here too
    }
  }
  return true;
}
