#include "engine/reg_exp.h"

#include <algorithm>

#include "foundation/case_map.h"

namespace {

constexpr uint32_t kAsciiClasses = 128;
// No character above U+1FFFF has a case mapping; case folding of a set stops there.
constexpr uint32_t kLastCasedChar = 0x1FFFF;
constexpr int kTrans = 0;  // row part: character transitions
constexpr int kExcl = 1;   // row part: exclusions from any-character steps

struct Range {
  uint32_t lo, hi;
};

// One consuming or looping element of a pattern.
struct Token {
  enum Kind { STAR, ANY, SET } kind = SET;
  bool negated = false;
  std::vector<Range> members;  // SET only
};

uint32_t Code(wchar_t c) { return static_cast<uint32_t>(c); }

// Reads a set that starts after its '[' at p[*i]; leaves *i after the closing ']'.
bool ParseSet(std::wstring_view p, size_t* i, Token* t) {
  size_t k = *i;
  if (k < p.size() && (p[k] == L'!' || p[k] == L'^')) {
    t->negated = true;
    k++;
  }
  for (;;) {
    if (k >= p.size()) return false;  // never closed
    wchar_t c = p[k++];
    if (c == L']') break;
    if (c == L'\\') {
      if (k >= p.size()) return false;
      c = p[k++];
    }
    wchar_t hi = c;
    if (k < p.size() && p[k] == L'-') {
      k++;
      if (k >= p.size() || p[k] == L']') return false;  // open range
      hi = p[k++];
      if (hi == L'\\') {
        if (k >= p.size()) return false;
        hi = p[k++];
      }
    }
    t->members.push_back({Code(c), Code(hi)});  // a reversed range has no members
  }
  *i = k;
  return true;
}

bool Parse(std::wstring_view p, std::vector<Token>* out) {
  for (size_t i = 0; i < p.size();) {
    wchar_t c = p[i++];
    Token t;
    if (c == L'*') {
      t.kind = Token::STAR;
    } else if (c == L'?') {
      t.kind = Token::ANY;
    } else if (c == L'[') {
      if (!ParseSet(p, &i, &t)) return false;
    } else {
      t.members.push_back({Code(c), Code(c)});
    }
    out->push_back(std::move(t));
  }
  return true;
}

void SetBit(std::vector<uint64_t>& v, int state) { v[state / 64] |= uint64_t{1} << (state % 64); }

}  // namespace

RegExp::RegExp() {
  for (uint32_t c = 0; c <= kAsciiClasses; c++) classStart.push_back(c);
}

int RegExp::CountSeparators(std::wstring_view pattern) {
  int n = 0;
  for (size_t i = 0; i < pattern.size();) {
    wchar_t c = pattern[i++];
    if (c == L'/') {
      n++;
    } else if (c == L'[') {
      Token ignored;
      if (!ParseSet(pattern, &i, &ignored)) break;  // AddPattern refuses it anyway
    }
  }
  return n;
}

size_t RegExp::ClassOf(uint32_t c) const {
  if (c < kAsciiClasses) return c;
  auto it = std::upper_bound(classStart.begin() + kAsciiClasses, classStart.end(), c);
  return static_cast<size_t>(it - classStart.begin()) - 1;
}

// Makes `at` the first character of a class and returns that class.
size_t RegExp::SplitAt(uint32_t at) {
  auto it = std::lower_bound(classStart.begin(), classStart.end(), at);
  size_t idx = static_cast<size_t>(it - classStart.begin());
  if (it != classStart.end() && *it == at) return idx;
  // `at` lies inside class idx - 1; the new class starts out behaving like it.
  classStart.insert(it, at);
  const size_t stride = 2 * static_cast<size_t>(words);
  std::vector<uint64_t> copy(rows.begin() + (idx - 1) * stride, rows.begin() + idx * stride);
  rows.insert(rows.begin() + idx * stride, copy.begin(), copy.end());
  return idx;
}

// Sets `state` in row part `part` of every character lo..hi.
void RegExp::Mark(uint32_t lo, uint32_t hi, int part, int state) {
  if (lo > hi) return;
  const size_t first = SplitAt(lo);
  const size_t end = hi == UINT32_MAX ? classStart.size() : SplitAt(hi + 1);
  const size_t stride = 2 * static_cast<size_t>(words);
  for (size_t c = first; c < end; c++) {
    rows[c * stride + part * words + state / 64] |= uint64_t{1} << (state % 64);
  }
}

