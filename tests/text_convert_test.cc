/*
 * Checks the conversions between wide and narrow text at their edges: cuts at the buffer's end,
 * measuring calls, bytes that are not UTF-8, and the allocating and ring-buffered variants. Table
 * cases run through a loop that compares the returned length, the text and the guard characters
 * behind the buffer. Bytes that do not decode appear as one escape unit each, which Esc builds for
 * the expected values. The expectations take a wide character to hold a whole code point, so they
 * fit platforms with a 32-bit wchar_t.
 */
#include "foundation/text_convert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/utf.h"

namespace {

// Buffers are filled with these before a call, so a write past the allowed size shows as a changed
// character.
constexpr char kFill = '#';
constexpr wchar_t kWideFill = L'#';

// Byte 0x80 becomes kEscapeBase and 0xFF becomes kEscapeBase + 0x7F; bytes below 0x80 must not be
// passed, since they would land below the escape range.
std::wstring Esc(std::initializer_list<int> bytes) {
  std::wstring s;
  for (int b : bytes) s.push_back(static_cast<wchar_t>(utf::kEscapeBase + b - 0x80));
  return s;
}

// Wide to narrow into buffers of every interesting size: the result is always the longest
// prefix of whole characters that fits in size - 1 bytes, terminated, and nothing past size
// bytes is touched.
TEST(TextConvert, WideToNarrowCutsOnWholeCharacters) {
  struct Case {
    const char* what;
    std::wstring src;
    // Counts the terminator too: 6 leaves 5 bytes, which hold two 2-byte characters, and the
    // result is 4.
    int size;
    std::string want;
  } cases[] = {
      {"10-byte text into 6 bytes", L"\u00E9\u00E9\u00E9\u00E9\u00E9", 6, "\xC3\xA9\xC3\xA9"},
      {"exact fit", L"\u00E9\u00E9\u00E9\u00E9\u00E9", 11,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"one short of fitting", L"abc", 3, "ab"},
      {"four-byte character not cut", L"a\U0001F600", 4, "a"},
      {"four-byte character fits", L"a\U0001F600", 6, "a\xF0\x9F\x98\x80"},
      {"three-byte character not cut", L"\u20AC\u20AC", 6, "\xE2\x82\xAC"},
      {"escaped bytes are one byte each", L"a" + Esc({0xFF}) + L"b", 4,
       "a\xFF"
       "b"},
      {"escaped bytes cut anywhere", Esc({0xF0, 0x9F, 0x98}), 3, "\xF0\x9F"},
      {"unpaired surrogate becomes U+FFFD", std::wstring(1, wchar_t(0xD800)), 4, "\xEF\xBF\xBD"},
      {"U+FFFD not cut", std::wstring(1, wchar_t(0xD800)), 3, ""},
      {"size 2 holds one ASCII byte", L"xyz", 2, "x"},
      {"size 2 holds no two-byte character", L"\u00E9", 2, ""},
  };
  // The legacy code page shares the codec, so both functions obey the same table.
  for (auto fn : {&Utf16ToUtf8, &Utf16ToAnsi}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<char> dst(c.size + 8, kFill);
      int r = fn(c.src.c_str(), dst.data(), c.size);
      EXPECT_EQ(r, static_cast<int>(c.want.size()));
      EXPECT_EQ(std::string(dst.data()), c.want);
      for (size_t i = c.size; i < dst.size(); i++) ASSERT_EQ(dst[i], kFill) << "wrote past size";
    }
  }
}

// With size 0 a call returns the room needed, terminator included, as 10 + 1 = 11 here. When it
// converts, it returns the length written without the terminator, so size 1 gives 0.
TEST(TextConvert, MeasureAndTinyBuffers) {
  const wchar_t* src = L"\u00E9\u00E9\u00E9\u00E9\u00E9";  // 10 bytes in UTF-8
  EXPECT_EQ(Utf16ToUtf8(src, nullptr, 0), 11);
  EXPECT_EQ(Utf16ToUtf8(src, nullptr, 100), 11);
  char dst[4] = {kFill, kFill, kFill, kFill};
  EXPECT_EQ(Utf16ToUtf8(src, dst, 0), 11);
  EXPECT_EQ(dst[0], kFill) << "size 0 must not write";
  EXPECT_EQ(Utf16ToUtf8(src, dst, 1), 0);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[1], kFill);
  EXPECT_EQ(Utf16ToUtf8(L"", nullptr, 0), 1);

  EXPECT_EQ(Utf8ToUtf16("abcdef", nullptr, 0), 7);
  EXPECT_EQ(Utf8ToUtf16("abcdef", nullptr, 0, 3), 3) << "explicit length measures no terminator";
  EXPECT_EQ(Utf8ToUtf16("\xC3\xA9x", nullptr, 0), 3);
  wchar_t w[3] = {kWideFill, kWideFill, kWideFill};
  EXPECT_EQ(Utf8ToUtf16("abc", w, 1), 0);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[1], kWideFill);
  EXPECT_EQ(AnsiToUtf16("abc", nullptr, 0), 4);
  EXPECT_EQ(Utf16ToAnsi(L"abc", nullptr, 0), 4);

  EXPECT_EQ(Utf16ToUtf8(src, dst, -1), 0) << "a negative size neither measures nor writes";
  EXPECT_EQ(Utf8ToUtf16("abc", w, -1), 0);
  EXPECT_EQ(w[1], kWideFill);

  // A missing source converts as empty text and measures as 0.
  EXPECT_EQ(Utf16ToUtf8(nullptr, nullptr, 0), 0);
  EXPECT_EQ(Utf16ToUtf8(nullptr, dst, 4), 0);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(Utf8ToUtf16(nullptr, w, 3), 0);
  EXPECT_EQ(w[0], 0);
}

