/*
 * Checks that the same id gives the same text in wide and narrow form, and that a text is read
 * from the table once per language. ResStringTableReads is the probe: a test notes the counter,
 * asks for a text again and compares. Language and module are global to the process, so the
 * fixture and the last test put them back.
 */
#include "foundation/res_strings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The tests share the process-wide language; each leaves it at the default.
class ResStrings : public testing::Test {
 protected:
  void TearDown() override { SetResLanguage(0); }
};

TEST_F(ResStrings, KnownIdsInBothWidths) {
  struct Case {
    uint32_t id;
    const wchar_t* wide;
    const char* narrow;
  } cases[] = {
      {47, L"Source and DestDir are identical.", "Source and DestDir are identical."},
      {143, L"Standby", "Standby"},
      {1159, L"%04d%02d%02d-%02d%02d%02d-%d.log", "%04d%02d%02d-%02d%02d%02d-%d.log"},
      {1160, L"Log", "Log"},
      {88, L"Illegal size format.\n number[K|M|G|T]  ex) 100, 1K, 100M",
       "Illegal size format.\n number[K|M|G|T]  ex) 100, 1K, 100M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_STREQ(LoadResString(c.id), c.wide);
    EXPECT_STREQ(LoadResStringU8(c.id), c.narrow);
  }
  // The 25 characters are the whole expected sentence, so this compares a prefix and lets the text
  // go on after it.
  EXPECT_EQ(std::wcsncmp(LoadResString(60), L"'\\' is missing after ':'.", 25), 0);
}

TEST_F(ResStrings, CachedUntilTheLanguageChanges) {
  const uint32_t kMissing = 424242;
  const wchar_t* first = LoadResString(kMissing);
  EXPECT_STREQ(first, L"");
  uint64_t reads = ResStringTableReads();
  EXPECT_EQ(LoadResString(kMissing), first) << "a missing id is cached as the empty string";
  EXPECT_STREQ(LoadResString(kMissing), L"");
  EXPECT_EQ(ResStringTableReads(), reads) << "no second read for a cached id";

  const char* known = LoadResStringU8(142);
  reads = ResStringTableReads();
  EXPECT_EQ(LoadResStringU8(142), known);
  EXPECT_EQ(ResStringTableReads(), reads);

  SetResLanguage(0x0411);
  EXPECT_EQ(GetResLanguage(), 0x0411u);
  EXPECT_STREQ(LoadResString(kMissing), L"");
  EXPECT_STREQ(LoadResStringU8(142), "Normal");
  // One read for the wide missing id and one for the narrow 142: an id without a text costs a read
  // per language too.
  EXPECT_EQ(ResStringTableReads(), reads + 2) << "a new language reloads";
  EXPECT_STREQ(known, "Normal") << "texts handed out earlier stay valid";

  SetResLanguage(0x0411);  // the same language again keeps the cache
  LoadResStringU8(142);
  EXPECT_EQ(ResStringTableReads(), reads + 2);
}

TEST_F(ResStrings, LanguageAndModuleAreStored) {
  SetResLanguage(0);
  EXPECT_EQ(GetResLanguage(), kDefaultResLanguage);
  SetResLanguage(0x0407);
  EXPECT_EQ(GetResLanguage(), 0x0407u);
  ApplyThreadLanguage();
  EXPECT_EQ(GetResLanguage(), 0x0407u);
  int module = 0;
  SetResInstance(&module);
  EXPECT_EQ(GetResInstance(), &module);
  // The pointer refers to a local and TearDown resets just the language, so it has to be cleared
  // here.
  SetResInstance(nullptr);
}

}  // namespace
