#include "engine/job_reports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "engine/notify_queue.h"
#include "foundation/file_time.h"

namespace {

// The buffer counts bytes, so the used size is divided by the width of wchar_t; the length comes
// from that count and not from a terminator.
std::wstring Text(const VBuf& buf) {
  return std::wstring(reinterpret_cast<const wchar_t*>(buf.Buf()),
                      buf.UsedSize() / sizeof(wchar_t));
}

// A driver stand-in that answers every confirm request with a fixed decision and records what
// it was asked.
struct Driver {
  int answer = CONFIRM_STOP;
  std::vector<ConfirmRequest> asked;
  std::vector<std::wstring> messages;
  std::vector<std::wstring> paths;
  int listingDrains = 0;
  // Null until Start points them at the listing buffer and its lock; a ListingFull event before
  // that would dereference null.
  VBuf* drainFrom = nullptr;
  std::mutex* drainLock = nullptr;
  std::wstring drained;

  // Takes the listing lock itself, and std::mutex is not recursive, so a ListingFull event must
  // not be handled on a thread that already holds listCs.
  NotifyQueue queue{[this](const EngineEvent& event) {
    if (const auto* question = std::get_if<ErrorQuestion>(&event)) {
      ConfirmRequest* req = question->request;
      // Copying the request copies only its path pointer, whose text belongs to the caller, so the
      // path and message are also kept as strings that can be compared after the call has
      // returned.
      asked.push_back(*req);
      messages.push_back(req->message);
      paths.push_back(req->path ? req->path : L"");
      req->result = answer;
    } else if (std::holds_alternative<ListingFull>(event)) {
      std::lock_guard<std::mutex> lock(*drainLock);
      drained += Text(*drainFrom);
      // Reading and resetting happen under one lock, so no line can be added between them and then
      // be wiped unread.
      drainFrom->SetUsedSize(0);
      listingDrains++;
    }
  }};
};

class JobReportsTest : public ::testing::Test {
 protected:
  // Listing times are expected in UTC whatever the machine's zone. The reports object was built
  // while notify was still null, so it has to see this later assignment for the driver to be
  // asked.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    notify = &driver.queue;
  }
  void Start(bool listing) {
    state.isListing = listing;
    ASSERT_TRUE(reports.AllocBuffers());
    driver.drainFrom = &reports.listBuf;
    driver.drainLock = &reports.listCs;
  }

  // Declaration order matters: reports is given the state and the queue pointer, so it is built
  // after them and destroyed before them.
  JobState state;
  Driver driver;
  NotifyQueue* notify = nullptr;
  JobReports reports{state, notify};
};

TEST_F(JobReportsTest, ErrorLineFormats) {
  state.errorMode = EM_IGNORE_ERRORS;
  Start(false);
  // The byte E9 is not valid UTF-8 here and is carried as 0xDC00 + 0xE9 = 0xDCE9; the report must
  // turn it back into \xe9.
  const std::wstring nonUtf8Path = std::wstring(L"/dst/caf") + wchar_t(0xDCE9);
  struct Case {
    const wchar_t* message;
    const wchar_t* path;
    uint32_t flags;
    // Two error sources are set for each case. Only CEF_IOERR picks the second: with EACCES and
    // ENOSPC both set, the WriteFileWait line shows 28, not 13.
    plat::Error lastError;
    plat::Error ioError;
    std::wstring expected;
  } cases[] = {
      {L"CreateFile", L"/dst/a.txt", 0, EACCES, 0,
       L"CreateFile(Permission denied.13) : /dst/a.txt"},
      {L"RemoveDirectory", nullptr, 0, ENOTEMPTY, 0, L"RemoveDirectory(Directory not empty.39) : "},
      {L"Bad or Too long windcard string", L"[ab", CEF_NOSYSMSG, EACCES, 0,
       L"Bad or Too long windcard string : [ab"},
      {L"ReadFile", L"/src/f", CEF_MODIFIED | CEF_NOSYSMSG, 0, 0,
       L"ReadFile(file is modified) : /src/f"},
      {L"WriteFileWait", L"/dst/f", CEF_IOERR, EACCES, ENOSPC,
       L"WriteFileWait(No space left on device.28) : /dst/f"},
      // Names are shown escaped: a byte that is not UTF-8, control characters, a backslash.
      {L"CreateFile", nonUtf8Path.c_str(), 0, ENOENT, 0,
       L"CreateFile(No such file or directory.2) : /dst/caf\\xe9"},
      {L"OpenFile", L"/src/a\x1b]0;t\x07\n\r\\b\x85", 0, EIO, 0,
       L"OpenFile(Input/output error.5) : /src/a\\x1b]0;t\\x07\\x0a\\x0d\\x5cb\\xc2\\x85"},
  };
  std::wstring expected;
  for (const Case& c : cases) {
    JobReports::SetIoError(c.ioError);
    // Set last, directly before the call, so that nothing in between can replace the value
    // ConfirmErr reads.
    plat::SetLastError(c.lastError);
    EXPECT_EQ(reports.ConfirmErr(c.message, c.path, c.flags), CONFIRM_DECISION_GO_ON);
    expected += c.expected + L"\n";
  }
  EXPECT_EQ(Text(reports.errBuf), expected);
  EXPECT_TRUE(driver.asked.empty());
}

