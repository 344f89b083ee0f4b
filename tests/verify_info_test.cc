// The verify-information record: its exact text, and what a stored text reads as.
#include "engine/verify_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Pins down the verify-information text from both sides: FormatVerifyInfo must produce exact
// strings, and ParseVerifyInfo must recover the fields or refuse the text. The dates in the text
// depend on the time zone, so the formatting test runs in a fixture that switches the process to
// UTC and restores the old zone afterwards. The parsing tests do without it, as they compare the
// hexadecimal times, not the dates.
class VerifyInfoText : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv below, which may invalidate the pointer getenv returned.
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so hadTz_ decides
    // between restoring and removing.
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

constexpr uint8_t kDigest[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr uint8_t kOther[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
// Counted in 100-ns ticks: this value minus kModified is 342010000000, the 34201 seconds between
// the two dates.
constexpr int64_t kChecked = 0x1da54f13a21dc00;   // 2024-02-01 09:30:00 UTC
constexpr int64_t kModified = 0x1da54a198bf6980;  // 2024-01-31 23:59:59 UTC

TEST_F(VerifyInfoText, RecordsOfAMatchAndOfAFailure) {
  // The digests differ even here: the flag alone selects the form, and a match prints just the
  // first one.
  EXPECT_EQ(FormatVerifyInfo(true, kChecked, kModified, 10, DT_XXHASH, kDigest, kOther),
            "{done=20240201-093000(0x1da54f13a21dc00), ftime=20240131-235959(0x1da54a198bf6980), "
            "size=10, xxhash=0123456789abcdef}");
  EXPECT_EQ(FormatVerifyInfo(false, kChecked, kModified, 10, DT_XXHASH, kDigest, kOther),
            "{error=20240201-093000(0x1da54f13a21dc00), ftime=20240131-235959(0x1da54a198bf6980), "
            "size=10, xxhash(src=0123456789abcdef, dst=fedcba9876543210)}");
}

TEST(VerifyInfoParse, WhatAStoredTextReadsAs) {
  const std::string good =
      FormatVerifyInfo(true, kChecked, kModified, 10, DT_XXHASH, kDigest, kOther);
  VerifyInfoRecord r;
  ASSERT_TRUE(ParseVerifyInfo(good.data(), good.size(), &r));
  EXPECT_EQ(r.doneTime, static_cast<uint64_t>(kChecked));
  EXPECT_EQ(r.ftime, static_cast<uint64_t>(kModified));
  EXPECT_EQ(r.size, 10u);
  EXPECT_EQ(r.type, DT_XXHASH);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.digest), 8),
            std::string(reinterpret_cast<const char*>(kDigest), 8));

  // The failed-check text keeps the valid start of good up to the algorithm name, so its refusal
  // rests on the src/dst form alone.
  const struct {
    const char* name;
    std::string text;
    int32_t type;  // DT_NONE: no usable record
  } cases[] = {
      {"upper-case digits", "{done=0x1, ftime=0x2, size=3, md5=0123456789ABCDEF0123456789ABCDEF}",
       DT_MD5},
      {"sha256 is not sha1", "{size=0, sha256=" + std::string(64, 'a') + "}", DT_SHA256},
      {"a digest cut short", "{size=3, xxh3=0123456789abcdef}", DT_NONE},
      {"a digest too long", "{size=3, xxhash=0123456789abcdef00}", DT_NONE},
      {"a digit that is none", "{size=3, xxhash=0123456789abcdeg}", DT_NONE},
      {"a failed check", good.substr(0, good.find("xxhash")) + "xxhash(src=01, dst=02)}", DT_NONE},
      {"no braces", good.substr(1, good.size() - 2), DT_NONE},
      {"longer than a record may be",
       "{size=3, " + std::string(600, ' ') + "xxhash=0123456789abcdef}", DT_NONE},
      {"empty", "", DT_NONE},
      {"an unknown algorithm", "{size=3, crc32=01234567}", DT_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that a type left by the previous text cannot satisfy the
    // check after a refusal.
    VerifyInfoRecord rec;
    EXPECT_EQ(ParseVerifyInfo(c.text.data(), c.text.size(), &rec), c.type != DT_NONE);
    EXPECT_EQ(rec.type, c.type);
  }
}

TEST(VerifyInfoParse, TheOldEmptyXxh3ValueOfAnEmptyFile) {
  const std::string old = "{done=0x1, ftime=0x2, size=0, xxh3=07fd4e968e916ae11f17545bce1061f1}";
  VerifyInfoRecord r;
  ASSERT_TRUE(ParseVerifyInfo(old.data(), old.size(), &r));
  EXPECT_TRUE(IsOldEmptyXxh3(r));
  // The digest stays the same, so this shows that the size counts too.
  r.size = 1;
  EXPECT_FALSE(IsOldEmptyXxh3(r));
}

}  // namespace
