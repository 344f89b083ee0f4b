// Console output as it reaches a pipe, a file and a terminal: UTF-8 with LF line ends, names
// that are not UTF-8 shown escaped, the status line drawn in place only on a terminal.
#include "foundation/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/pty_util.h"

namespace {

using ptyutil::Sink;

TEST(DisplayUtf8, EscapesBytesThatAreNotUtf8) {
  struct Case {
    std::wstring in;
    bool controls;
    std::string want;
  } cases[] = {
      {L"plain", false, "plain"},
      {L"caf\u00e9 \U0001F600", false, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {std::wstring(L"n") + wchar_t(0xDCFF) + wchar_t(0xDC80) + L"x", false, "n\\xff\\x80x"},
      {L"a\tb\nc\x1b[2Jd\r", false, "a\tb\nc\x1b[2Jd\r"},
      // For names: what a terminal would act on is shown, not sent.
      {L"a\tb\nc\x1b[2Jd\r\x7f", true, "a\tb\nc\\x1b[2Jd\\x0d\\x7f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayUtf8(std::wstring_view(c.in), c.controls), c.want);
  }
  struct NarrowCase {
    std::string in, want;
  } narrow[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff\xc3(end", "bad\\xff\\xc3(end"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // an encoded surrogate is not UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},
  };
  for (const NarrowCase& c : narrow) EXPECT_EQ(DisplayUtf8(std::string_view(c.in)), c.want);
}

TEST(CrLfToLf, OnlyPairsChange) {
  EXPECT_EQ(CrLfToLf("a\r\nb\r\n"), "a\nb\n");
  EXPECT_EQ(CrLfToLf("a\rb\n\r"), "a\rb\n\r");
  EXPECT_EQ(CrLfToLf("\r\r\n"), "\r\n");
}

// What one run of the program prints, the same in every case.
int PrintSample() {
  ConsoleInit(2, true);
  ConsolePrint("a\nb\r\n");
  std::wstring name = L"f\u00e9";
  name += wchar_t(0xDCE9);  // a Latin-1 byte in a name
  ConsolePrintW(L"%s|%d|%hs\r\n", name.c_str(), 42, "narrow");
  ConsoleStatusLine(L"Waiting for other tarnwick...");
  ConsoleStatusLine(L"");
  ConsolePrintErr("msg %s\r\n", "one");
  ConsoleStatusLine(L"second");
  ConsoleStatusLine(L"third");
  return (IsOutputRedirected(false) ? 1 : 0) | (IsOutputRedirected(true) ? 2 : 0) |
         (IsSharedConsole() ? 4 : 0) | (IsStatusTerminal() ? 8 : 0);
}

TEST(Console, SameBytesOnEveryKindOfStream) {
  const std::string wantOut = "a\nb\nf\xc3\xa9\\xe9|42|narrow\n";
  const std::string terminalErr =
      "Waiting for other tarnwick...\033[1K\033[Gmsg one\nsecond\033[1K\033[Gthird";
  const std::string plainErr = "Waiting for other tarnwick...\nmsg one\nsecond\nthird\n";
  struct Case {
    Sink out, err;
    int flags;
  } cases[] = {
      {Sink::File, Sink::File, 1 | 2 | 4},
      {Sink::Pipe, Sink::Pipe, 2 | 4},
      {Sink::Terminal, Sink::Terminal, 4 | 8},
      {Sink::Pipe, Sink::Terminal, 2 | 4 | 8},
      {Sink::Terminal, Sink::File, 4},
  };
  for (const Case& c : cases) {
    ptyutil::ChildResult r;
    ASSERT_TRUE(ptyutil::RunWithStreams(c.out, c.err, PrintSample, &r));
    std::string what = std::string("stdout ") + ptyutil::SinkName(c.out) + ", stderr " +
                       ptyutil::SinkName(c.err);
    EXPECT_EQ(r.exitCode, c.flags) << what;
    EXPECT_EQ(r.out, wantOut) << what;
    // The erase sequence only ever reaches a terminal.
    EXPECT_EQ(r.err, c.err == Sink::Terminal ? terminalErr : plainErr) << what;
  }
}

TEST(Console, LargeOutputArrivesWholeThroughANonBlockingPipe) {
  ptyutil::ChildResult r;
  ASSERT_TRUE(ptyutil::RunWithStreams(Sink::Pipe, Sink::Pipe, [] {
    // Whoever opened the pipe may have left it non-blocking; the writer must not drop data.
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
    std::string big(1 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
    int n = ConsolePrint("%s", big.c_str());
    return n == static_cast<int>(big.size()) ? 0 : 1;
  }, &r));
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(r.out.size(), 1u << 20);
  EXPECT_EQ(r.out[100], '\n');
  EXPECT_EQ(r.out[101], 'x');
}

// Deliberately malformed formats: the formatter must refuse them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
TEST(Console, FormatErrorPrintsNothing) {
  ptyutil::ChildResult r;
  ASSERT_TRUE(ptyutil::RunWithStreams(Sink::Pipe, Sink::Pipe, [] {
    int a = ConsolePrint("bad %n");
    int b = ConsolePrintW(L"bad %n");
    return a == -1 && b == -1 ? 0 : 1;
  }, &r));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}
#pragma GCC diagnostic pop

TEST(Console, ClosedOutputFailsWithoutHarm) {
  ptyutil::ChildResult r;
  ASSERT_TRUE(ptyutil::RunWithStreams(Sink::Pipe, Sink::Pipe, [] {
    close(1);
    return ConsolePrint("lost\n") == -1 && !IsOutputRedirected(true) ? 0 : 1;
  }, &r));
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
