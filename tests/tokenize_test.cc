/*
 * Fixes the rules for splitting text into tokens and for a structural UTF-8 check. The tokenizers
 * are driven like strtok_r: the first call passes the text, later calls pass null, and the
 * caller's save pointer carries the position between them. The text must therefore be a writable
 * buffer that stays alive during the walk, which is why the tests use arrays and vectors rather
 * than literals.
 */
#include "foundation/tokenize.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::wstring> AllTokens(std::wstring text, const wchar_t* seps, bool strip) {
  std::vector<std::wstring> out;
  std::vector<wchar_t> buf(text.begin(), text.end());
  // The vector was filled from the characters alone, so the terminator has to be added.
  buf.push_back(0);
  wchar_t* save = nullptr;
  for (wchar_t* t = TokenizeW(buf.data(), seps, &save, strip); t;
       t = TokenizeW(nullptr, seps, &save, strip)) {
    out.push_back(t);
    // Turns a walk that never ends into a failed comparison instead of a hang.
    if (out.size() > 100) break;
  }
  return out;
}

using Tokens = std::vector<std::wstring>;

TEST(TokenizeW, QuotesBlanksAndSeparators) {
  // Blanks around a token are trimmed even when they are not in seps, as in "abc   ;def  ".
  // Adjacent separators give no token, but a quoted empty string does.
  struct Case {
    const char* what;
    std::wstring text;
    const wchar_t* seps;
    bool strip;
    Tokens want;
  } cases[] = {
      {"quoted blank, stripped", L"a \"b c\" d", L" \t", true, {L"a", L"b c", L"d"}},
      {"quoted blank, kept", L"a \"b c\" d", L" \t", false, {L"a", L"\"b c\"", L"d"}},
      {"leading blanks and separators", L" ;; x;y", L";", true, {L"x", L"y"}},
      {"trailing blanks removed", L"abc   ;def  ", L";", true, {L"abc", L"def"}},
      {"separator inside quotes", L"\"a;b\";c", L";", true, {L"a;b", L"c"}},
      {"quotes in the middle of a token", L"x\"y z\"w q", L" ", true, {L"xy zw", L"q"}},
      {"empty quoted token", L"a \"\" b", L" ", true, {L"a", L"", L"b"}},
      {"unclosed quote runs to the end", L"a \"b c", L" ", true, {L"a", L"b c"}},
      {"only separators", L" ; ; ", L";", true, {}},
      {"empty text", L"", L";", true, {}},
      {"tabs", L"a\tb", L" \t", true, {L"a", L"b"}},
      {"adjacent separators give no empty token", L"a;;b", L";", true, {L"a", L"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AllTokens(c.text, c.seps, c.strip), c.want);
  }
}

TEST(TokenizeW, SavePointerAndEmptySeparatorSet) {
  wchar_t text[] = L"  one;two";
  // A pointer that must not be read: the first call has to set save without looking at it.
  wchar_t* save = reinterpret_cast<wchar_t*>(1);
  wchar_t* t = TokenizeW(text, L"", &save, true);
  EXPECT_EQ(t, text) << "an empty separator set returns the whole rest";
  EXPECT_EQ(save, nullptr);
  EXPECT_EQ(TokenizeW(nullptr, L";", &save, true), nullptr) << "null save ends the walk";

  wchar_t text2[] = L"a;b";
  t = TokenizeW(text2, L";", &save, true);
  EXPECT_STREQ(t, L"a");
  // The walk resumes at 'b', just past the separator at index 1.
  EXPECT_EQ(save, text2 + 2);
  t = TokenizeW(nullptr, L";", &save, true);
  EXPECT_STREQ(t, L"b");
  EXPECT_EQ(save, nullptr) << "the text ended";
}

TEST(SplitArgs, SplitsAndGrowsPastSixteen) {
  std::wstring line;
  for (int i = 0; i < 40; i++) line += L"arg" + std::to_wstring(i) + (i % 2 ? L"\t" : L"  ");
  line += L"\"last one\"";
  std::vector<wchar_t> buf(line.begin(), line.end());
  buf.push_back(0);
  int count = -1;
  // The caller owns the returned pointer array and frees it with delete[].
  std::unique_ptr<wchar_t*[]> args(SplitArgs(buf.data(), &count));
  ASSERT_EQ(count, 41);
  for (int i = 0; i < 40; i++) EXPECT_EQ(std::wstring(args[i]), L"arg" + std::to_wstring(i));
  EXPECT_STREQ(args[40], L"last one");
  // One null entry follows the last argument, so the array can also be walked without the count;
  // blank input still yields an array holding just that entry.
  EXPECT_EQ(args[41], nullptr);

  wchar_t empty[] = L"   ";
  std::unique_ptr<wchar_t*[]> none(SplitArgs(empty, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(none[0], nullptr);
}

TEST(TokenizeChar, SkipsRunsOfTheSeparator) {
  char text[] = ",,a,b,,c,";
  std::vector<std::string> got;
  char* save = nullptr;
  for (char* t = TokenizeChar(text, ',', &save); t; t = TokenizeChar(nullptr, ',', &save))
    got.push_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(TokenizeChar(nullptr, ',', &save), nullptr) << "stays at the end";

  char single[] = "whole";
  EXPECT_STREQ(TokenizeChar(single, ';', &save), "whole");
  EXPECT_EQ(TokenizeChar(nullptr, ';', &save), nullptr);
}

TEST(IsValidUtf8, StructuralRules) {
  // Only the lead byte's length and the presence of its following bytes matter: E2 needs two more,
  // so "ab\xE2\x82" fails. Some literals are split because a following 'a' or 'e' would be read as
  // part of the hex escape.
  struct Case {
    const char* what;
    const char* text;
    bool valid;
  } cases[] = {
      {"plain ASCII", "hello, world", true},
      {"empty", "", true},
      {"two-byte", "caf\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"lone 0xF8", "\xF8", false},
      {"0xFF", "a\xFF", false},
      {"two-byte lead then ASCII",
       "\xC3"
       "a",
       false},
      {"lead at the end", "ab\xE2\x82", false},
      {"legacy 8-bit text",
       "Gr\xFC\xDF"
       "e",
       false},
      {"overlong forms are not examined", "\xC0\xAF", true},
      {"surrogates are not examined", "\xED\xA0\x80", true},
      {"0x80 opens a two-byte sequence", "\x80\x80", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.what;
}

}  // namespace