// Mark for lo..hi and, with foldCase, for the other-case forms of its characters. Those that
// fall outside lo..hi are gathered and marked as runs, so [a-z] costs two marks, not 27.
void RegExp::MarkSet(uint32_t lo, uint32_t hi, bool foldCase, int part, int state) {
  Mark(lo, hi, part, state);
  if (!foldCase || lo > hi) return;
  std::vector<uint32_t> other;
  for (uint32_t c = lo; c <= std::min(hi, kLastCasedChar); c++) {
    for (wchar_t v : {LowerChar(static_cast<wchar_t>(c)), UpperChar(static_cast<wchar_t>(c))}) {
      if (Code(v) < lo || Code(v) > hi) other.push_back(Code(v));
    }
  }
  std::sort(other.begin(), other.end());
  other.erase(std::unique(other.begin(), other.end()), other.end());
  for (size_t i = 0; i < other.size();) {
    size_t j = i + 1;
    while (j < other.size() && other[j] == other[j - 1] + 1) j++;
    Mark(other[i], other[j - 1], part, state);
    i = j;
  }
}

void RegExp::Reserve(int newWords) {
  const size_t classes = classStart.size();
  std::vector<uint64_t> grown(classes * 2 * newWords);
  for (size_t c = 0; c < classes; c++) {
    for (int part = 0; part < 2; part++) {
      std::copy_n(rows.begin() + (c * 2 + part) * words, words,
                  grown.begin() + (c * 2 + part) * newWords);
    }
  }
  rows.swap(grown);
  for (auto* v : {&start, &accept, &loop, &step}) v->resize(newWords);
  words = newWords;
}

bool RegExp::AddPattern(std::wstring_view pattern, int mode) {
  if (mode != MODE_NOCASE && mode != MODE_CASE) return false;
  std::vector<Token> tokens;
  if (!Parse(pattern, &tokens)) return false;
  const int consuming = static_cast<int>(std::count_if(
      tokens.begin(), tokens.end(), [](const Token& t) { return t.kind != Token::STAR; }));
  if (consuming + 1 > kMaxStates - used) return false;
  const int needWords = (used + consuming + 1 + 127) / 128 * 2;
  if (needWords > words) Reserve(needWords);

  const bool fold = mode == MODE_NOCASE;
  int s = used;  // the pattern's fresh start state
  SetBit(start, s);
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::STAR:
        SetBit(loop, s);  // the matcher keeps the loop off '/'
        break;
      case Token::ANY:
        SetBit(step, s);
        Mark(L'/', L'/', kExcl, s + 1);
        s++;
        break;
      case Token::SET:
        if (t.negated) SetBit(step, s);
        for (const Range& r : t.members)
          MarkSet(r.lo, r.hi, fold, t.negated ? kExcl : kTrans, s + 1);
        s++;
        break;
    }
  }
  SetBit(accept, s);
  used = s + 1;
  return true;
}

// Matching: a bit-parallel simulation of the automaton (the shift-and scheme).
//
// The states of a pattern are numbered consecutively: state s means "the first s characters
// of the pattern are consumed", so every transition leads from a state to the next one (s to
// s + 1) or back to itself. That makes the whole set of live states one bit vector, advanced
// by word-wide operations once per text character c:
//
//   next = ((live << 1) & trans[c])            a pattern character or set member equal to c
//        | (((live & step) << 1) & ~excl[c])   '?' or a negated set, unless c is excluded
//        | (live & loop)     (c != '/')        '*' stays where it is
//
// `<< 1` runs across the 64-bit words with a carry. trans and excl are the two halves of c's
// class row. Patterns share the vector without interfering: nothing leads into a start state
// and nothing leaves a pattern's last state, so no shift crosses from one pattern into the
// next. The end of the text is the last "character": it takes no transition and no '*' or '?'
// swallows it, so a text matches exactly when a last state is live after its last character.
// A live set that empties ends the run early; each step costs at most kMaxWords words plus a
// class search for a character outside ASCII. Performance-critical: the scan runs this for
// every directory entry, once per separator count in use.
bool RegExp::Match(std::wstring_view text, bool* partial) const {
  if (partial) *partial = false;
  if (used == 0) return false;
  const int n = (used + 63) / 64;  // words in use
  uint64_t live[kMaxWords];
  std::copy_n(start.begin(), n, live);
  const uint64_t* loopBits = loop.data();
  const uint64_t* stepBits = step.data();

  for (wchar_t ch : text) {
    const uint64_t* trans = rows.data() + ClassOf(Code(ch)) * 2 * words;
    const uint64_t* excl = trans + words;
    const uint64_t loops = ch == L'/' ? 0 : ~uint64_t{0};
    uint64_t shiftCarry = 0, stepCarry = 0, any = 0;
    for (int w = 0; w < n; w++) {
      const uint64_t a = live[w];
      const uint64_t stepping = a & stepBits[w];
      const uint64_t next = (((a << 1) | shiftCarry) & trans[w]) |
                            (((stepping << 1) | stepCarry) & ~excl[w]) | (a & loopBits[w] & loops);
      shiftCarry = a >> 63;
      stepCarry = stepping >> 63;
      live[w] = next;
      any |= next;
    }
    if (!any) return false;
  }
  for (int w = 0; w < n; w++) {
    if (live[w] & accept[w]) return true;
  }
  if (partial) *partial = true;
  return false;
}