TEST_F(JobReportsTest, LongPathIsCutInTheRequestAndTheMessageKeptWhole) {
  Start(false);
  std::wstring path = L"/" + std::wstring(5000, L'p');
  std::wstring message(3000, L'm');
  plat::SetLastError(0);
  driver.answer = CONFIRM_CONTINUE;
  EXPECT_EQ(reports.ConfirmErr(message.c_str(), path.c_str(), 0), CONFIRM_DECISION_GO_ON);
  ASSERT_EQ(driver.asked.size(), 1u);
  // The path is 5,001 characters long and is cut to 2,079, in the request and in the error text
  // alike, while the 3,000-character message passes through uncut.
  EXPECT_EQ(driver.paths[0].size(), 2079u);
  EXPECT_EQ(Text(reports.errBuf), message + L" : " + path.substr(0, 2079) + L"\n");
}

TEST_F(JobReportsTest, Decisions) {
  Start(false);
  plat::SetLastError(EIO);

  // Ignore-all: asked once, later non-fatal errors pass without a question.
  driver.answer = CONFIRM_IGNORE_ALL;
  EXPECT_EQ(reports.ConfirmErr(L"A", L"/a", 0), CONFIRM_DECISION_GO_ON);
  EXPECT_EQ(reports.ConfirmErr(L"B", L"/b", 0), CONFIRM_DECISION_GO_ON);
  EXPECT_EQ(driver.asked.size(), 1u);
  EXPECT_EQ(driver.asked[0].allowContinue, 1);
  // The answer is remembered as a mode bit in the shared state, which is why the second error
  // raised no question.
  EXPECT_TRUE(state.errorMode & EM_IGNORE_ERRORS);

  // A fatal error is still put to the driver, without the choice to go on, and aborts.
  driver.answer = CONFIRM_CONTINUE;
  // The return value still says go on, although the job is now aborted; a caller that passes
  // CEF_STOP has to look at Aborted() and not at the decision alone.
  EXPECT_EQ(reports.ConfirmErr(L"Can't alloc memory(mainBuf)", nullptr, CEF_STOP | CEF_NOSYSMSG),
            CONFIRM_DECISION_GO_ON);
  ASSERT_EQ(driver.asked.size(), 2u);
  EXPECT_EQ(driver.asked[1].allowContinue, 0);
  EXPECT_EQ(driver.asked[1].errorCode, 0);
  EXPECT_TRUE(state.Aborted());

  // Once aborted, nothing more is written.
  size_t used = reports.errBuf.UsedSize();
  EXPECT_EQ(reports.ConfirmErr(L"C", L"/c", 0), CONFIRM_DECISION_STOP);
  EXPECT_EQ(reports.errBuf.UsedSize(), used);
}

