/*
 * Checks a wildcard matcher that compiles patterns into one automaton and tests whole names
 * against it. AddPattern adds a pattern to the union or refuses it and leaves the automaton as it
 * was; Match then accepts a text if at least one pattern covers it to the end, and can report
 * whether a longer text might still match. The tests cover the pattern language first, then
 * malformed input, the word boundaries of the state bits, the limit on states and very long names.
 */
#include "engine/reg_exp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kNoCase = RegExp::MODE_NOCASE;
constexpr int kCase = RegExp::MODE_CASE;

struct MatchCase {
  const wchar_t* pattern;
  int mode;
  const wchar_t* text;
  bool match;
};

TEST(RegExp, MatchesTheWildcardLanguage) {
  const MatchCase cases[] = {
      // '*' is any run without '/', also empty; the pattern must meet the end of the text.
      {L"*.txt", kCase, L"a.txt", true},
      {L"*.txt", kCase, L".txt", true},
      {L"*.txt", kCase, L"a.txt.bak", false},
      {L"*.txt", kCase, L"d/a.txt", false},
      {L"*", kCase, L"", true},
      {L"*", kCase, L"a/b", false},
      {L"a*", kCase, L"a", true},
      {L"a*b*c", kCase, L"aXbYc", true},
      {L"a*b*c", kCase, L"abcb", false},
      {L"**x", kCase, L"yyx", true},
      {L"sub/*.txt", kCase, L"sub/a.txt", true},
      {L"sub/*.txt", kCase, L"sub/deeper/a.txt", false},
      // '?' is exactly one character other than '/'.
      {L"?", kCase, L"a", true},
      {L"?", kCase, L"", false},
      {L"?", kCase, L"/", false},
      {L"?", kCase, L"ab", false},
      {L"a?c", kCase, L"a\\c", true},
      // Sets, ranges, negation.
      {L"[a-c]x", kCase, L"bx", true},
      {L"[a-c]x", kCase, L"dx", false},
      {L"[!a]*", kCase, L"a1", false},
      {L"[!a]*", kCase, L"b1", true},
      {L"[^a]*", kCase, L"b1", true},
      {L"[!a]", kCase, L"", false},
      {L"[!a]b", kCase, L"/b", true},  // a negated set may take a separator
      {L"[!a-c]", kCase, L"b", false},
      {L"[!a-c]", kCase, L"d", true},
      {L"[-a]", kCase, L"-", true},
      {L"[a\\-z]", kCase, L"-", true},
      {L"[a\\-z]", kCase, L"b", false},
      {L"[\\]]", kCase, L"]", true},
      {L"[a\\\\]", kCase, L"\\", true},
      {L"[z-a]", kCase, L"m", false},  // a reversed range has no members
      {L"[]", kCase, L"", false},
      // Only '/' separates: a backslash is a plain name character, '*' is literal in a set.
      {L"a\\b", kCase, L"a\\b", true},
      {L"a\\b", kCase, L"a/b", false},
      {L"a\\*", kCase, L"a\\xyz", true},
      {L"[*]", kCase, L"*", true},
      {L"[*]", kCase, L"a", false},
      {L"[?]", kCase, L"a", false},
      // Letter case.
      {L"*.TXT", kCase, L"a.txt", false},
      {L"*.TXT", kNoCase, L"a.txt", true},
      {L"*.txt", kNoCase, L"A.TXT", true},
      {L"[a-c]x", kNoCase, L"BX", true},
      {L"[A-C]x", kNoCase, L"bx", true},
      {L"[a-c]x", kCase, L"Bx", false},
      {L"[!a]*", kNoCase, L"A1", false},
      {L"\u00c4rger", kNoCase, L"\u00e4RGER", true},
      {L"\u00c4rger", kCase, L"\u00e4rger", false},
      {L"[\u03b1-\u03b3]", kNoCase, L"\u0392", true},  // Greek capital beta
      {L"\u0436*", kNoCase, L"\u0416x", true},         // Cyrillic zhe
      // Names that are not UTF-8 carry escaped bytes; they match only themselves.
      {L"a\xdcff", kNoCase, L"a\xdcff", true},
      {L"a\xdcff", kNoCase, L"a\xdcfe", false},
      {L"a?", kCase, L"a\xdcff", true},
      {L"\U0001F600*", kCase, L"\U0001F600.png", true},
  };
  for (const MatchCase& c : cases) {
    // A new automaton for each row, because patterns add up and an earlier one could accept the
    // text.
    RegExp re;
    ASSERT_TRUE(re.AddPattern(c.pattern, c.mode)) << c.pattern;
    EXPECT_EQ(re.Match(c.text), c.match)
        << "pattern " << c.pattern << " text " << c.text << " mode " << c.mode;
  }
}

