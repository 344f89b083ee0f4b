// Debug lines: the prefix, the limits, the destinations and lines from many threads at once.
#include "platform/debug_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/utf.h"
#include "platform/console.h"
#include "platform/process_info.h"
#include "tests/support/pty_util.h"

namespace {

// Captures debug lines in memory and compares them with the expected text. The DebugLog fixture
// empties the shared vector and installs Collect as the sink, the print calls hand it finished
// lines, and Body strips the varying prefix before a comparison. TearDown sets the sink back to
// null, which the plain tests that expect debugging to be off depend on. Output to standard error
// is examined through RunWithStreams instead, with its own streams.
std::mutex linesLock;
std::vector<std::string> lines;

// The lock is needed because printing threads can call this at the same time. Tests read the
// vector without it, so they must join their threads first.
void Collect(const char* line, size_t len) {
  std::lock_guard<std::mutex> hold(linesLock);
  lines.emplace_back(line, len);
}

class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    SetDebugSink(Collect);
  }
  void TearDown() override { SetDebugSink(nullptr); }
  // The text after the prefix, checked to be one.
  static std::string Body(const std::string& line) {
    unsigned secs, hundredths, tid;
    int used = 0;
    // %n is not counted in the result, so 3 means that both numbers and the thread id were read.
    // %x skips leading blanks, which lets a padded id such as "[   1]" pass.
    EXPECT_EQ(sscanf(line.c_str(), "%4u.%2u: [%x]: %n", &secs, &hundredths, &tid, &used), 3)
        << line;
    // Checks fixed columns: in "0075.43: [1a2c]: " the point is at index 4 and ": [" starts at 7.
    // Seconds of five digits would shift them and fail.
    EXPECT_EQ(line.substr(4, 1) + line.substr(7, 3), ".: [") << line;
    return line.substr(static_cast<size_t>(used));
  }
};

TEST(DebugPrefix, SecondsHundredthsAndThreadId) {
  char buf[64];
  struct Case {
    uint64_t ms;
    uint32_t tid;
    const char* want;
  } cases[] = {
      {75430, 0x1a2c, "0075.43: [1a2c]: "},
      {5, 0x1, "0000.00: [   1]: "},
      {999, 0x12345, "0000.99: [12345]: "},
      {12345678, 0xabc, "12345.67: [ abc]: "},
  };
  // Hundredths are cut, not rounded: 999 ms gives 0000.99 and 5 ms gives 0000.00. The widths are
  // minimums, so 12345678 ms prints as 12345.67 and a five-digit id is kept whole.
  for (const Case& c : cases) {
    int n = FormatDebugPrefix(buf, sizeof buf, c.ms, c.tid);
    EXPECT_EQ(std::string(buf), c.want);
    EXPECT_EQ(n, static_cast<int>(strlen(c.want)));
  }
}

TEST(DebugOff, IsTheDefault) {
  EXPECT_FALSE(DebugEnabled());
  DebugPrint("nobody hears this %d\n", 1);  // must simply return
}

TEST_F(DebugLog, LinesCarryThePrefixAndTheCallersThreadId) {
  ASSERT_TRUE(DebugEnabled());
  DebugPrint("narrow %d\n", 7);
  DebugPrintW(L"wide %s %d\n", L"t\u00e9xt", 8);
  DebugPrintU8("utf8 %s\n", "t\xc3\xa9xt");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Body(lines[0]), "narrow 7\n");
  EXPECT_EQ(Body(lines[1]), "wide t\xc3\xa9xt 8\n");
  EXPECT_EQ(Body(lines[2]), "utf8 t\xc3\xa9xt\n");
  char want[32];
  snprintf(want, sizeof want, "[%4x]", plat::CurrentThreadId());
  // Index 9 is the opening bracket when the seconds have four digits.
  EXPECT_EQ(lines[0].substr(9, strlen(want)), want);
}

TEST_F(DebugLog, NamesThatAreNotUtf8StayPrintable) {
  std::wstring name = L"n";
  // A lone surrogate carries the undecodable byte 0xFF in its low eight bits, so the wide and the
  // narrow call must print the same four characters.
  name += wchar_t(0xDCFF);
  DebugPrintW(L"del %s\n", name.c_str());
  DebugPrint("raw %s\n", "n\xff");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Body(lines[0]), "del n\\xff\n");
  EXPECT_EQ(Body(lines[1]), "raw n\\xff\n");
}

TEST_F(DebugLog, LongMessagesAreCutNeverOverrun) {
  std::string big(20000, 'x');
  std::wstring wbig(20000, L'\u00e9');
  std::string u8big;
  for (int i = 0; i < 10000; i++) u8big += "\xe2\x82\xac";  // three bytes each
  DebugPrint("%s", big.c_str());
  DebugPrintW(L"%s", wbig.c_str());
  DebugPrintU8("%s", u8big.c_str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 8191u);  // 8,192 bytes with the terminator
  std::wstring w = utf::Decode(lines[1]);
  // The wide limit counts characters, prefix included: a 17-character prefix leaves room for 4,078
  // of the 20,000.
  EXPECT_EQ(w.size(), 4095u);
  EXPECT_EQ(w.back(), L'\u00e9');
  std::wstring u = utf::Decode(lines[2]);
  EXPECT_LE(u.size(), 4095u);
  EXPECT_EQ(u.back(), L'\u20ac');  // cut between characters, never inside one
  EXPECT_EQ(DisplayUtf8(std::string_view(lines[2])), lines[2]);  // valid UTF-8
}

TEST_F(DebugLog, LinesFromManyThreadsNeverMix) {
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) DebugPrint("thread %d line %d end\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::set<std::string> bodies;
  for (const auto& l : lines) bodies.insert(Body(l));
  // Thread and line number make all 4 x 300 = 1,200 bodies distinct, so a line delivered twice in
  // place of another would shrink the set.
  EXPECT_EQ(bodies.size(), lines.size());
  EXPECT_TRUE(bodies.count("thread 3 line 299 end\n"));
}

TEST(DebugEcho, ReachesStandardErrorOnlyWhenTheConsoleAsksForIt) {
  for (bool noEcho : {false, true}) {
    ptyutil::ChildResult r;
    ASSERT_TRUE(ptyutil::RunWithStreams(
        ptyutil::Sink::Pipe, ptyutil::Sink::Pipe,
        [noEcho] {
          ConsoleInit(1, noEcho);
          DebugPrint("echo %d\n", 1);
          ConsoleTerm();
          DebugPrint("after term\n");
          return 0;
        },
        &r));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    if (noEcho) {
      EXPECT_EQ(r.err, "");
    } else {
      // Compares just the last seven characters, the length of "echo 1\n", because the prefix
      // before them varies.
      EXPECT_EQ(r.err.substr(r.err.size() - 7), "echo 1\n") << r.err;
      EXPECT_EQ(r.err.find("after term"), std::string::npos);
    }
  }
}

TEST(DebugSinkStderr, WritesWholeLines) {
  ptyutil::ChildResult r;
  ASSERT_TRUE(ptyutil::RunWithStreams(
      ptyutil::Sink::Pipe, ptyutil::Sink::File,
      [] {
        SetDebugSink(DebugSinkStderr);
        DebugPrintW(L"to %s\n", L"stderr");
        return 0;
      },
      &r));
  EXPECT_EQ(r.err.substr(r.err.find("]: ") + 3), "to stderr\n");
}

}  // namespace