TEST_F(JobReportsTest, NoConfirmStopsAtTheFirstErrorWithAnAutomaticAbortLine) {
  state.errorMode = EM_NO_CONFIRM;
  Start(false);
  plat::SetLastError(EACCES);
  EXPECT_EQ(reports.ConfirmErr(L"CreateFile", L"/dst/x", 0), CONFIRM_DECISION_STOP);
  EXPECT_TRUE(driver.asked.empty());
  EXPECT_TRUE(state.Aborted());
  EXPECT_EQ(state.counters.errorAborts, 1);
  EXPECT_EQ(Text(reports.errBuf),
            L"CreateFile(Permission denied.13) : /dst/x\n Aborted by User (automatic)\n");
}

TEST_F(JobReportsTest, DriverStopAbortsOnceAndEstimatePassWritesNothing) {
  Start(false);
  state.isPreSearch = 1;
  // The driver's default answer is stop, so going on here also shows that the estimate pass never
  // asked.
  EXPECT_EQ(reports.ConfirmErr(L"Quiet", L"/q", 0), CONFIRM_DECISION_GO_ON);
  EXPECT_EQ(reports.errBuf.UsedSize(), 0u);
  state.isPreSearch = 0;

  driver.answer = CONFIRM_STOP;
  plat::SetLastError(0);
  EXPECT_EQ(reports.ConfirmErr(L"E", L"/e", 0), CONFIRM_DECISION_STOP);
  EXPECT_EQ(Text(reports.errBuf), L"E : /e\n Aborted by User\n");
  EXPECT_EQ(state.counters.errorAborts, 1);
  EXPECT_EQ(state.isSuspended, 0);
}

TEST_F(JobReportsTest, FullErrorTextIsClosedByOneLineAndTheJobGoesOn) {
  state.errorMode = EM_IGNORE_ERRORS;
  Start(false);
  plat::SetLastError(0);
  std::wstring message(1000, L'x');
  // Five thousand lines of over 1,000 wide characters come to about 20 MB at four bytes each, more
  // than the error text holds.
  for (int i = 0; i < 5000; i++) reports.ConfirmErr(message.c_str(), nullptr, 0);
  std::wstring text = Text(reports.errBuf);
  const std::wstring closing = L" Too Many Errors...\n";
  ASSERT_GE(text.size(), closing.size());
  EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
  // The first and last match being at the same place proves the closing line was written once,
  // despite the many errors that followed it.
  EXPECT_EQ(text.find(L"Too Many"), text.rfind(L"Too Many"));
  EXPECT_LE(reports.errBuf.UsedSize(), reports.errBuf.MaxSize());
  EXPECT_FALSE(state.Aborted());
  // Still decided after the text is closed.
  state.errorMode = 0;
  driver.answer = CONFIRM_CONTINUE;
  EXPECT_EQ(reports.ConfirmErr(L"late", nullptr, 0), CONFIRM_DECISION_GO_ON);
  EXPECT_EQ(driver.asked.size(), 1u);
  EXPECT_EQ(Text(reports.errBuf), text);
}

// Converts a UTC date to 100-nanosecond units counted from 1601; 11,644,473,600 is the number of
// seconds from then to 1970. For 1970-01-01 00:00:00 the result is 116444736000000000.
int64_t FileTimeOf(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi,
  t.tm_sec = s;
  return (static_cast<int64_t>(timegm(&t)) + 11644473600LL) * 10000000LL;
}