TEST(RegExp, RefusesMalformedPatternsAndStaysAsItWas) {
  const wchar_t* bad[] = {L"[ab", L"[", L"[!", L"x[a-]", L"[a-", L"[\\", L"[a\\", L"[a-\\"};
  for (const wchar_t* pattern : bad) {
    RegExp re;
    // The pattern added first shows that a refusal takes nothing away, and the state count shows
    // that no half-built pattern stays behind.
    ASSERT_TRUE(re.AddPattern(L"keep", kCase));
    const int states = re.StateCount();
    EXPECT_FALSE(re.AddPattern(pattern, kCase)) << pattern;
    EXPECT_EQ(re.StateCount(), states) << pattern;
    EXPECT_TRUE(re.Match(L"keep"));
    EXPECT_FALSE(re.Match(L"a")) << pattern;
  }
  RegExp re;
  // The pattern is valid here, so the refusal comes from the mode value alone.
  EXPECT_FALSE(re.AddPattern(L"a", 1));
  EXPECT_FALSE(re.AddPattern(L"a", 4));
}

TEST(RegExp, OneAutomatonAcceptsTheUnionOfItsPatterns) {
  RegExp re;
  // "[!.]*~" takes names that end in ~ but do not start with a dot, which is why "notes~" matches
  // and ".hidden~" does not.
  for (const wchar_t* p : {L"*.c", L"*.h", L"Makefile", L"[!.]*~"})
    ASSERT_TRUE(re.AddPattern(p, kCase));
  for (const wchar_t* t : {L"x.c", L"y.h", L"Makefile", L"notes~"}) EXPECT_TRUE(re.Match(t)) << t;
  for (const wchar_t* t : {L"x.o", L"Makefile.am", L".hidden~", L"c", L""})
    EXPECT_FALSE(re.Match(t)) << t;
}

TEST(RegExp, ReportsPartialMatchWhenALongerTextCouldMatch) {
  RegExp re;
  ASSERT_TRUE(re.AddPattern(L"a/b*/c", kCase));
  struct {
    const wchar_t* text;
    bool match, partial;
  } cases[] = {
      {L"a", false, true},  {L"a/", false, true},   {L"a/bxx/", false, true},
      {L"c", false, false}, {L"a/x", false, false}, {L"a/bx/c", true, false},
  };
  for (auto& c : cases) {
    // Starts with the opposite of the expected value, so the check fails if Match does not write
    // it. A full match such as "a/bx/c" is not partial, since no longer text could match.
    bool partial = !c.partial;
    EXPECT_EQ(re.Match(c.text, &partial), c.match) << c.text;
    EXPECT_EQ(partial, c.partial) << c.text;
  }
}

// The states of long patterns span several 64-bit words; every kind of transition must carry
// from one word into the next.
TEST(RegExp, TransitionsCrossWordBoundaries) {
  const std::wstring plain(200, L'a');
  // Moves the special element through positions 0 to 199, so its transition meets several
  // multiples of 64. The "zz" after it makes the state carry on beyond that element.
  for (int at = 0; at < 200; at++) {
    for (wchar_t kind : {L'?', L'[', L'!', L'*', L'b'}) {
      std::wstring pattern = plain.substr(0, at);
      std::wstring yes = pattern, no = pattern;
      switch (kind) {
        case L'?':
          pattern += L"?";
          yes += L"q";
          no += L"/";
          break;
        case L'[':
          pattern += L"[pq]";
          yes += L"q";
          no += L"r";
          break;
        case L'!':
          pattern += L"[!p]";
          yes += L"q";
          no += L"p";
          break;
        case L'*':
          pattern += L"*";
          yes += L"qqq";
          // A slash inside the run must stop '*', even though the text before and after it fits.
          no += L"q/q";
          break;
        case L'b':
          pattern += L"b";
          yes += L"b";
          no += L"c";
          break;
      }
      pattern += L"zz";
      yes += L"zz";
      no += L"zz";
      RegExp re;
      // "[*]" matches just a literal asterisk, so it cannot accept yes or no by itself, but it
      // shifts the states of the second pattern.
      ASSERT_TRUE(re.AddPattern(L"[*]", kCase));  // one pattern before it: the union still works
      ASSERT_TRUE(re.AddPattern(pattern, kCase));
      EXPECT_TRUE(re.Match(yes)) << "at " << at << " kind " << static_cast<char>(kind);
      EXPECT_FALSE(re.Match(no)) << "at " << at << " kind " << static_cast<char>(kind);
    }
  }
}

