/*
 * Checks that the hex encoders write lower-case digits, high nibble first, with a closing NUL that
 * the returned count leaves out, and that decoding turns digit pairs back into bytes until the
 * byte limit or the first pair that is not two hex digits.
 */
#include "foundation/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  const uint8_t data[] = {0x00, 0x0a, 0xff, 0x10, 0xC3};
  char out[11];
  EXPECT_EQ(HexEncode(data, 5, out), 10u);
  EXPECT_STREQ(out, "000aff10c3");
  wchar_t wout[11];
  EXPECT_EQ(HexEncodeW(data, 5, wout), 10u);
  EXPECT_STREQ(wout, L"000aff10c3");
  EXPECT_EQ(HexEncode(data, 0, out), 0u);
  EXPECT_STREQ(out, "");
}

TEST(Hex, DecodeStopsQuietly) {
  struct Case {
    const char* what;
    const char* text;
    size_t maxLen;
    std::vector<uint8_t> want;
  } cases[] = {
      {"odd digit ignored", "0aFF1", 16, {0x0a, 0xff}},
      {"mixed case", "DeadBEEF", 16, {0xde, 0xad, 0xbe, 0xef}},
      {"stops at maxLen", "00112233", 2, {0x00, 0x11}},
      {"stops at a bad pair", "12g456", 16, {0x12}},
      {"bad second digit", "1x", 16, {}},
      {"empty", "", 16, {}},
      {"blank is not a digit", "12 34", 16, {0x12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t out[16];
    // The fill makes a byte written too far visible at out[n]. A case must therefore expect fewer
    // than 16 bytes, or out[n] would lie outside the array.
    std::memset(out, 0xEE, sizeof out);
    size_t n = HexDecode(c.text, out, c.maxLen);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.want);
    EXPECT_EQ(out[n], 0xEE) << "nothing written past the result";
  }
}

TEST(Hex, RoundTrip) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  // Two digits for each of the 256 bytes and the closing NUL make 513.
  std::string text(513, '\0');
  HexEncode(all.data(), all.size(), text.data());
  std::vector<uint8_t> back(256);
  EXPECT_EQ(HexDecode(text.c_str(), back.data(), back.size()), 256u);
  EXPECT_EQ(back, all);
}

}  // namespace
