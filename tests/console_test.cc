// Console output as it reaches a pipe, a file and a terminal: UTF-8 with LF line ends, names
// that are not UTF-8 shown escaped, the status line drawn in place only on a terminal.
#include "platform/console.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <string>

#include <gtest/gtest.h>

#include "platform/process_info.h"
#include "platform/thread.h"
#include "tests/support/pty_util.h"
#include "tests/support/tree_util.h"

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
      // For names: what a terminal would act on or what breaks a line is shown, not sent; a
      // C1 control as its two bytes, so that it differs from a byte that is not UTF-8; and a
      // backslash too, so that every backslash shown starts an escape.
      {L"a\tb\nc\x1b[2Jd\r\x7f\b", true, "a\\x09b\\x0ac\\x1b[2Jd\\x0d\\x7f\\x08"},
      {L"t\x1b]0;x\x07", true, "t\\x1b]0;x\\x07"},
      {std::wstring(L"c1") + wchar_t(0x85) + wchar_t(0x9b) + wchar_t(0xDC85) + wchar_t(0xA0), true,
       "c1\\xc2\\x85\\xc2\\x9b\\x85\xc2\xa0"},
      {L"a\\x1b", true, "a\\x5cx1b"},
      {L"caf\u00e9 \U0001F600", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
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
  // Narrow text shown as a name: the same escapes as for wide text.
  EXPECT_EQ(DisplayUtf8(std::string_view("n\x1b\xc2\x85\xff\\"), true),
            "n\\x1b\\xc2\\x85\\xff\\x5c");
}

TEST(ShownName, EscapesAsWideText) {
  EXPECT_EQ(ShownName(L"a\nb\\c" + std::wstring(1, wchar_t(0xDCFF))), L"a\\x0ab\\x5cc\\xff");
  EXPECT_EQ(ShownName(L"plain caf\u00e9"), L"plain caf\u00e9");
  // Marks that would show "a\u202Etxt.exe" as "aexe.txt", or break the line.
  EXPECT_EQ(ShownName(L"a\u202etxt.exe"), L"a\\xe2\\x80\\xaetxt.exe");
  EXPECT_EQ(ShownName(L"\u2066x\u2069\u200f\u061c\u2028"),
            L"\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\\xe2\\x80\\x8f\\xd8\\x9c\\xe2\\x80\\xa8");
  EXPECT_EQ(ShownName(L"\u2010\u2030"), L"\u2010\u2030") << "neighbours stay as they are";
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
      {Sink::File, Sink::File, 1 | 2 | 4},     {Sink::Pipe, Sink::Pipe, 2 | 4},
      {Sink::Terminal, Sink::Terminal, 4 | 8}, {Sink::Pipe, Sink::Terminal, 2 | 4 | 8},
      {Sink::Terminal, Sink::File, 4},
  };
  for (const Case& c : cases) {
    ptyutil::ChildResult r;
    ASSERT_TRUE(ptyutil::RunWithStreams(c.out, c.err, PrintSample, &r));
    std::string what =
        std::string("stdout ") + ptyutil::SinkName(c.out) + ", stderr " + ptyutil::SinkName(c.err);
    EXPECT_EQ(r.exitCode, c.flags) << what;
    EXPECT_EQ(r.out, wantOut) << what;
    // The erase sequence only ever reaches a terminal.
    EXPECT_EQ(r.err, c.err == Sink::Terminal ? terminalErr : plainErr) << what;
  }
}

TEST(Console, LargeOutputArrivesWholeThroughANonBlockingPipe) {
  ptyutil::ChildResult r;
  ASSERT_TRUE(ptyutil::RunWithStreams(
      Sink::Pipe, Sink::Pipe,
      [] {
        // Whoever opened the pipe may have left it non-blocking; the writer must not drop data.
        fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
        std::string big(1 << 20, 'x');
        for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
        int n = ConsolePrint("%s", big.c_str());
        return n == static_cast<int>(big.size()) ? 0 : 1;
      },
      &r));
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
  ASSERT_TRUE(ptyutil::RunWithStreams(
      Sink::Pipe, Sink::Pipe,
      [] {
        int a = ConsolePrint("bad %n");
        int b = ConsolePrintW(L"bad %n");
        return a == -1 && b == -1 ? 0 : 1;
      },
      &r));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}
#pragma GCC diagnostic pop

TEST(Console, ClosedOutputFailsWithoutHarm) {
  ptyutil::ChildResult r;
  ASSERT_TRUE(ptyutil::RunWithStreams(
      Sink::Pipe, Sink::Pipe,
      [] {
        close(1);
        return ConsolePrint("lost\n") == -1 && !IsOutputRedirected(true) ? 0 : 1;
      },
      &r));
  EXPECT_EQ(r.exitCode, 0);
}