TEST(TextConvert, NarrowToWideRules) {
  struct Case {
    const char* what;
    std::string src;  // may hold NULs
    int srcLen;
    int size;
    std::wstring want;  // what stands in dst up to its first terminator
    // May exceed the length of want, which ends at the first NUL: "ab\0cd" with length 5 gives 5.
    // When the text is cut, the count ends at that NUL too: seven bytes into size 4 give 2.
    int result;
  } cases[] = {
      {"explicit length 3 of a..f", "abcdef", 3, 10, L"abc", 3},
      {"explicit length into exact room", "abcdef", 3, 4, L"abc", 3},
      {"explicit length too long for dst", "abcdef", 6, 4, L"abc", 3},
      {"terminated source", "abcdef", -1, 10, L"abcdef", 6},
      {"terminated source one short", "abcdef", -1, 6, L"abcde", 5},
      {"explicit length ending in the terminator", std::string("abc\0", 4), 4, 10, L"abc", 3},
      {"embedded NUL counts when it fits", std::string("ab\0cd", 5), 5, 10, L"ab", 5},
      {"embedded NUL shortens a cut text", std::string("ab\0cdef", 7), 7, 4, L"ab", 2},
      {"two-byte character", "\xC3\xA9t\xC3\xA9", -1, 10, L"\u00E9t\u00E9", 3},
      {"four-byte character is one unit", "\xF0\x9F\x98\x80!", -1, 3, L"\U0001F600!", 2},
      {"lone 0xFF",
       "a\xFF"
       "b",
       -1, 10, L"a" + Esc({0xFF}) + L"b", 3},
      {"lone 0x80", "\x80", -1, 10, Esc({0x80}), 1},
      {"overlong slash", "\xC0\xAF/", -1, 10, Esc({0xC0, 0xAF}) + L"/", 3},
      {"truncated four-byte", "\xF0\x9F\x98", -1, 10, Esc({0xF0, 0x9F, 0x98}), 3},
      {"truncated four-byte cut", "\xF0\x9F\x98", -1, 3, Esc({0xF0, 0x9F}), 2},
      {"explicit length splits a sequence", "\xC3\xA9", 1, 10, Esc({0xC3}), 1},
      {"empty explicit length", "abc", 0, 10, L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<wchar_t> dst(c.size + 4, kWideFill);
    int r = Utf8ToUtf16(c.src.data(), dst.data(), c.size, c.srcLen);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(std::wstring(dst.data()), c.want);
    for (size_t i = c.size; i < dst.size(); i++) ASSERT_EQ(dst[i], kWideFill) << "wrote past size";
  }
}

// Names that are not UTF-8 must come back byte for byte through every bounded conversion,
// the legacy code page included.
TEST(TextConvert, InvalidNamesRoundTripThroughBoundedConversions) {
  // The last name mixes a valid euro sign with an encoded surrogate, which is not valid UTF-8. The
  // literal with "b" is split because a hex escape would otherwise take the b as another digit.
  const char* names[] = {"caf\xE9.txt",
                         "\xFF\xFE",
                         "\x80",
                         "a\xC0\xAF"
                         "b",
                         "x\xF0\x9F\x98",
                         "ok-\xE2\x82\xAC-\xED\xA0\x80"};
  for (const char* name : names) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    // The lambdas fill in the default source length, which a function pointer cannot carry, and
    // the plus turns both into the same pointer type so that one loop can take them.
    for (auto toWide : {+[](const char*s, wchar_t*d, int n) { return Utf8ToUtf16(s, d, n); },
                        +[](const char*s, wchar_t*d, int n) { return AnsiToUtf16(s, d, n); }}) {
      // The measured size includes the terminator, so the conversion itself returns one less.
      int need = toWide(name, nullptr, 0);
      std::vector<wchar_t> wide(need);
      EXPECT_EQ(toWide(name, wide.data(), need), need - 1);
      for (auto toNarrow : {&Utf16ToUtf8, &Utf16ToAnsi}) {
        int back = toNarrow(wide.data(), nullptr, 0);
        EXPECT_EQ(back, static_cast<int>(std::strlen(name)) + 1);
        std::vector<char> bytes(back);
        EXPECT_EQ(toNarrow(wide.data(), bytes.data(), back), back - 1);
        EXPECT_STREQ(bytes.data(), name);
      }
    }
  }
}