TEST(RegExp, HoldsAtMost2048States) {
  // A pattern takes one state per consuming character plus one.
  RegExp full;
  EXPECT_TRUE(full.AddPattern(std::wstring(2047, L'a'), kCase));
  EXPECT_EQ(full.StateCount(), 2048);
  // Even one character needs two states, and none are left.
  EXPECT_FALSE(full.AddPattern(L"b", kCase));
  EXPECT_TRUE(full.Match(std::wstring(2047, L'a')));
  EXPECT_FALSE(full.Match(std::wstring(2046, L'a')));

  RegExp tooLong;
  EXPECT_FALSE(tooLong.AddPattern(std::wstring(2048, L'a'), kCase));
  EXPECT_EQ(tooLong.StateCount(), 0);

  // '*' takes no state.
  RegExp stars;
  // The 5000 stars cost nothing, so the pattern takes two states, one for x and one for the end.
  EXPECT_TRUE(stars.AddPattern(std::wstring(5000, L'*') + L"x", kCase));
  EXPECT_TRUE(stars.Match(L"abcx"));

  // Many small patterns fill it the same way: 682 patterns of 2 characters take 2046 states.
  RegExp many;
  int added = 0;
  for (int i = 0; i < 1000; i++) {
    // The second character is different for each i, so no two patterns are alike. Each takes 3
    // states: 682 of them use 2046, and the 2 left over are too few for another.
    std::wstring p = {static_cast<wchar_t>(L'A' + i % 26), static_cast<wchar_t>(0x4E00 + i)};
    if (!many.AddPattern(p, kNoCase)) break;
    added++;
  }
  EXPECT_EQ(added, 682);
  EXPECT_TRUE(many.Match(std::wstring{L'b', static_cast<wchar_t>(0x4E00 + 1)}));
  // 681 % 26 is 5, so the last pattern that fits starts with F, matched here in lower case.
  EXPECT_TRUE(many.Match(std::wstring{L'f', static_cast<wchar_t>(0x4E00 + 681)}));
  // The second character belongs to the pattern that starts with B. Accepting it after a would
  // mean that states of different patterns had mixed.
  EXPECT_FALSE(many.Match(std::wstring{L'a', static_cast<wchar_t>(0x4E00 + 1)}));
}

// Each step is bit-parallel, so a very long name costs one pass however the patterns could
// overlap ("a*a*a*a*b" would make a backtracking matcher explode).
TEST(RegExp, MatchesA100000CharacterNameInOnePass) {
  const std::wstring as(100000, L'a');
  RegExp re;
  for (const wchar_t* p : {L"a*a*a*a*a*a*a*a*b", L"*[!a]", L"*x*y", L"?*.txt"}) {
    ASSERT_TRUE(re.AddPattern(p, kNoCase));
  }
  // No pattern fits a run of a alone: the first needs a final b, the second a last character other
  // than a, the third x and y, the fourth the extension.
  EXPECT_FALSE(re.Match(as));
  EXPECT_TRUE(re.Match(as + L"b"));
  EXPECT_TRUE(re.Match(as + L".TXT"));
  EXPECT_TRUE(re.Match(L"x" + as + L"y"));
  // "[!a]" could take the slash, but then b is left over, and '*' cannot cross the slash to reach
  // it.
  EXPECT_FALSE(re.Match(as + L"/b"));

  std::wstring wide;
  for (int i = 0; i < 100000; i++) wide += static_cast<wchar_t>(0x3040 + i % 80);
  RegExp longLiteral;
  // 1000 literal characters, the star and the last 1000 characters take 2001 states, just within
  // the limit. The star has to cover the 98000 characters between them.
  ASSERT_TRUE(longLiteral.AddPattern(wide.substr(0, 1000) + L"*" + wide.substr(99000), kCase));
  EXPECT_TRUE(longLiteral.Match(wide));
  // Position 99500 lies in the literal tail, so the slash breaks the match there, and the star
  // could not have taken it either.
  wide[99500] = L'/';
  EXPECT_FALSE(longLiteral.Match(wide));
}

TEST(RegExp, CountsSeparatorsOutsideSets) {
  // In "[\\]/]/x" the escaped bracket does not close the set, so its first slash is a member and
  // only the second counts. In "a\\/b" the backslash stands outside a set and is a plain
  // character, so the slash after it counts.
  const std::pair<const wchar_t*, int> cases[] = {
      {L"a", 0}, {L"a/b", 1}, {L"a/b/*.c", 2}, {L"[/]x", 0}, {L"[\\]/]/x", 1}, {L"a\\/b", 1},
  };
  for (auto& [pattern, n] : cases) EXPECT_EQ(RegExp::CountSeparators(pattern), n) << pattern;
}

}  // namespace
