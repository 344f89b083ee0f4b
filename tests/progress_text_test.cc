/*
 * Checks the texts shown for a running or finished job against literal strings and worked numbers.
 * It starts with the small formatters for sizes, times, rates and counts, then covers the info
 * block, the status and error texts and the remaining-time estimator. Past the formatters, a test
 * fills a zeroed TransferStats, picks the layout with a JobSpec and compares the result. The
 * estimator also keeps an EstimateState between calls, so its answer depends on how often it has
 * run for the job. The last tests build a whole update and format the live status line from that
 * update's result.
 */
#include "driver/progress_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cwchar>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace {

constexpr int64_t kMiB = 1048576;

// Counters, clocks and the current path start out zero or empty. The cases rely on this: they set
// just the fields they need and expect "0" or an empty status for the rest.
std::unique_ptr<TransferStats> NewStats() {
  return std::unique_ptr<TransferStats>(new TransferStats{});
}

// Month, day, hour, minute and second are single digits on purpose, so the expected "2024/03/05
// 07:08:09" also proves the zero padding.
SystemTime EndTime() {
  SystemTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 5;
  t.hour = 7;
  t.minute = 8;
  t.second = 9;
  return t;
}

// Fields not named here keep the defaults of JobSpec. The flags matter as much as the mode:
// JF_LISTING_ONLY changes the layout of the info block, and the verify flags add lines to it.
JobSpec JobFor(int32_t mode, uint64_t flags = 0, uint32_t verifyFlags = 0) {
  JobSpec job;
  job.mode = mode;
  job.flags = flags;
  job.verifyFlags = verifyFlags;
  return job;
}

// A copy of 100 MiB in 1,234 files and 56 directories, 12 s since the start, 10 s of it in
// the real pass.
void FillCopy(TransferStats* st) {
  // The two clocks differ so that a mix-up shows. TotalTime must come from tickCount (12.0 sec),
  // the rates from execTickCount: 104,857,600 bytes in 10 s are 10.48576 million per second, shown
  // as 10.5 MB/s or 10.0 MiB/s. The file rate is 1,234 / 10 = 123.4, without the 56 directories.
  // Changing a number here changes the expected text of many cases.
  st->counters.readTrans = 100 * kMiB;
  st->counters.writeTrans = 100 * kMiB;
  st->counters.writeFiles = 1234;
  st->counters.writeDirs = 56;
  st->tickCount = 12000;
  st->execTickCount = 10000;
}

void FillDelete(TransferStats* st) {
  // 12,884,901,888 bytes are exactly 12,288 MiB. For a delete, the expected TotalTime is
  // execTickCount (2.0 sec), not tickCount as for a copy, and the file rate is 5,000 / 2 = 2,500,
  // directories left out.
  st->counters.deleteTrans = 12884901888;
  st->counters.deleteFiles = 5000;
  st->counters.deleteDirs = 20;
  st->tickCount = 2500;
  st->execTickCount = 2000;
}

void ExpectNoCarriageReturn(const std::string& text) {
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

// ---- Formats -----------------------------------------------------------------------------

TEST(ProgressFormats, MiB) {
  // The unrounded size picks the number of decimals, so one byte below 10 MiB still prints as
  // "10.0" and 10 MiB itself as "10". The largest value is one byte short of 2^63, so rounding
  // down gives 2^43 - 1 MiB.
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0.0"},
      {1, "0.0"},
      {5242880, "5.0"},
      {10485759, "10.0"},  // still below 10 MiB: one decimal, rounded
      {10485760, "10"},
      {12884901888, "12,288"},
      {12884901888 + kMiB - 1, "12,288"},  // whole MiB are rounded down
      {std::numeric_limits<int64_t>::max(), "8,796,093,022,207"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FormatMiB(c.bytes), c.want);
  }
}

TEST(ProgressFormats, Duration) {
  // Tenths are shown below one minute and dropped from 60,000 ms on, so 61,999 ms is "01:01". The
  // largest case is 4,294,967 whole seconds: 1193 hours take 4,294,800 of them, and the 167 left
  // are 02:47.
  struct Case {
    uint64_t ms;
    const char* want;
  } cases[] = {
      {0, "0.0 sec"},         {1500, "1.5 sec"},
      {59949, "59.9 sec"},    {60000, "01:00"},
      {61000, "01:01"},       {61999, "01:01"},
      {3599999, "59:59"},     {3600000, "01:00:00"},
      {3723000, "01:02:03"},  {86400000, "24:00:00"},       // hours run on past a day
      {90061000, "25:01:01"}, {4294967295u, "1193:02:47"},  // the largest tick count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(FormatDuration(c.ms), c.want);
  }
}

