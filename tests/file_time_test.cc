/*
 * Checks the conversion between Unix seconds with nanoseconds and counts of 100 ns ticks since
 * 1601, and the splitting of such a count into local calendar parts. The remainder of 0 to 99 ns
 * that a tick cannot hold is carried beside the count, so a round trip loses nothing. The calendar
 * tests change TZ for the whole process, and their fixture puts it back.
 */
#include "foundation/file_time.h"
#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(FileTime, FromAndToUnixKeepEveryNanosecond) {
  struct Case {
    const char* what;
    int64_t sec, nsec;
    int64_t fileTime;
    uint32_t remainder;
  } cases[] = {
      {"epoch", 0, 0, 116444736000000000LL, 0},
      {"sub-100ns part kept aside", 1, 123456789, 116444736000000000LL + 11234567, 89},
      {"one ns before 1970", -1, 999999999, 116444736000000000LL - 1, 99},
      {"1601", -11644473600LL, 0, 0, 0},
      {"2024-02-29T12:34:56.7891234Z", 1709210096, 789123456, 133536836967891234LL, 56},
      {"nanoseconds carried into seconds", 5, -1, 116444736000000000LL + 49999999, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Outside the valid 0 to 99, so a remainder that was never written shows up.
    uint32_t rem = 1000;
    EXPECT_EQ(FileTimeFromUnix(c.sec, c.nsec, &rem), c.fileTime);
    EXPECT_EQ(rem, c.remainder);
    int64_t sec, nsec;
    FileTimeToUnix(c.fileTime, &sec, &nsec, rem);
    // Normalised: nsec in 0..999,999,999.
    int64_t wantSec = c.sec + (c.nsec < 0 ? -1 : 0);
    int64_t wantNsec = c.nsec < 0 ? c.nsec + 1000000000 : c.nsec;
    EXPECT_EQ(sec, wantSec);
    EXPECT_EQ(nsec, wantNsec);
  }
  int64_t sec, nsec;
  FileTimeToUnix(-1, &sec, &nsec);  // before 1601 still floors
  EXPECT_EQ(sec, -11644473601LL);
  EXPECT_EQ(nsec, 999999900);
}

// Keeps a copy of TZ, since setenv may invalidate the getenv pointer, and tells an unset variable
// from an empty one.
class LocalParts : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) oldTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

// POSIX zone strings count westward, so "XXX-13" is 13 hours ahead of UTC: 12:34 becomes 01:34 on
// Friday, 1 March.
TEST_F(LocalParts, FollowsTheCurrentZone) {
  const int64_t ft = 133536836967891234LL;  // 2024-02-29 12:34:56.7891234 UTC, a Thursday
  struct Case {
    const char* tz;
    int year, month, day, dow, hour, minute;
  } cases[] = {
      {"UTC0", 2024, 2, 29, 4, 12, 34},
      {"EST5", 2024, 2, 29, 4, 7, 34},
      {"XXX-13", 2024, 3, 1, 5, 1, 34},
      {"IST-5:30", 2024, 2, 29, 4, 18, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // No tzset follows, so the conversion itself has to notice the new zone.
    setenv("TZ", c.tz, 1);
    SystemTime st;
    uint32_t sub = 0;
    ASSERT_TRUE(FileTimeToLocalParts(ft, &st, &sub));
    EXPECT_EQ(st.year, c.year);
    EXPECT_EQ(st.month, c.month);
    EXPECT_EQ(st.day, c.day);
    EXPECT_EQ(st.dayOfWeek, c.dow);
    EXPECT_EQ(st.hour, c.hour);
    EXPECT_EQ(st.minute, c.minute);
    EXPECT_EQ(st.second, 56);
    EXPECT_EQ(st.milliseconds, 789);
    EXPECT_EQ(sub, 7891234u);
  }
}

TEST_F(LocalParts, EarlyAndInvalidTimes) {
  setenv("TZ", "UTC0", 1);
  SystemTime st;
  ASSERT_TRUE(FileTimeToLocalParts(0, &st));
  EXPECT_EQ(st.year, 1601);
  EXPECT_EQ(st.month, 1);
  EXPECT_EQ(st.day, 1);
  EXPECT_EQ(st.dayOfWeek, 1);  // a Monday
  ASSERT_TRUE(FileTimeToLocalParts(FileTimeFromUnix(-1, 500000000), &st));
  EXPECT_EQ(st.year, 1969);
  EXPECT_EQ(st.second, 59);
  EXPECT_EQ(st.milliseconds, 500);
  SystemTime untouched;
  untouched.year = 7;
  // A negative count is refused and the output stays as it was, which the 7 shows.
  EXPECT_FALSE(FileTimeToLocalParts(-5, &untouched));
  EXPECT_EQ(untouched.year, 7);
}

}  // namespace