// The process helpers that share this unit: random bytes, processors, privileges, version.
namespace process {

TEST(Random, FillsExactlyTheBytesAskedFor) {
  for (size_t len : {0, 1, 7, 8, 9, 1000}) {
    std::vector<unsigned char> a(len + 16, 0xA5), b(len + 16, 0xA5);
    ASSERT_TRUE(plat::FastRandom(a.data(), len));
    ASSERT_TRUE(plat::StrongRandom(b.data(), len));
    for (size_t i = len; i < len + 16; i++) {
      ASSERT_EQ(a[i], 0xA5) << "FastRandom wrote past " << len;
      ASSERT_EQ(b[i], 0xA5) << "StrongRandom wrote past " << len;
    }
    if (len >= 8) {
      EXPECT_NE(std::vector<unsigned char>(a.begin(), a.begin() + len),
                std::vector<unsigned char>(b.begin(), b.begin() + len));
    }
  }
  EXPECT_NE(plat::Random64(), plat::Random64());
  // A large request is served whole even though the kernel hands out pieces.
  std::vector<unsigned char> big(64 << 20, 0);
  ASSERT_TRUE(plat::StrongRandom(big.data(), big.size()));
  size_t zeros = 0;
  for (size_t i = big.size() - 4096; i < big.size(); i++) zeros += big[i] == 0;
  EXPECT_LT(zeros, 100u);
}

TEST(Processors, OneGroupAndPinning) {
  long conf = sysconf(_SC_NPROCESSORS_CONF);
  uint32_t n = plat::MaxProcessorCount(0);
  EXPECT_EQ(n, static_cast<uint32_t>(std::min<long>(conf, 256)));
  EXPECT_EQ(plat::MaxProcessorCount(plat::kAllProcessorGroups), n);
  EXPECT_EQ(plat::MaxProcessorCount(1), 0u);
  EXPECT_EQ(plat::MaxProcessorGroupCount(), 1u);
  EXPECT_FALSE(plat::PinCurrentThreadToProcessor(n));

  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  uint32_t cpu = 0;
  while (cpu < n && !CPU_ISSET(cpu, &allowed)) cpu++;
  ASSERT_LT(cpu, n);
  std::thread t([cpu, &allowed] {
    ASSERT_TRUE(plat::PinCurrentThreadToProcessor(cpu));
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &now));
    EXPECT_EQ(sched_getcpu(), static_cast<int>(cpu));
    // A thread it starts is not bound along with it: it may run wherever the process may.
    cpu_set_t child;
    CPU_ZERO(&child);
    plat::Thread helper;
    ASSERT_TRUE(helper.Start([&child] { sched_getaffinity(0, sizeof child, &child); }));
    while (!helper.TimedJoin(1000)) {
    }
    EXPECT_EQ(CPU_COUNT(&child), CPU_COUNT(&allowed));
  });
  t.join();
}

TEST(Privileges, CapabilityMaskParsing) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t caps;
  } cases[] = {
      {"Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t000001ffffffffff\nCapBnd:\t0\n", true,
       0x1ffffffffffull},
      {"Name:\tx\nCapEff:\t0000000000000004\n", true, 4},
      {"Name:\tx\nCapEff:\t00000000002000zz\n", false, 0},
      {"Name:\tx\nCapPrm:\t0000000000000004\n", false, 0},
      {"Name:\tx\nCapEff:\t\n", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t caps = 0;
    EXPECT_EQ(plat::ParseEffectiveCaps(c.text, &caps), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(caps, c.caps) << c.text;
    }
  }
}

TEST(Privileges, FollowTheCapabilitiesHeld) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to compare with an ordinary user";
  EXPECT_TRUE(plat::HasBackupPrivilege());
  EXPECT_TRUE(plat::EnablePrivilege(L"SeBackupPrivilege"));
  EXPECT_TRUE(plat::EnablePrivilege(L"SeCreateSymbolicLinkPrivilege"));
  EXPECT_FALSE(plat::EnablePrivilege(L"SeNoSuchPrivilege"));
  int rc = treeutil::RunAs(treeutil::kNobody, treeutil::kNobody, [] {
    if (plat::HasBackupPrivilege() || plat::EnablePrivilege(L"SeBackupPrivilege")) return 1;
    if (plat::HasSecurityPrivilege() || plat::EnablePrivilege(L"SeSecurityPrivilege")) return 2;
    if (plat::EnablePrivilege(L"SeRestorePrivilege")) return 3;
    if (!plat::EnablePrivilege(L"SeManageVolumePrivilege")) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(OsVersion, IsTheKernelRelease) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const plat::OsVersion& v = plat::GetOsVersion();
  EXPECT_EQ(v.release, u.release);
  EXPECT_EQ(v.release.substr(0, v.release.find('.')), std::to_string(v.major));
  EXPECT_GE(v.major, 5u);
}

}  // namespace process

}  // namespace