TEST(ProgressFormats, Remain) {
  // Takes seconds, not milliseconds, and has no tenths even below a minute. The hour part appears
  // at 3,600 and may grow to three digits. A negative input reads as zero.
  struct Case {
    int64_t secs;
    const char* want;
  } cases[] = {
      {0, "00:00"},       {59, "00:59"},       {61, "01:01"},         {3599, "59:59"},
      {3600, "01:00:00"}, {90061, "25:01:01"}, {360000, "100:00:00"}, {-5, "00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(FormatRemain(c.secs), c.want);
  }
}

TEST(ProgressFormats, RateDecimalsFollowTheSize) {
  // Two decimals below 10, one below 1,000, none from there on. The choice is made before
  // rounding, which is why 9.999 prints as "10.00" and 999.96 as "1,000.0", with more decimals
  // than the rounded number would get.
  struct Case {
    double rate;
    const char* want;
  } cases[] = {
      {0, "0.00"},     {5.4321, "5.43"},    {9.999, "10.00"},
      {10, "10.0"},    {123.456, "123.5"},  {999.96, "1,000.0"},
      {1000, "1,000"}, {12345.6, "12,346"}, {1e12, "1,000,000,000,000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRate(c.rate), c.want);
  }
}

TEST(ProgressFormats, GroupedNumbers) {
  // The form with a second argument takes a double and the number of decimals; the table below
  // uses the integer form.
  EXPECT_EQ(FormatGrouped(1234567.5, 1), "1,234,567.5");
  EXPECT_EQ(FormatGrouped(999.0, 0), "999");
  // The edges are the sign (no separator right after the minus in "-123") and the smallest
  // int64_t, whose absolute value does not fit the type, so it cannot simply be negated before
  // printing.
  struct Case {
    int64_t value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {-1234, "-1,234"},
      {-123, "-123"},
      // Exact beyond 2^53, where a double would drop the last digits.
      {9007199254740993, "9,007,199,254,740,993"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatGrouped(c.value), c.want);
  }
}

TEST(ProgressFormats, RateUnit) {
  // Zero selects decimal megabytes; the non-zero settings tried here, a negative one included,
  // select binary ones. The label and the divisor must change together, or the rate would be wrong
  // for its unit.
  EXPECT_EQ(RateUnitFor(0).bytes, 1000000.0);
  EXPECT_STREQ(RateUnitFor(0).label, "MB/s");
  EXPECT_EQ(RateUnitFor(1).bytes, 1048576.0);
  EXPECT_STREQ(RateUnitFor(1).label, "MiB/s");
  EXPECT_STREQ(RateUnitFor(-3).label, "MiB/s");
}

// ---- Info block for every kind of job ---------------------------------------------------

TEST(ProgressInfoBlock, EveryMode) {
  // The wanted text is compared whole, padding and line ends included. The listing layouts
  // (JF_LISTING_ONLY on a copy, a delete and the verify-information jobs) carry no rates and end
  // in a line feed, while the other layouts do not. Callers that append text depend on that
  // difference.
  struct Case {
    const char* name;
    JobSpec job;
    int notate2;
    std::function<void(TransferStats*)> fill;
    const char* want;
  } cases[] = {
      {"copy", JobFor(JOB_COPY), 0, FillCopy,
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s"},
      {"copy in MiB/s", JobFor(JOB_COPY), 1, FillCopy,
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.0 MiB/s\nFileRate   = 123.4 files/s"},
      {"move", JobFor(JOB_MOVE), 0, FillCopy,
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s"},
      {"copy with hard links and verification",
       JobFor(JOB_COPY, JF_RESTORE_HARDLINK, VF_VERIFY | VF_MD5), 0,
       [](TransferStats* st) {
         // Restored links go behind a slash after the file count, "1,234/7", and the directories
         // stay in the parentheses.
         FillCopy(st);
         st->counters.linkFiles = 7;
         st->counters.verifyTrans = 100 * kMiB;
         st->counters.verifyFiles = 1227;
       },
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234/7 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s\n"
       "VerifyRead = 100 MiB\nVerifyFiles= 1,227"},
      {"perfect verification", JobFor(JOB_COPY, 0, VF_VERIFY_BOTH | VF_SHA256), 0,
       [](TransferStats* st) {
         // With VF_VERIFY_BOTH the verify counters hold twice the copy: 200 MiB for 100 MiB, 2,468
         // files for 1,234. The info block prints them as they are; halving is left to the
         // estimator.
         FillCopy(st);
         st->counters.verifyTrans = 200 * kMiB;
         st->counters.verifyFiles = 2468;
       },
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s\n"
       "VerifyRead = 200 MiB\nVerifyFiles= 2,468"},
      {"digest only is no verification", JobFor(JOB_COPY, 0, VF_DIGEST_ONLY | VF_MD5), 0, FillCopy,
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s"},
      {"sync during its deletion pass", JobFor(JOB_SYNC), 0,
       [](TransferStats* st) {
         // isDeletePass is what puts the D into "TotalSkipD" and "SkipFilesD". The next case
         // leaves it at zero and expects the plain labels.
         FillCopy(st);
         st->isDeletePass = 1;
         st->counters.skipTrans = 5242880;
         st->counters.skipFiles = 10;
         st->counters.skipDirs = 2;
         st->counters.deleteFiles = 3;
         st->counters.deleteDirs = 1;
       },
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalSkipD = 5.0 MiB\nSkipFilesD = 10 (2)\n"
       "TotalDel   = 0.0 MiB\nDelFiles   = 3 (1)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s"},
      {"sync after its deletion pass", JobFor(JOB_SYNC), 0,
       [](TransferStats* st) {
         // Skipped directories alone, without skipped files or bytes, still come with both skip
         // lines. A job that skipped nothing, such as the plain copy above, shows neither.
         FillCopy(st);
         st->counters.skipDirs = 2;
         st->counters.deleteTrans = 12884901888;
         st->counters.deleteDirs = 1;
       },
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalSkip  = 0.0 MiB\nSkipFiles  = 0 (2)\n"
       "TotalDel   = 12,288 MiB\nDelFiles   = 0 (1)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s"},
      {"delete", JobFor(JOB_DELETE), 0, FillDelete,
       "TotalDel   = 12,288 MiB\nDelFiles   = 5,000 (20)\nTotalTime  = 2.0 sec\n"
       "FileRate   = 2,500 files/s"},
      {"delete with overwrite", JobFor(JOB_DELETE, JF_WIPE_DEL), 0,
       [](TransferStats* st) {
         // For an overwriting delete the written bytes are the overwriting itself: 104,857,600
         // bytes in 2 s give 52.4 MB/s, or 50.0 MiB/s in the case after this one.
         FillDelete(st);
         st->counters.writeTrans = 100 * kMiB;
       },
       "TotalDel   = 12,288 MiB\nDelFiles   = 5,000 (20)\nTotalTime  = 2.0 sec\n"
       "FileRate   = 2,500 files/s\nOverWrite  = 52.4 MB/s"},
      {"delete with NSA overwrite in MiB/s", JobFor(JOB_DELETE, JF_WIPE_DEL_NSA), 1,
       [](TransferStats* st) {
         FillDelete(st);
         st->counters.writeTrans = 100 * kMiB;
       },
       "TotalDel   = 12,288 MiB\nDelFiles   = 5,000 (20)\nTotalTime  = 2.0 sec\n"
       "FileRate   = 2,500 files/s\nOverWrite  = 50.0 MiB/s"},
      {"delete, listing only", JobFor(JOB_DELETE, JF_LISTING_ONLY), 0, FillDelete,
       "TotalDel   = 12,288 MiB\nDelFiles   = 5,000 (20)\nTotalTime  = 2.0 sec\n"},
      {"verify", JobFor(JOB_VERIFY, JF_LISTING_ONLY, VF_VERIFY | VF_XXH3), 0,
       [](TransferStats* st) {
         // The copy counters are filled to show that a verify job ignores them: no sizes, times or
         // rates, just the two verify lines.
         FillCopy(st);
         st->counters.verifyTrans = 12884901888;
         st->counters.verifyFiles = 1234567;
       },
       "VerifyRead = 12,288 MiB\nVerifyFiles= 1,234,567"},
      {"verify-information read", JobFor(JOB_VERIFY_INFO_READ, JF_LISTING_ONLY, VF_INFO_READ), 0,
       FillCopy, "TotalSize  = 100 MiB\nTotalFiles = 1,234 (56)\nTotalTime  = 12.0 sec\n"},
      {"verify-information check", JobFor(JOB_VERIFY_INFO_CHECK, JF_LISTING_ONLY, VF_INFO_CHECK), 0,
       [](TransferStats* st) {
         FillCopy(st);
         st->counters.skipFiles = 4;
       },
       "TotalSize  = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalSkip  = 0.0 MiB\nSkipFiles  = 4 (0)\nTotalTime  = 12.0 sec\n"},
      {"listing run of a copy with links and verification",
       JobFor(JOB_COPY, JF_LISTING_ONLY | JF_RESTORE_HARDLINK, VF_VERIFY), 0,
       [](TransferStats* st) {
         // Two things meet here. Deleted files bring up the deletion lines even in a copy, and
         // requested verification prints its lines although nothing was verified. The listing part
         // already ends in a line feed and the verify part starts with one, hence the blank line
         // between them.
         FillCopy(st);
         st->counters.linkFiles = 3;
         st->counters.deleteFiles = 2;
       },
       "TotalSize  = 100 MiB\nTotalFiles = 1,234/3 (56)\n"
       "TotalDel   = 0.0 MiB\nDelFiles   = 2 (0)\nTotalTime  = 12.0 sec\n"
       "\nVerifyRead = 0.0 MiB\nVerifyFiles= 0"},
      {"test write rates the written bytes before any read-back", JobFor(JOB_TEST_WRITE), 0,
       [](TransferStats* st) {
         // Zero read bytes mean the read-back has not begun, so the rate comes from writeTrans:
         // 10.5 MB/s.
         FillCopy(st);
         st->counters.readTrans = 0;
       },
       "TotalRead  = 0.0 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s"},
      {"test write rates the read-back once there is one", JobFor(JOB_TEST_WRITE), 0,
       [](TransferStats* st) {
         // Now the rate follows readTrans: 52,428,800 bytes in 10 s are 5.24288 MB/s, shown with
         // two decimals because it is below 10.
         FillCopy(st);
         st->counters.readTrans = 50 * kMiB;
       },
       "TotalRead  = 50 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 5.24 MB/s\nFileRate   = 123.4 files/s"},
      {"estimate pass of a copy", JobFor(JOB_COPY, JF_ESTIMATE), 0,
       [](TransferStats* st) {
         // While isPreSearch is set, the text comes from preCounters and tickCount. The rate is
         // 12,345 / 5 s = 2,469; using the 10 s of execTickCount would give 1,234.5. The 999
         // deletions are there to be ignored, since a copy reports what was read.
         FillCopy(st);
         st->isPreSearch = 1;
         st->tickCount = 5000;
         st->preCounters.readTrans = 3 * kMiB;
         st->preCounters.readFiles = 12345;
         st->preCounters.readDirs = 67;
         st->preCounters.deleteFiles = 999;
       },
       "---- Estimating ... ----\nPreTrans = 3.0 MiB\nPreFiles = 12,345 (67)\n"
       "PreTime  = 5.0 sec\nPreRate  = 2,469 files/s"},
      {"estimate pass of a delete", JobFor(JOB_DELETE, JF_ESTIMATE), 0,
       [](TransferStats* st) {
         // A delete reports the deletion side of preCounters instead, so the 12,345 read files
         // must not show. The rate is 40 files / 3,723 s = 0.0107, printed as 0.01.
         st->isPreSearch = 1;
         st->tickCount = 3723000;
         st->preCounters.readFiles = 12345;
         st->preCounters.deleteTrans = 12884901888;
         st->preCounters.deleteFiles = 40;
         st->preCounters.deleteDirs = 4;
       },
       "---- Estimating ... ----\nPreTrans = 12,288 MiB\nPreFiles = 40 (4)\n"
       "PreTime  = 01:02:03\nPreRate  = 0.01 files/s"},
      {"nothing done yet", JobFor(JOB_COPY), 0, [](TransferStats*) {},
       "TotalRead  = 0.0 MiB\nTotalWrite = 0.0 MiB\nTotalFiles = 0 (0)\n"
       "TotalTime  = 0.0 sec\nTransRate  = 0.00 MB/s\nFileRate   = 0.00 files/s"},
      {"no time elapsed yet counts as one millisecond", JobFor(JOB_COPY), 0,
       [](TransferStats* st) {
         // The divisor is raised to 1 ms to avoid dividing by zero: 1,000,000 bytes in 1 ms are
         // 1,000 MB/s, and one file is 1,000 files/s. The displayed time stays at "0.0 sec".
         st->counters.writeTrans = 1000000;
         st->counters.writeFiles = 1;
       },
       "TotalRead  = 0.0 MiB\nTotalWrite = 1.0 MiB\nTotalFiles = 1 (0)\n"
       "TotalTime  = 0.0 sec\nTransRate  = 1,000 MB/s\nFileRate   = 1,000 files/s"},
      {"estimate pass with no time elapsed", JobFor(JOB_COPY, JF_ESTIMATE), 0,
       [](TransferStats* st) {
         st->isPreSearch = 1;
         st->preCounters.readFiles = 3;
       },
       "---- Estimating ... ----\nPreTrans = 0.0 MiB\nPreFiles = 3 (0)\n"
       "PreTime  = 0.0 sec\nPreRate  = 3,000 files/s"},
      {"huge counts over days", JobFor(JOB_COPY), 0,
       [](TransferStats* st) {
         // Guards against overflow and lost digits. The file count is 2^53 + 1, which a double
         // cannot hold, so it has to be printed from the integer. The rates may go through a
         // double: 2^63 bytes in about 4,294,967.3 s come to 2,147,484 MB/s.
         st->counters.readTrans = std::numeric_limits<int64_t>::max();
         st->counters.writeTrans = std::numeric_limits<int64_t>::max();
         st->counters.writeFiles = 9007199254740993;
         st->counters.writeDirs = 1234567890123;
         st->tickCount = 4294967295u;
         st->execTickCount = 4294967295u;
       },
       "TotalRead  = 8,796,093,022,207 MiB\nTotalWrite = 8,796,093,022,207 MiB\n"
       "TotalFiles = 9,007,199,254,740,993 (1,234,567,890,123)\n"
       "TotalTime  = 1193:02:47\nTransRate  = 2,147,484 MB/s\n"
       "FileRate   = 2,097,152,000 files/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewStats();
    c.fill(st.get());
    std::string got = InfoBlock(*st, c.job, c.notate2);
    EXPECT_EQ(got, c.want);
    ExpectNoCarriageReturn(got);
  }
}

// ---- Status and error-count texts --------------------------------------------------------

TEST(ProgressStatus, FinalTexts) {
  // A final status names the error counts if either is non-zero, or if the job is a listing. The
  // separate error-count text shows both numbers in all cases, zeros included.
  struct Case {
    const char* name;
    JobSpec job;
    int64_t errFiles, errDirs;
    const char* status;
    const char* errorCount;
  } cases[] = {
      {"copy without errors", JobFor(JOB_COPY), 0, 0, "Finished.\n  (2024/03/05 07:08:09)",
       "(ErrFiles : 0 / ErrDirs : 0)"},
      {"copy with failed files", JobFor(JOB_COPY), 1234, 0,
       "Finished. (ErrorFiles : 1,234  ErrorDirs : 0)\n  (2024/03/05 07:08:09)",
       "(ErrFiles : 1,234 / ErrDirs : 0)"},
      {"delete with a failed directory", JobFor(JOB_DELETE), 0, 1,
       "Finished. (ErrorFiles : 0  ErrorDirs : 1)\n  (2024/03/05 07:08:09)",
       "(ErrFiles : 0 / ErrDirs : 1)"},
      {"listing always shows its counts", JobFor(JOB_VERIFY, JF_LISTING_ONLY, VF_VERIFY), 0, 0,
       "Finished. (ErrorFiles : 0  ErrorDirs : 0)\n  (2024/03/05 07:08:09)",
       "(ErrFiles : 0 / ErrDirs : 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewStats();
    st->counters.errFiles = c.errFiles;
    st->counters.errDirs = c.errDirs;
    EXPECT_EQ(StatusText(*st, c.job, true, EndTime()), c.status);
    EXPECT_EQ(ErrorCountText(st->counters), c.errorCount);
  }
}

TEST(ProgressStatus, PeriodicShowsTheCurrentPathPrintably) {
  auto st = NewStats();
  // A name with a control character and a byte that is not UTF-8 (kept escaped in wide text).
  const wchar_t path[] = {L'/', L's', L'r', L'c', L'/', L'a', 0x1B, L'b', 0xDCFF, L'\x00e9', 0};
  // wcscpy stops at the first zero, so the 0 that ends the array above is required. In the
  // expected text the escape character and the undecodable byte become visible \x escapes, while
  // the valid accented letter is written as its two UTF-8 bytes.
  std::wcscpy(st->curPath, path);
  EXPECT_EQ(StatusText(*st, JobFor(JOB_COPY), false, EndTime()), "/src/a\\x1bb\\xff\xc3\xa9");
  // While the estimate pass runs there is no current entry to show.
  st->isPreSearch = 1;
  EXPECT_EQ(StatusText(*st, JobFor(JOB_COPY), false, EndTime()), "");
}

TEST(ProgressStatus, UnterminatedPathIsCutAtItsBuffer) {
  auto st = NewStats();
  // Leaves no terminator in the buffer, so the reader has to stop at the buffer's length by
  // itself. An x encodes to one byte, which makes the size in bytes equal to the number of
  // characters.
  for (wchar_t& ch : st->curPath) ch = L'x';
  EXPECT_EQ(StatusText(*st, JobFor(JOB_COPY), false, EndTime()).size(),
            static_cast<size_t>(kCurPathLen));
}

// ---- Remaining-time estimate -------------------------------------------------------------

// A job whose fraction done comes from bytes alone (two entries in the estimate), so that each
// case can name the fraction it wants.
void FillByBytes(TransferStats* st, double fraction, uint32_t execMs) {
  // The finished entry count stays zero, which would pull the estimate down if entries were
  // weighed in; with an estimate of two they are not. The cast below cuts the product, so 10.0 /
  // 12 becomes 833,333,333 bytes, close enough for the whole seconds compared later.
  st->preCounters.writeFiles = 2;
  st->preCounters.writeTrans = 1000000000;
  st->counters.writeTrans = static_cast<int64_t>(1000000000 * fraction);
  st->execTickCount = execMs;
  st->tickCount = execMs;
}

TEST(ProgressEstimate, FewEntriesFollowTheBytesAlone) {
  auto st = NewStats();
  st->preCounters.writeFiles = 2;
  st->preCounters.writeTrans = 1000;
  st->counters.writeFiles = 1;  // half the entries, but only a quarter of the bytes
  st->counters.writeTrans = 250;
  st->execTickCount = 4000;
  EstimateState state;
  EstimateResult r = EstimateRemaining(*st, JobFor(JOB_COPY, JF_ESTIMATE), &state);
  // 4 s spent on a quarter of the bytes make 16 s in all, of which 12 remain. Counting entries
  // would have pulled the fraction towards one half.
  EXPECT_NEAR(r.fraction, 0.25, 1e-5);
  EXPECT_EQ(state.estimatedTotalSecs, 16);
  EXPECT_EQ(r.remainSecs, 12);
  EXPECT_EQ(state.estimateCalls, 1);
}

TEST(ProgressEstimate, WeightOfTheEntryCount) {
  // The fraction is (w * entries done + bytes done) / (w + 1), both as shares of the estimate,
  // with w = 65,536 / average bytes per entry held between 0.001 and 2. 1,000-byte files would
  // give w = 65, cut to 2, so (2 * 0.5 + 0.1) / 3 = 0.367. 1 GiB files would give 0.00006, raised
  // to 0.001.
  struct Case {
    const char* name;
    int64_t preEntries, preBytes, doneEntries, doneBytes;
    double wantFraction;
  } cases[] = {
      // Small entries: the count weighs twice as much as the bytes.
      {"small files", 1000, 1000000, 500, 100000, (2 * 0.5 + 0.1) / 3},
      // 1 MiB per entry: weight 65,536 / 1,048,576 = 1/16.
      {"large files", 100, 100 * kMiB, 50, 10 * kMiB, (0.5 / 16 + 0.1) / (1 + 1.0 / 16)},
      // Huge entries: the weight stops at 0.001.
      {"huge files", 10, 10 * 1024 * kMiB, 5, 1024 * kMiB, (0.001 * 0.5 + 0.1) / 1.001},
      // 64 KiB per entry: count and bytes weigh the same.
      {"64 KiB files", 100, 6554255, 50, 655425, (0.5 + 0.1) / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewStats();
    st->preCounters.writeFiles = c.preEntries;
    st->preCounters.writeTrans = c.preBytes;
    st->counters.writeFiles = c.doneEntries;
    st->counters.writeTrans = c.doneBytes;
    st->execTickCount = 1000;
    EstimateState state;
    // The job lacks JF_ESTIMATE and the estimator answers all the same. Whether to estimate at all
    // is settled in BuildProgressTexts, as the call counts in the update test show.
    EXPECT_NEAR(EstimateRemaining(*st, JobFor(JOB_COPY), &state).fraction, c.wantFraction, 1e-4);
  }
}

TEST(ProgressEstimate, WhatCountsAsDone) {
  // Except for the last case no entries are set, so the bytes alone decide. Each case fills the
  // estimate and the work done, and names which counters take part under which flag or drive
  // setting.
  struct Case {
    const char* name;
    uint32_t verifyFlags;
    uint32_t sameDrive;
    std::function<void(TransferCounters* pre, TransferCounters* done)> fill;
    double wantFraction;
  } cases[] = {
      {"perfect verification counts verified bytes half", VF_VERIFY_BOTH, 0,
       [](TransferCounters* pre, TransferCounters* done) {
         // Both sides are read back, so the done counter grows by two bytes for each byte
         // estimated. 1,000,000,000 of them are therefore half the work, and without the halving
         // the job would look finished midway.
         pre->verifyTrans = 1000000000;
         done->verifyTrans = 1000000000;
       },
       0.5},
      {"plain verification counts them whole", VF_VERIFY, 0,
       [](TransferCounters* pre, TransferCounters* done) {
         pre->verifyTrans = 1000000000;
         done->verifyTrans = 1000000000;
       },
       1.0},
      {"failed bytes are done", 0, 0,
       [](TransferCounters* pre, TransferCounters* done) {
         // 250,000,000 bytes written plus 250,000,000 failed make half of the estimate. If failed
         // bytes were left out, a job with errors could not reach its end in the estimate.
         pre->writeTrans = 1000000000;
         done->writeTrans = 250000000;
         done->errTrans = 250000000;
       },
       0.5},
      {"reading counts on the same disk", 0, 1,
       [](TransferCounters* pre, TransferCounters* done) {
         // With isSameDrive set, reads and writes add up: 1,000,000,000 done of 2,000,000,000. The
         // next case has the same numbers without the flag and expects zero, because there the
         // written bytes alone count.
         pre->readTrans = 1000000000;
         pre->writeTrans = 1000000000;
         done->readTrans = 1000000000;
       },
       0.5},
      {"reading does not count across disks", 0, 0,
       [](TransferCounters* pre, TransferCounters* done) {
         pre->readTrans = 1000000000;
         pre->writeTrans = 1000000000;
         done->readTrans = 1000000000;
       },
       0.0},
      {"more done than estimated is all done", 0, 0,
       [](TransferCounters* pre, TransferCounters* done) {
         // The source can grow after the estimate pass; the fraction is capped at 1 instead of
         // reaching a million.
         pre->writeTrans = 1000;
         done->writeTrans = 1000000000;
       },
       1.0},
      {"2,000 skipped entries weigh as one", 0, 0,
       [](TransferCounters* pre, TransferCounters* done) {
         // The division by 2,000 is a whole-number one, so 3,999 skipped files add 1 to the 9
         // written, giving 10 entries. One of them is done and no bytes are. Entries of about 900
         // bytes have the full weight of 2, so the result is 2 * 0.1 / 3, about 0.067.
         pre->skipFiles = 3999;  // 1 entry
         pre->writeFiles = 9;
         pre->writeTrans = 9000;
         done->skipFiles = 2000;  // 1 entry
         done->writeTrans = 0;
       },
       2 * (1 / 10.01) / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewStats();
    st->isSameDrive = c.sameDrive;
    st->execTickCount = 1000;
    c.fill(&st->preCounters, &st->counters);
    EstimateState state;
    EXPECT_NEAR(
        EstimateRemaining(*st, JobFor(JOB_COPY, JF_ESTIMATE, c.verifyFlags), &state).fraction,
        c.wantFraction, 1e-4);
  }
}

TEST(ProgressEstimate, SmoothingFromTheFifthCall) {
  // The previous estimate was 20 s for the whole job, 10 s have passed; the new raw estimate
  // moves part of the way depending on how much time is left.
  struct Case {
    double fraction;  // raw estimate = 10 / fraction
    int32_t want;
  } cases[] = {
      {0.1, 20 + 80 / 8},   // 100 s: 90 s left, an eighth of the way
      {0.4, 20 + 5 / 4},    // 25 s: 15 s left, a quarter
      {0.625, 20 - 4 / 2},  // 16 s: 6 s left, half
      {10.0 / 12, 12},      // 12 s: 2 s left, all the way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fraction);
    auto st = NewStats();
    FillByBytes(st.get(), c.fraction, 10000);
    EstimateState state;
    // Four calls are already on record, so the one below is the fifth, the first that is smoothed
    // against prevTotalSecs.
    state.estimateCalls = 4;
    state.estimatedTotalSecs = 20;
    state.prevTotalSecs = 20;
    EstimateResult r = EstimateRemaining(*st, JobFor(JOB_COPY, JF_ESTIMATE), &state);
    // The wanted values use whole-number division like the estimator: for 0.4 the step is 5 / 4 =
    // 1, so the total moves from 20 to 21. The smoothed total is also stored as the base for the
    // next call, and 10 s are taken off it for the remaining time.
    EXPECT_EQ(state.estimatedTotalSecs, c.want);
    EXPECT_EQ(state.prevTotalSecs, c.want);
    EXPECT_EQ(r.remainSecs, c.want - 10);
  }
}

TEST(ProgressEstimate, FirstFourCallsAreRawAndSeedTheSmoothing) {
  auto st = NewStats();
  EstimateState state;
  state.prevTotalSecs = 5000;  // left over from an earlier job
  // The reset leaves prevTotalSecs alone. The stale 5,000 does no harm because the first four
  // calls do not read it and replace it with their own raw total, as the checks after the loop
  // show.
  state.ResetForJob();
  EXPECT_EQ(state.prevTotalSecs, 5000);
  for (int call = 1; call <= 4; call++) {
    FillByBytes(st.get(), 0.5, 10000);
    EstimateRemaining(*st, JobFor(JOB_COPY, JF_ESTIMATE), &state);
    EXPECT_EQ(state.estimatedTotalSecs, 20) << call;
  }
  EXPECT_EQ(state.prevTotalSecs, 20);
  // The work done drops sharply, raising the raw total to 100 s. With 90 s left, an eighth of the
  // difference is taken: 20 + 80 / 8 = 30. Had the 5,000 survived as the base, the result would be
  // in the thousands.
  FillByBytes(st.get(), 0.1, 10000);
  EstimateResult r = EstimateRemaining(*st, JobFor(JOB_COPY, JF_ESTIMATE), &state);
  EXPECT_EQ(state.estimateCalls, 5);
  EXPECT_EQ(state.estimatedTotalSecs, 30);
  EXPECT_EQ(r.remainSecs, 20);
}

TEST(ProgressEstimate, RemainingTimeIsNeverNegative) {
  auto st = NewStats();
  FillByBytes(st.get(), 0.2, 10000);  // 50 s in all
  EstimateState state;
  // The raw total of 50 s leaves 40 s, so an eighth of the way is taken from 2: 2 + 48 / 8 = 8.
  // That is less than the 10 s already spent, and the difference of -2 is reported as zero.
  state.estimateCalls = 4;
  state.prevTotalSecs = 2;  // far below the 10 s already spent
  EstimateResult r = EstimateRemaining(*st, JobFor(JOB_COPY, JF_ESTIMATE), &state);
  EXPECT_EQ(state.estimatedTotalSecs, 2 + 48 / 8);
  EXPECT_EQ(r.remainSecs, 0);
}

TEST(ProgressEstimate, DeleteCountsEntriesOnly) {
  // Done over estimated entries is the whole formula for a delete. 5 s at 25 of 100 make 20 s, and
  // with nothing deleted a floor of 0.0001 gives 50,000 s. At 20 of 10 the total still uses the
  // uncapped 2 (2.5 s, stored as 2), while the returned fraction is held to 1.
  struct Case {
    const char* name;
    int64_t preEntries, doneEntries;
    int32_t wantTotal;
    int64_t wantRemain;
  } cases[] = {
      {"a quarter deleted", 100, 25, 20, 15},
      // Nothing deleted yet: the floor of the fraction keeps the duration finite.
      {"nothing deleted yet", 100, 0, 50000, 49995},
      {"more deleted than estimated", 10, 20, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewStats();
    st->preCounters.deleteFiles = c.preEntries;
    // Estimated bytes with none deleted so far: if they had any weight, the totals below would be
    // far higher.
    st->preCounters.deleteTrans = 1000000000;
    st->counters.deleteFiles = c.doneEntries;
    st->execTickCount = 5000;
    EstimateState state;
    state.estimateCalls = 10;  // no smoothing for deletes
    state.prevTotalSecs = 77;
    EstimateResult r = EstimateRemaining(*st, JobFor(JOB_DELETE, JF_ESTIMATE), &state);
    EXPECT_EQ(state.estimatedTotalSecs, c.wantTotal);
    // A delete neither reads nor updates the smoothing base, so the 77 has to survive.
    EXPECT_EQ(state.prevTotalSecs, 77);
    EXPECT_EQ(r.remainSecs, c.wantRemain);
    EXPECT_LE(r.fraction, 1.0);
  }
}

TEST(ProgressEstimate, NoTimeElapsedDividesByOneMillisecond) {
  auto st = NewStats();
  // 1 ms for half the work is 2 ms in all, which is 0 in whole seconds. The fraction itself does
  // not depend on the clock.
  FillByBytes(st.get(), 0.5, 0);
  EstimateState state;
  EstimateResult r = EstimateRemaining(*st, JobFor(JOB_COPY, JF_ESTIMATE), &state);
  EXPECT_NEAR(r.fraction, 0.5, 1e-6);
  EXPECT_EQ(state.estimatedTotalSecs, 0);
  EXPECT_EQ(r.remainSecs, 0);
}

// ---- One whole progress update -----------------------------------------------------------

TEST(ProgressUpdate, WholeUpdates) {
  // Percent is -1 when no estimate was made, which differs from 0, an estimate with nothing done.
  // The info text may gain a "--Remain" line in front and, for a finished listing, a "Done" line
  // at the end.
  struct Case {
    const char* name;
    JobSpec job;
    bool final;
    std::function<void(TransferStats*)> fill;
    const char* info;
    const char* status;
    int32_t percent;
  } cases[] = {
      {"copy, periodic", JobFor(JOB_COPY), false,
       [](TransferStats* st) {
         FillCopy(st);
         std::wcscpy(st->curPath, L"/src/dir/file.bin");
       },
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s",
       "/src/dir/file.bin", -1},
      {"copy with estimate, periodic", JobFor(JOB_COPY, JF_ESTIMATE), false,
       [](TransferStats* st) {
         FillCopy(st);
         // The estimate holds 2,468 + 112 entries and 200 MiB; 1,234 + 56 entries and 100 MiB are
         // done. 10 s at one half leave 10 s. The fraction lands a hair under 0.5 and the
         // percentage is cut, not rounded, hence 49.
         st->preCounters.writeFiles = 2468;
         st->preCounters.writeDirs = 112;
         st->preCounters.writeTrans = 200 * kMiB;
         st->counters.writeFiles = 1234;
         st->counters.writeTrans = 100 * kMiB;
       },
       "--Remain 00:10 (49%)--\n"
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s",
       "", 49},
      {"copy with estimate over an hour left", JobFor(JOB_COPY, JF_ESTIMATE), false,
       [](TransferStats* st) {
         // 100,000,000 bytes are 95.4 MiB, shown as 95. In 400 s that is 0.25 MB/s, and the tenth
         // done reads 9% for the same reason as the 49% above.
         FillByBytes(st, 0.1, 400000);  // 4,000 s in all, 3,600 s left
       },
       "--Remain 01:00:00 (9%)--\n"
       "TotalRead  = 0.0 MiB\nTotalWrite = 95 MiB\nTotalFiles = 0 (0)\n"
       "TotalTime  = 06:40\nTransRate  = 0.25 MB/s\nFileRate   = 0.00 files/s",
       "", 9},
      {"copy with estimate, final: no remaining time", JobFor(JOB_COPY, JF_ESTIMATE), true,
       [](TransferStats* st) {
         // All of the estimate is done (1,234 files and 56 directories of 1,290, and all bytes),
         // yet the figure is 99: a finished job must not be recognised by 100 percent. The final
         // flag drops the remaining-time line, although the estimator still runs.
         FillCopy(st);
         st->preCounters.writeFiles = 1290;
         st->preCounters.writeTrans = 100 * kMiB;
         st->counters.writeFiles = 1234;
       },
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s",
       "Finished.\n  (2024/03/05 07:08:09)", 99},
      {"estimate with nothing done shows no remaining time", JobFor(JOB_COPY, JF_ESTIMATE), false,
       [](TransferStats* st) {
         // Time has passed but nothing is done, so a remaining time would be meaningless and its
         // line is left out. The percentage is still set, to 0, and the call is counted in the
         // state.
         st->preCounters.writeFiles = 10;
         st->preCounters.writeTrans = 1000;
         st->execTickCount = 500;
       },
       "TotalRead  = 0.0 MiB\nTotalWrite = 0.0 MiB\nTotalFiles = 0 (0)\n"
       "TotalTime  = 0.0 sec\nTransRate  = 0.00 MB/s\nFileRate   = 0.00 files/s",
       "", 0},
      {"estimate pass running", JobFor(JOB_COPY, JF_ESTIMATE), false,
       [](TransferStats* st) {
         st->isPreSearch = 1;
         st->tickCount = 1000;
         st->preCounters.readFiles = 10;
         std::wcscpy(st->curPath, L"/src/x");
       },
       "---- Estimating ... ----\nPreTrans = 0.0 MiB\nPreFiles = 10 (0)\n"
       "PreTime  = 1.0 sec\nPreRate  = 10.0 files/s",
       "", -1},
      {"verify, final", JobFor(JOB_VERIFY, JF_LISTING_ONLY, VF_VERIFY | VF_SHA1), true,
       [](TransferStats* st) {
         // The verify text does not end in a line feed, so the "Done" line follows directly. In
         // the next case the listing text does end in one, and the same appended line stands after
         // a blank line.
         st->counters.verifyTrans = 5242880;
         st->counters.verifyFiles = 3;
       },
       "VerifyRead = 5.0 MiB\nVerifyFiles= 3\n---- Listing (verify) Done ----",
       "Finished. (ErrorFiles : 0  ErrorDirs : 0)\n  (2024/03/05 07:08:09)", -1},
      {"verify-information check, final",
       JobFor(JOB_VERIFY_INFO_CHECK, JF_LISTING_ONLY, VF_INFO_CHECK), true, FillCopy,
       "TotalSize  = 100 MiB\nTotalFiles = 1,234 (56)\nTotalTime  = 12.0 sec\n"
       "\n---- Listing Done ----",
       "Finished. (ErrorFiles : 0  ErrorDirs : 0)\n  (2024/03/05 07:08:09)", -1},
      {"verify-information read, periodic",
       JobFor(JOB_VERIFY_INFO_READ, JF_LISTING_ONLY, VF_INFO_READ), false, FillCopy,
       "TotalSize  = 100 MiB\nTotalFiles = 1,234 (56)\nTotalTime  = 12.0 sec\n", "", -1},
      {"test write, final with errors", JobFor(JOB_TEST_WRITE), true,
       [](TransferStats* st) {
         FillCopy(st);
         st->counters.errFiles = 2;
       },
       "TotalRead  = 100 MiB\nTotalWrite = 100 MiB\nTotalFiles = 1,234 (56)\n"
       "TotalTime  = 12.0 sec\nTransRate  = 10.5 MB/s\nFileRate   = 123.4 files/s",
       "Finished. (ErrorFiles : 2  ErrorDirs : 0)\n  (2024/03/05 07:08:09)", -1},
      {"delete, final", JobFor(JOB_DELETE), true, FillDelete,
       "TotalDel   = 12,288 MiB\nDelFiles   = 5,000 (20)\nTotalTime  = 2.0 sec\n"
       "FileRate   = 2,500 files/s",
       "Finished.\n  (2024/03/05 07:08:09)", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewStats();
    c.fill(st.get());
    EstimateState state;
    ProgressTexts t = BuildProgressTexts(*st, c.job, 0, c.final, EndTime(), &state);
    EXPECT_EQ(t.info, c.info);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.errorCount, ErrorCountText(st->counters));
    EXPECT_EQ(t.percentDone, c.percent);
    // remainKnown and the "--Remain" line have to agree, because the live status line trusts the
    // flag instead of reading the text.
    EXPECT_EQ(t.remainKnown, std::string(c.info).rfind("--Remain", 0) == 0);
    // The estimator runs once per update, and only after the estimate pass.
    EXPECT_EQ(state.estimateCalls, (c.job.flags & JF_ESTIMATE) && !st->isPreSearch ? 1 : 0);
    ExpectNoCarriageReturn(t.info);
    ExpectNoCarriageReturn(t.status);
  }
}

// ---- Live status line --------------------------------------------------------------------

TEST(ProgressLiveStatus, EveryMode) {
  // The three estimate fields are put in by hand, so this tests the formatting alone. A remaining
  // time is shown whenever remainKnown is set, even at 0 percent; without it the percentage is not
  // shown either.
  struct Case {
    const char* name;
    JobSpec job;
    int notate2;
    std::function<void(TransferStats*)> fill;
    bool remainKnown;
    int64_t remainSecs;
    int32_t percent;
    const wchar_t* want;
  } cases[] = {
      {"copy without estimate", JobFor(JOB_COPY), 0, FillCopy, false, 0, -1,
       L"1,234 files  100 MiB  10.5 MB/s"},
      {"copy in MiB/s", JobFor(JOB_SYNC), 1, FillCopy, false, 0, -1,
       L"1,234 files  100 MiB  10.0 MiB/s"},
      {"copy with estimate", JobFor(JOB_MOVE, JF_ESTIMATE), 0, FillCopy, true, 3723, 45,
       L"1,234 files  100 MiB  10.5 MB/s  Remain 01:02:03 (45%)"},
      {"estimate known at 0%", JobFor(JOB_COPY, JF_ESTIMATE), 0, FillCopy, true, 59, 0,
       L"1,234 files  100 MiB  10.5 MB/s  Remain 00:59 (0%)"},
      {"estimate pass", JobFor(JOB_COPY, JF_ESTIMATE), 0,
       [](TransferStats* st) {
         // The estimate pass has its own wording, with counts from preCounters and no rate. A copy
         // shows what was read.
         st->isPreSearch = 1;
         st->preCounters.readFiles = 12345;
         st->preCounters.readTrans = 3 * kMiB;
       },
       false, 0, -1, L"Estimating ... 12,345 files  3.0 MiB"},
      {"delete", JobFor(JOB_DELETE), 0, FillDelete, false, 0, -1,
       L"5,000 files  12,288 MiB  2,500 files/s"},
      {"delete, estimate pass", JobFor(JOB_DELETE), 0,
       [](TransferStats* st) {
         // A delete shows the 40 files to be deleted; the 9 that were read must not appear.
         st->isPreSearch = 1;
         st->preCounters.readFiles = 9;
         st->preCounters.deleteFiles = 40;
       },
       false, 0, -1, L"Estimating ... 40 files  0.0 MiB"},
      {"verify", JobFor(JOB_VERIFY, JF_LISTING_ONLY, VF_VERIFY), 0,
       [](TransferStats* st) {
         // A verify job takes count, size and rate from the verify counters: 209,715,200 bytes in
         // 10 s are 21.0 MB/s.
         st->counters.verifyFiles = 20;
         st->counters.verifyTrans = 200 * kMiB;
         st->execTickCount = 10000;
       },
       false, 0, -1, L"20 files  200 MiB  21.0 MB/s"},
      {"verify-information check", JobFor(JOB_VERIFY_INFO_CHECK, JF_LISTING_ONLY), 0, FillCopy,
       false, 0, -1, L"1,234 files  100 MiB  123.4 files/s"},
      {"test write reading back", JobFor(JOB_TEST_WRITE), 0,
       [](TransferStats* st) {
         // Size and rate have different sources here: 100 MiB is what was written, 5.24 MB/s the
         // speed of reading back.
         FillCopy(st);
         st->counters.readTrans = 50 * kMiB;
       },
       false, 0, -1, L"1,234 files  100 MiB  5.24 MB/s"},
      {"just started", JobFor(JOB_COPY), 0, [](TransferStats*) {}, false, 0, -1,
       L"0 files  0.0 MiB  0.00 MB/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = NewStats();
    c.fill(st.get());
    ProgressTexts p;
    p.remainKnown = c.remainKnown;
    p.remainSecs = c.remainSecs;
    p.percentDone = c.percent;
    std::wstring got = LiveStatusText(*st, c.job, c.notate2, p);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find_first_of(L"\r\n"), std::wstring::npos);
  }
}

TEST(ProgressLiveStatus, FollowsTheUpdateWithoutASecondEstimate) {
  auto st = NewStats();
  FillByBytes(st.get(), 0.5, 10000);
  JobSpec job = JobFor(JOB_COPY, JF_ESTIMATE);
  EstimateState state;
  // The result is handed on to the live line below. Estimating again there would count a second
  // call for the same update and use up the unsmoothed first four calls too early.
  ProgressTexts t = BuildProgressTexts(*st, job, 0, false, EndTime(), &state);
  // 500,000,000 bytes are 476.8 MiB, rounded down, and make 50.0 MB/s over 10 s. Half of the work
  // in 10 s leaves another 10, with the percentage cut to 49 as in the update.
  EXPECT_EQ(LiveStatusText(*st, job, 0, t), L"0 files  476 MiB  50.0 MB/s  Remain 00:10 (49%)");
  EXPECT_EQ(state.estimateCalls, 1);
}

}  // namespace
