/*
 * Exercises the wide and UTF-8 string types and the DynBuf byte buffer. The string tests read the
 * data and length fields directly besides calling methods, since buffer identity and the cached
 * length are part of what is checked. Statements within a test build on the state left by earlier
 * ones, so their order matters.
 */
#include "foundation/str_t.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "foundation/utf.h"

namespace {

TEST(StrT, SetCopyAndCachedLength) {
  WStr s;
  EXPECT_STREQ(s.s(), L"") << "an empty string reads as \"\"";
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.Len(), 0);

  s.Set(L"hello world", 5);
  EXPECT_STREQ(s.s(), L"hello");
  EXPECT_EQ(s.length, -1) << "a change resets the cached length";
  EXPECT_EQ(s.Len(), 5);
  EXPECT_EQ(s.length, 5);

  const wchar_t* before = s.data;
  s.Set(s.data);
  EXPECT_EQ(s.data, before) << "setting a string from its own buffer does nothing";
  s.Set(s.data + 2);  // a tail of its own buffer is copied before the old text goes
  EXPECT_STREQ(s.s(), L"llo");

  WStr copy(s);
  EXPECT_STREQ(copy.s(), L"llo");
  EXPECT_NE(copy.data, s.data);
  // Set left length at -1, so this call fills the cache with 3 and gives the assignment a cached
  // value to copy.
  s.Len();
  copy = s;
  EXPECT_EQ(copy.length, 3) << "copy-assignment copies the cached length";

  s.Set(static_cast<const wchar_t*>(nullptr));
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.length, -1);
  EXPECT_STREQ(copy.s(), L"llo");

  WStr moved(std::move(copy));
  EXPECT_STREQ(moved.s(), L"llo");
  EXPECT_EQ(copy.data, nullptr);
}

TEST(StrT, CopyDropsDanglingHighSurrogateAndItsLength) {
  const wchar_t text[] = {L'a', wchar_t(0xD800), 0};
  WStr src;
  // Filling the fields directly caches a length of 2, which would be wrong for the copy once the
  // unpaired surrogate is dropped.
  src.data = new wchar_t[3]{text[0], text[1], 0};
  src.length = 2;
  WStr copy;
  copy = src;
  EXPECT_STREQ(copy.s(), L"a");
  EXPECT_EQ(copy.Len(), 1);
}

TEST(StrT, ConvertsFromTheOtherWidth) {
  WStr w;
  w.Set("caf\xC3\xA9");
  EXPECT_STREQ(w.s(), L"caf\u00E9");
  w.Set("caf\xE9", true);  // legacy bytes survive through the escapes
  EXPECT_EQ(utf::Encode(w.s()), "caf\xE9");

  U8Str n(L"\u20AC \U0001F600");
  EXPECT_STREQ(n.s(), "\xE2\x82\xAC \xF0\x9F\x98\x80");
  // 3 bytes for the euro sign, 1 for the space and 4 for the emoji.
  EXPECT_EQ(n.Len(), 8);
  n.Set("abc", 2);
  EXPECT_STREQ(n.s(), "ab");
  U8StrPtr shared = std::make_shared<U8Str>(n);
  EXPECT_STREQ(shared->s(), "ab");
  n.Clear();
  EXPECT_TRUE(n.IsEmpty());
  EXPECT_STREQ(shared->s(), "ab");
}

TEST(DynBuf, AllocZeroesBothEnds) {
  DynBuf b;
  for (uint64_t n : {1ull, 2ull, 3ull, 4ull, 100ull}) {
    SCOPED_TRACE(n);
    b.usedSize = 9;
    ASSERT_NE(b.Alloc(n), nullptr);
    EXPECT_EQ(b.size, n);
    EXPECT_EQ(b.usedSize, 0u);
    // The cap keeps n - 1 - i from wrapping below zero: n = 1 checks only index 0, n = 3 checks 0,
    // 2, 1 and 1.
    uint64_t edge = n < 2 ? n : 2;
    for (uint64_t i = 0; i < edge; i++) {
      EXPECT_EQ(b.data[i], 0);
      EXPECT_EQ(b.data[n - 1 - i], 0);
    }
  }
  EXPECT_EQ(b.Alloc(0), nullptr);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0u);
  DynBufPtr shared = std::make_shared<DynBuf>();
  EXPECT_NE(shared->Alloc(16), nullptr);
}

}  // namespace