// The kind flags decide which details are shown, even when more are passed in: a hard link drops
// its size and digest, a reparse entry its size, and a raw line everything but its text.
TEST_F(JobReportsTest, ListingLineFormats) {
  Start(true);
  state.dstDigestType = DT_XXH3;
  const int64_t t = FileTimeOf(2024, 1, 31, 23, 59, 59);
  const uint8_t digest[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  struct Case {
    const wchar_t* text;
    uint32_t kind;
    // A value of -1 leaves that field out; with both at -1 and no digest the angle brackets vanish
    // as well.
    int64_t time, size;
    const uint8_t* digest;
    const wchar_t* expected;
  } cases[] = {
      {L"/dst/sub/a.txt", LK_FILE, t, 1048576, nullptr,
       L"+ /dst/sub/a.txt   <20240131-235959 1,048,576>"},
      {L"/dst", LK_DIR, -1, -1, nullptr, L"+ /dst/"},
      {L"/dst/sub", LK_DIR, t, -1, nullptr, L"+ /dst/sub/   <20240131-235959>"},
      {L"/dst/old.txt", LK_DELETE | LK_FILE, t, 10, nullptr,
       L"- /dst/old.txt   <20240131-235959 10>"},
      {L"/dst/a.txt", LK_VERIFY_OK | LK_FILE, t, 10, digest,
       L" VerifyOK /dst/a.txt   <20240131-235959 10 xxh3=00112233445566778899aabbccddeeff>"},
      {L"/dst/a.txt", LK_FILE | LK_HASHADD, -1, 999, digest,
       L"+ /dst/a.txt   <999 XXH3=00112233445566778899aabbccddeeff>"},
      {L"/dst/h", LK_HARDLINK, t, 5, digest, L"+ /dst/h =>   <20240131-235959>"},
      {L"/dst/l", LK_REPARSE | LK_DIR, -1, 5, nullptr, L"+ /dst/l/ ->"},
      {L"/dst/s", LK_SKIP | LK_FILE, -1, 1234567, nullptr, L" Skip /dst/s   <1,234,567>"},
      {L"/dst/w", LK_WARN | LK_BLANK, -1, -1, nullptr, L"  /dst/w !!"},
      {L"as it stands", LK_RAW | LK_DIR, t, 3, digest, L"as it stands"},
      // A name is shown escaped, so that it neither acts on a terminal nor breaks the line.
      {L"/dst/x\x1b[2J\r\n\x9b\\", LK_FILE, -1, 1, nullptr,
       L"+ /dst/x\\x1b[2J\\x0d\\x0a\\xc2\\x9b\\x5c   <1>"},
  };
  std::wstring expected;
  for (const Case& c : cases) {
    reports.PutList(c.text, c.kind, c.time, c.size, c.digest);
    expected += std::wstring(c.expected) + L"\n";
  }
  EXPECT_EQ(Text(reports.listBuf), expected);
}

TEST_F(JobReportsTest, VerifyInfoLines) {
  Start(true);
  const char info[] = "xxh3=0011 2024-01-31";
  // The info text is passed by length, so the terminating zero is left out here; the later call
  // with length 4 prints just xxh3.
  reports.PutVerifyInfoLine(L"a.txt", info, sizeof info - 1, VIL_VERIFY_OK | VIL_INDENT2);
  reports.PutVerifyInfoLine(L"b.txt", nullptr, 0, VIL_NO_INFO | VIL_INDENT2);
  reports.PutVerifyInfoLine(L"/dst/sub", nullptr, 0, 0);
  reports.PutVerifyInfoLine(L"c", info, 4, VIL_READ_ERR | VIL_INDENT4);
  reports.PutVerifyInfoLine(L"d\x1b\n", nullptr, 0, VIL_INFO);
  EXPECT_EQ(Text(reports.listBuf),
            L"  VerifyOK: a.txt : xxh3=0011 2024-01-31\n"
            L"  NoInfo: b.txt:\n"
            L"/dst/sub:\n"
            L"    ReadErr: c : xxh3\n"
            L"Info: d\\x1b\\x0a:\n");
}

TEST_F(JobReportsTest, FullListingIsDrainedByTheDriverAndNothingIsLost) {
  Start(true);
  std::wstring expected;
  // Each line takes 113 to 117 characters, about 28 MB in total at four bytes each, enough to fill
  // the listing buffer and force at least one drain.
  for (int i = 0; i < 60000; i++) {
    std::wstring path = L"/dst/file" + std::to_wstring(i) + std::wstring(100, L'n');
    reports.PutList(path.c_str(), LK_FILE);
    expected += L"+ " + path + L"\n";
  }
  EXPECT_GT(driver.listingDrains, 0);
  // Drained text followed by what is still buffered must equal the input, which catches lost,
  // repeated and reordered lines at the drain points.
  EXPECT_EQ(driver.drained + Text(reports.listBuf), expected);
}

TEST_F(JobReportsTest, ErrorsGoIntoTheListingToo) {
  state.errorMode = EM_IGNORE_ERRORS;
  Start(true);
  plat::SetLastError(0);
  reports.ConfirmErr(L"Oops", L"/x", 0);
  EXPECT_EQ(Text(reports.listBuf), L"Oops : /x\n");
}

}  // namespace
