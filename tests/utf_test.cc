/*
 * Checks that sample byte strings, valid UTF-8 or not, decode to the expected wide text and encode
 * back unchanged, and that case mapping leaves the escapes for undecodable bytes alone.
 */
#include "foundation/utf.h"

#include <gtest/gtest.h>

#include "foundation/case_map.h"

namespace {

// Names as the kernel hands them over: any byte string must survive decode + encode.
TEST(Utf, InvalidBytesRoundTripThroughEscapes) {
  struct Case {
    const char* what;
    std::string bytes;
    // An undecodable byte b is expected as 0xDC00 + b, so 0xFF gives 0xDCFF; a bad sequence gives
    // one unit per byte.
    std::wstring wide;
  } cases[] = {
      {"plain", "abc", L"abc"},
      {"two-byte", "\xC3\xA9", L"\u00E9"},
      {"four-byte", "\xF0\x9F\x98\x80", L"\U0001F600"},
      {"lone 0xFF",
       "a\xFF"
       "b",
       std::wstring(L"a") + wchar_t(0xDCFF) + L"b"},
      {"lone continuation 0x80", "\x80", std::wstring(1, wchar_t(0xDC80))},
      {"overlong slash", "\xC0\xAF", std::wstring{wchar_t(0xDCC0), wchar_t(0xDCAF)}},
      {"truncated four-byte", "\xF0\x9F\x98",
       std::wstring{wchar_t(0xDCF0), wchar_t(0xDC9F), wchar_t(0xDC98)}},
      {"encoded surrogate", "\xED\xA0\x80",
       std::wstring{wchar_t(0xDCED), wchar_t(0xDCA0), wchar_t(0xDC80)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf::Decode(c.bytes), c.wide);
    EXPECT_EQ(utf::Encode(utf::Decode(c.bytes)), c.bytes);
  }
}

TEST(Utf, UnpairedSurrogateEncodesAsReplacement) {
  // 0xD800 is no byte's escape, so it becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(utf::Encode(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(CaseMap, MapsBeyondAsciiButLeavesEscapedBytes) {
  EXPECT_EQ(UpperChar(L'a'), L'A');
  EXPECT_EQ(UpperChar(L'\u00E9'), L'\u00C9');
  EXPECT_EQ(LowerChar(L'\u0416'), L'\u0436');
  // This unit stands for raw byte 0xE9; uppercasing it like U+00E9 would change the name's bytes.
  EXPECT_EQ(UpperChar(wchar_t(0xDCE9)), wchar_t(0xDCE9));
  EXPECT_EQ(UpperChar(L'1'), L'1');
}

}  // namespace