// Each result belongs to the caller, who frees it with delete[], as the unique_ptr to an array
// does here.
TEST(TextConvert, DupVariantsAllocateWholeText) {
  std::unique_ptr<char[]> a(Utf16ToUtf8Dup(L"\u00E9t\u00E9 \U0001F600"));
  EXPECT_STREQ(a.get(), "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
  std::unique_ptr<wchar_t[]> b(Utf8ToUtf16Dup("abcdef", 3));
  EXPECT_STREQ(b.get(), L"abc");
  std::unique_ptr<wchar_t[]> c(AnsiToUtf16Dup("caf\xE9"));
  EXPECT_EQ(std::wstring(c.get()), L"caf" + Esc({0xE9}));
  std::unique_ptr<char[]> d(Utf16ToAnsiDup(c.get()));
  EXPECT_STREQ(d.get(), "caf\xE9");
  // A missing source gives an allocated empty text, not a null pointer; WideDupN differs and
  // returns null.
  std::unique_ptr<char[]> e(Utf16ToUtf8Dup(nullptr));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e.get(), "");
  std::unique_ptr<wchar_t[]> f(Utf8ToUtf16Dup("", 0));
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f.get(), L"");
}

TEST(TextConvert, TempRingKeepsEightResults) {
  std::vector<const wchar_t*> wide;
  std::vector<const char*> narrow;
  std::vector<std::string> texts;
  for (int i = 0; i < 8; i++) texts.push_back("text " + std::to_string(i));
  // Nothing is read until all eight wide calls are made, so the first result must have outlived
  // seven later ones.
  for (int i = 0; i < 8; i++) wide.push_back(Utf8ToUtf16Temp(texts[i].c_str()));
  for (int i = 0; i < 8; i++) {
    std::wstring w = L"text " + std::to_wstring(i);
    EXPECT_EQ(std::wstring(wide[i]), w);
    narrow.push_back(Utf16ToUtf8Temp(w.c_str()));
  }
  for (int i = 0; i < 8; i++) EXPECT_EQ(std::string(narrow[i]), texts[i]);
  // A ninth wide call may reuse the oldest slot, so no earlier wide result is read after it.
  EXPECT_STREQ(Utf8ToUtf16Temp("abcdef", 2), L"ab");
}

// Many threads cycling the rings: every slot's old text is freed exactly once (the sanitizer
// build catches a double free or a leak). Results are not read here, since another thread may
// legitimately recycle a slot after eight further calls.
TEST(TextConvert, TempRingsSurviveConcurrentCallers) {
  // Counts null results only, over 4 threads of 5000 rounds with two calls each, 40000 calls in
  // all.
  std::atomic<int> nulls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; i++) {
        if (!Utf8ToUtf16Temp("concurrent")) nulls++;
        if (!Utf16ToUtf8Temp(L"concurrent")) nulls++;
      }
    });
  }
  // The threads use the counter by reference, so they must end before it is read and before it
  // goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(nulls.load(), 0);
}

TEST(TextConvert, WideDupNNeverEndsInHalfASurrogatePair) {
  // The halves are written as numbers because a 32-bit wchar_t would hold U+1F600 as one unit. A
  // count of 2 would end on 0xD83D, so that half is dropped and only "a" remains.
  const wchar_t pair[] = {L'a', wchar_t(0xD83D), wchar_t(0xDE00), L'b', 0};
  struct Case {
    const char* what;
    int n;
    std::wstring want;
  } cases[] = {
      {"cut between the halves", 2, L"a"},
      {"cut after the pair", 3, std::wstring(pair, 3)},
      {"whole text", -1, std::wstring(pair, 4)},
      {"count beyond the terminator", 50, std::wstring(pair, 4)},
      {"nothing", 0, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<wchar_t[]> d(WideDupN(pair, c.n));
    EXPECT_EQ(std::wstring(d.get()), c.want);
  }
  // A high half at the very end of the text has no partner either and goes even without a count.
  const wchar_t dangling[] = {L'x', wchar_t(0xDBFF), 0};
  std::unique_ptr<wchar_t[]> d(WideDupN(dangling));
  EXPECT_STREQ(d.get(), L"x");
  // Escaped bytes lie in the low-surrogate range and are kept.
  std::wstring esc = L"y" + Esc({0xFF});
  std::unique_ptr<wchar_t[]> e(WideDupN(esc.c_str()));
  EXPECT_EQ(std::wstring(e.get()), esc);
  EXPECT_EQ(WideDupN(nullptr), nullptr);

  std::unique_ptr<char[]> s(StrDupN("abcdef", 4));
  EXPECT_STREQ(s.get(), "abcd");
}

}  // namespace
