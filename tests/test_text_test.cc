// The text of a test-write job and the pattern its files carry.
#include "engine/test_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The right side is worked out first: "10-2-3" is 10 - (2 - 3) = 11, not 5. A letter that is no
// unit ends the number, so "5x" is 5.
TEST(SizeExpr, UnitsAndTermsGroupToTheRight) {
  const struct {
    const wchar_t* text;
    int64_t value;
  } cases[] = {
      {L"0", 0},
      {L"4K", 4096},
      {L"4k", 4096},
      {L"1M", 1 << 20},
      {L"1G+512M", 1610612736},
      {L"1G-1", 1073741823},
      {L"10-2-3", 11},
      {L"1T", int64_t{1} << 40},
      {L"5x", 5},
  };
  for (const auto& c : cases) {
    int64_t value = -1;
    EXPECT_TRUE(ParseSizeExpr(c.text, &value)) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  int64_t value = 0;
  // The last three overflow 64 bits at different steps: in the unit's multiplication, in the
  // addition and in the digits themselves.
  for (const wchar_t* bad :
       {L"", L"K", L"1G+", L"99999999999T", L"9223372036854775807+1", L"99999999999999999999"}) {
    EXPECT_FALSE(ParseSizeExpr(bad, &value)) << bad;
  }
}

TEST(TestTextParse, WriteAndReadForms) {
  TestText t;
  ASSERT_TRUE(ParseTestText(L"w=4K,1,2", &t));
  EXPECT_TRUE(t.write);
  EXPECT_EQ(t.size, 4096);
  EXPECT_EQ(t.dirs, 1);
  EXPECT_EQ(t.files, 2);
  EXPECT_EQ(t.opts, 0u);
  EXPECT_EQ(t.loop, 1);

  // Options (hexadecimal) and loop counts; empty tokens collapse, so in "w=1K,1,1,,3" the 3 is
  // the option, not the loop count.
  const struct {
    const wchar_t* text;
    bool write;
    uint32_t opts;
    int64_t loop;
  } cases[] = {
      {L"w=1M, 3 ,5,6,2", true, 6, 2}, {L"w=1K,1,1,,3", true, 3, 1},
      {L"w=0,1,1,a,-4", true, 10, 1},  {L"r", false, 0, 1},
      {L"r=2,3", false, 2, 3},
  };
  // t is reused without a reset, so the cases also show that parsing puts options and loop count
  // back to 0 and 1. A loop count of -4 comes out as 1.
  for (const auto& c : cases) {
    ASSERT_TRUE(ParseTestText(c.text, &t)) << c.text;
    EXPECT_EQ(t.write, c.write) << c.text;
    EXPECT_EQ(t.opts, c.opts) << c.text;
    EXPECT_EQ(t.loop, c.loop) << c.text;
  }
}

TEST(TestTextParse, MalformedTextsAreRefused) {
  TestText t;
  // The options must fit 32 bits, which the nine hexadecimal digits 123456789 do not.
  for (const wchar_t* bad :
       {L"", L"x=1M,1,1", L"W=1M,1,1", L"w", L"w=1M,1", L"w=1M,0,5", L"w=1M,5,0", L"w=-1,1,1",
        L"w=abc,1,1", L"w=1M,1x,1", L"w=1M,1,1,zz", L"w=1M,1,1,1,2,3", L"w=1M,1,1,123456789",
        L"w=99999999999T,1,1", L"w=1M,99999999999999999999,1", L"r=1,2,3", L"r=q"}) {
    EXPECT_FALSE(ParseTestText(bad, &t)) << bad;
  }
}

// Reads eight bytes as a little-endian number on any machine, starting with the highest byte.
uint64_t Word(const std::vector<uint8_t>& data, size_t at) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; i--) w = w << 8 | data[at + static_cast<size_t>(i)];
  return w;
}

TEST(TestPattern, WordsTellTheirPlaceAndMarkersTheirFile) {
  const uint64_t id = 0x123456789ABCDEull;  // only the low 48 bits show
  // The top byte 0x12 is dropped, and the rest sits above the 16 bits that tell header from
  // marker.
  const uint64_t tag = (id & 0xFFFFFFFFFFFFull) << 16;
  // 300 whole words and 5 spare bytes: word 0 is the header, 1 to 101 are offsets, 102 a marker,
  // 103 to 203 offsets, 204 a marker, and word 299 is a marker only because it is the last.
  std::vector<uint8_t> piece(8 * 300 + 5, 0xEE);
  FillTestPattern(piece.data(), piece.size(), id, 1 << 20);
  EXPECT_EQ(Word(piece, 0), 0xDAFC | tag);
  // 101 offset words, then a marker, then offsets go on counting across it.
  EXPECT_EQ(Word(piece, 8), ((1 << 20) + 8) | 0x1A00000000000000ull);
  EXPECT_EQ(Word(piece, 8 * 101), ((1 << 20) + 8 * 101) | 0x1A00000000000000ull);
  EXPECT_EQ(Word(piece, 8 * 102), 0xDCFC | tag);
  EXPECT_EQ(Word(piece, 8 * 103), ((1 << 20) + 8 * 103) | 0x1A00000000000000ull);
  EXPECT_EQ(Word(piece, 8 * 299), 0xDCFC | tag) << "the last whole word is a marker";
  for (size_t i = 8 * 300; i < piece.size(); i++) EXPECT_EQ(piece[i], 0) << i;

  std::vector<uint8_t> tiny(31, 0xEE);
  FillTestPattern(tiny.data(), tiny.size(), id, 0);
  EXPECT_EQ(tiny, std::vector<uint8_t>(31, 0xEE)) << "pieces below 32 bytes stay as they are";
}

}  // namespace
