/*
 * Checks the wide and narrow formatters against two kinds of reference: the C library's snprintf
 * run on the same format and arguments, and literal texts where snprintf cannot serve as a model.
 * ExpectLikeC carries the first kind. It starts from one wide format, derives the narrow one, and
 * sends the arguments through ArgMap so that both widths format the same content. The other tests
 * fix truncation results, format errors, strings of the other width, the temporary rings and
 * independence from the numeric locale.
 */
#include "foundation/text_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/number_format.h"
#include "foundation/utf.h"

namespace {

// A string argument given once as UTF-8 bytes; the wide call gets it decoded.
struct S {
  // Borrowed pointer, never freed here. The bytes need not be valid UTF-8.
  const char* v;
};

// Overload resolution picks the argument form: the plain S overloads win over the templates, so
// strings become pointers while numbers and raw pointers pass with their type unchanged. The type
// matters because a variadic callee reads each argument by what the format says. The map owns the
// decoded strings, so it must outlive the calls that use them.
class ArgMap {
 public:
  template <typename T>
  T Narrow(T v) {
    return v;
  }
  const char* Narrow(S s) { return s.v; }
  template <typename T>
  T Wide(T v) {
    return v;
  }
  // Each call stores a fresh copy, and the returned pointer is good for as long as the map lives.
  const wchar_t* Wide(S s) {
    keep_.push_back(utf::Decode(s.v));  // deque: earlier strings stay where they are
    return keep_.back().c_str();
  }

 private:
  std::deque<std::wstring> keep_;
};

std::string CFormat(const std::string& fmt) {
  // glibc has no I64; it is ll.
  std::string out = fmt;
  // The loop ends because "ll" never brings back an "I64". Literal text containing I64 would be
  // rewritten too, so formats compared through here must use it only as a length prefix.
  for (size_t p; (p = out.find("I64")) != std::string::npos;) out.replace(p, 3, "ll");
  return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// Formats once with the C library (narrow strings) as the reference, then with the wide and
// the narrow formatter of twk; all three texts must be the same bytes.
template <typename... A>
void ExpectLikeC(const wchar_t* wfmt, A... args) {
  ArgMap map;
  std::string nfmt = utf::Encode(wfmt);
  std::string cfmt = CFormat(nfmt);
  // Results must stay below 8192 bytes: snprintf returns the full length even when it cuts, while
  // the formatter returns the length of what it stored, so a longer text would fail the length
  // check.
  char want[8192];
  int wantLen = std::snprintf(want, sizeof want, cfmt.c_str(), map.Narrow(args)...);
  // A negative result means the C library rejected the format and there is no reference text. The
  // assertion leaves only this helper; the calling test goes on.
  ASSERT_GE(wantLen, 0) << cfmt;

  wchar_t wide[8192];
  int r = StrFormatNW(wide, 8192, wfmt, map.Wide(args)...);
  // Encoding back must undo the decoding done by Wide, including for bytes that are not UTF-8.
  // That is what makes a byte comparison with the C library's text possible.
  std::string wideBytes = utf::Encode(wide);
  EXPECT_EQ(wideBytes, want) << "wide format: " << nfmt;
  EXPECT_EQ(r, static_cast<int>(std::wcslen(wide))) << nfmt;
  // A null buffer with size 0 asks for the length alone. It equals r only because the text fitted
  // into the buffer above.
  EXPECT_EQ(StrFormatNW(nullptr, 0, wfmt, map.Wide(args)...), r) << "measure: " << nfmt;

  char narrow[8192];
  int n = StrFormatN(narrow, sizeof narrow, nfmt.c_str(), map.Narrow(args)...);
  // Both sides are char arrays, so EXPECT_STREQ is needed; EXPECT_EQ would compare their
  // addresses.
  EXPECT_STREQ(narrow, want) << "narrow format: " << nfmt;
  EXPECT_EQ(n, wantLen) << nfmt;
}

#pragma GCC diagnostic pop

// Every format the program's messages, logs and debug lines use, with plausible arguments,
// among them names that are not UTF-8 (they must come out as the same bytes).
TEST(TextFormat, ProgramFormatsMatchTheCLibrary) {
  // The lone 0xE9 before the slash is not UTF-8, while the three bytes after the slash are a valid
  // character. One argument thus covers both cases side by side.
  const S path{"/mnt/src/caf\xE9/\xE2\x82\xAC.txt"};
  const S name{"r\xC3\xA9sum\xC3\xA9.doc"};
  const S raw{"\xFF\x80x"};
  ExpectLikeC(L"%04d.%02d: [%4x]: ", 12, 5, 0x1a2b);
  ExpectLikeC(L" -%s", name);
  ExpectLikeC(L" : %s", path);
  ExpectLikeC(L" [%s]", raw);
  ExpectLikeC(L" at %d/%02d/%02d %02d:%02d:%02d\r\n\r\n", 2024, 2, 9, 7, 5, 3);
  // A star takes its int from the arguments just before the value it applies to: precision 2, then
  // 1234.5678, gives "1234.57". The next line cuts "abcdef" to "abc" the same way.
  ExpectLikeC(L"%.*f", 2, 1234.5678);
  ExpectLikeC(L"%.*s(%d)%s", 3, S{"abcdef"}, 7, S{"tail"});
  ExpectLikeC(L"%.1f sec", 12.34);
  // The double nearest to 0.05 lies slightly above it, so one decimal gives "0.1" and not "0.0".
  ExpectLikeC(L"%.1f", 0.05);
  // A width is a minimum and never cuts: 1, 22 and 333 give "0122333".
  ExpectLikeC(L"%02d%02d%02d", 1, 22, 333);
  ExpectLikeC(L"%02u:%02u", 3u, 59u);
  ExpectLikeC(L"%02u:%02u:%02u", 100u, 0u, 9u);
  ExpectLikeC(L"%04d%02d%02d", 2024, 12, 31);
  ExpectLikeC(L"%04d%02d%02d-%02d%02d%02d", 999, 1, 2, 3, 4, 5);
  ExpectLikeC(L"%04d%02d%02d-%02d%02d%02d-%d.log", 2024, 1, 2, 13, 14, 15, 99);
  // INT_MIN has no positive counterpart in int, so its digits cannot be had by simply negating the
  // value. LLONG_MIN below is the same case in 64 bits.
  ExpectLikeC(L"%d", INT_MIN);
  ExpectLikeC(L"%d,%d,%d,%d", 1, -2, 3, -4);
  ExpectLikeC(L"%lld", LLONG_MIN);
  ExpectLikeC(L"%llx", 0xFEDCBA9876543210ULL);
  ExpectLikeC(L"%s %s%s%s%s\r\n", S{"a"}, S{"b"}, S{""}, name, raw);
  ExpectLikeC(L"%s No Errors\r\n", S{"Finished."});
  ExpectLikeC(L"%s is not recognized.\r\n%s", S{"-bogus"}, S{"\r\nUsage: twk"});
  ExpectLikeC(L"%s ver%s %s\n    %s\n    Build: %s\n    xxh3 : %s\n    VC++ : %d\n", S{"twk"},
              S{"0.1.0"}, S{"(x64)"}, S{"notice"}, S{"Jan  1 2025"}, S{"0.8.2"}, 1930);
  ExpectLikeC(L"%s ver%s%s\n  %s\n%s\n  \n  %s\n\n", S{"twk"}, S{"0.1.0"}, S{" (x64)"}, S{"legal"},
              S{"  Using Library:"}, S{"Usage: twk"});
  ExpectLikeC(L"%s%s : %s\r\n", S{"CreateFile"}, S{"(Access is denied.5)"}, path);
  ExpectLikeC(L"%s%s", path, raw);
  ExpectLikeC(L"%s%s:\r\n", S{"Error"}, S{"s"});
  ExpectLikeC(L"%s.obsolete", path);
  ExpectLikeC(L"%s: ", S{"Warning"});
  ExpectLikeC(L"%s: %s", S{"Specified Job can not be found"}, name);
  ExpectLikeC(L"%s\r\n", raw);
  ExpectLikeC(L"%s\r\n%s(ver%s%s) start at %d/%02d/%02d %02d:%02d:%02d\r\n", S{"-----"}, S{"twk"},
              S{"0.1.0"}, S{"(x64)"}, 2024, 3, 4, 5, 6, 7);
  ExpectLikeC(L"%s\r\nWait for finish action...", S{"Finished."});
  ExpectLikeC(L"%s_%x", path, 0xdeadbeefu);
  ExpectLikeC(L"%u)", 4294967295u);
  ExpectLikeC(L"(%d%%) ", 42);
  ExpectLikeC(L"(Auto executing will be done in %2dsec)", 5);
  ExpectLikeC(L"(ErrFiles : %s / ErrDirs : %s)", S{"1,234"}, S{"0"});
  ExpectLikeC(
      L"---- Estimating ... ----\r\nPreTrans = %s MiB\r\nPreFiles = %s (%s)\r\n"
      L"PreTime  = %s\r\nPreRate  = %s files/s",
      S{"1,024"}, S{"10"}, S{"2"}, S{"00:10"}, S{"3.5"});
  ExpectLikeC(L"--Remain %s (%d%%)--\r\n", S{"01:02:03"}, 99);
  ExpectLikeC(L"/runas=%p,%x,<%s><%s><%s>", reinterpret_cast<void*>(0x7f001234), 0x10u, S{"a"},
              S{""}, path);
  ExpectLikeC(L"<FileLog> %s\r\n", path);
  ExpectLikeC(L"<PostPrc> %s\r\n%s\r\n", S{"Normal"}, S{"done"});
  ExpectLikeC(L"<Source>  %s", path);
  ExpectLikeC(L"Can't open: %s", raw);
  ExpectLikeC(L"CloseWorkThreads(%x)\n", 0u);
  // The .99 is an upper limit and path is far shorter, so it comes out whole and it does not
  // matter whether the limit counts bytes or characters. The value 0x20 under %06x gives "000020".
  ExpectLikeC(
      L"DBG(%s):mt=%d/%02d/%02d-%02d:%02d:%02d.%07d ct=%d/%02d/%02d-%02d:%02d:%02d.%07d "
      L"atr=%06x rsv=%x sz=%lld fn=%.99s",
      S{"src"}, 2024, 1, 2, 3, 4, 5, 1234567, 1999, 12, 31, 23, 59, 59, 0, 0x20, 0, 1234567890123LL,
      path);
  ExpectLikeC(
      L"DBG(compare): mode:%d flag=%llx fs=%x/%x grace=%lld/%lld mtime=%llx/%llx "
      L"ctime=%llx/%llx attr=%x/%x resv=%x/%x size=%lld/%lld fname=%.99s",
      2, 0x8000000000000001ULL, 0x1000u, 0x20u, 2000000LL, 10000000LL, 0x01DA000000000000ULL,
      0x01DA000000000001ULL, 0ULL, 1ULL, 0x20u, 0x21u, 0u, 0u, -1LL, 0LL, name);
  ExpectLikeC(L"Finished. (ErrorFiles : %s  ErrorDirs : %s)", S{"3"}, S{"1"});
  ExpectLikeC(L"Illegal path %s", S{"C:"});
  ExpectLikeC(L"Internal error(Start(%d/%d/%d))", 1, 0, -1);
  // The wide letter goes to all three calls as its integer value. For an ASCII letter the narrow
  // %c prints the same character, which would not hold for characters beyond ASCII.
  ExpectLikeC(L"Reduce MaxIO(%c) size (%dMB -> %dMB)", L'R', 4, 3);
  ExpectLikeC(L"RegisterRegFilter idx=%d depth=%d src=%s\n", 0, 3, S{"*.txt"});
  ExpectLikeC(L"Tarnwick (%sMB %sfiles %s)", S{"12"}, S{"3"}, S{"00:01"});
  ExpectLikeC(L"Tarnwick ver%s%s %x/%d%d%d/%x %s%s", S{"0.1.0"}, S{"(x64)"}, 0x409u, 1, 0, 1, 0x12u,
              S{"a1b2"}, S{""});
  // The only format in this test that CFormat rewrites. The value needs more than 32 bits; reading
  // just the low half would print 705032704.
  ExpectLikeC(L"Too small Main Buffer.\r\n need %I64dMB or over", 5000000000LL);
  ExpectLikeC(L"TotalDel   = %s MiB\r\nDelFiles   = %s (%s)\r\n", S{"1.5"}, S{"7"}, S{"0"});
  ExpectLikeC(L"TotalDel   = %s MiB\r\nDelFiles   = %s (%s)\r\nTotalTime  = %s\r\n", S{"1.5"},
              S{"7"}, S{"0"}, S{"0.1 sec"});
  ExpectLikeC(
      L"TotalDel   = %s MiB\r\nDelFiles   = %s (%s)\r\nTotalTime  = %s\r\n"
      L"FileRate   = %s files/s",
      S{"1.5"}, S{"7"}, S{"0"}, S{"0.1 sec"}, S{"70.00"});
  ExpectLikeC(
      L"TotalDel   = %s MiB\r\nDelFiles   = %s (%s)\r\nTotalTime  = %s\r\n"
      L"FileRate   = %s files/s\r\nOverWrite  = %s %s",
      S{"1.5"}, S{"7"}, S{"0"}, S{"0.1 sec"}, S{"70.00"}, S{"1"}, S{"MiB"});
  ExpectLikeC(L"TotalRead  = %s MiB\r\nTotalWrite = %s MiB\r\nTotalFiles = %s (%s)\r\n", S{"1"},
              S{"2"}, S{"3"}, S{"4"});
  ExpectLikeC(L"TotalRead  = %s MiB\r\nTotalWrite = %s MiB\r\nTotalFiles = %s/%s (%s)\r\n", S{"1"},
              S{"2"}, S{"3"}, S{"5"}, S{"4"});
  ExpectLikeC(L"TotalSize  = %s MiB\r\nTotalFiles = %s (%s)\r\n", S{"1"}, S{"2"}, S{"3"});
  ExpectLikeC(L"TotalSize  = %s MiB\r\nTotalFiles = %s/%s (%s)\r\n", S{"1"}, S{"2"}, S{"9"},
              S{"3"});
  ExpectLikeC(L"TotalSkip%c = %s MiB\r\nSkipFiles%c = %s (%s)\r\n", L' ', S{"1"}, L'F', S{"2"},
              S{"3"});
  ExpectLikeC(L"TotalTime  = %s\r\n", S{"00:00:01"});
  ExpectLikeC(L"TotalTime  = %s\r\nTransRate  = %s %s\r\nFileRate   = %s files/s", S{"1.0 sec"},
              S{"100.0"}, S{"MiB/s"}, S{"5.00"});
  ExpectLikeC(L"VerifyRead = %s MiB\r\nVerifyFiles= %s", S{"2"}, S{"3"});
  ExpectLikeC(L"[%s]\r\n", S{"section"});
  ExpectLikeC(L"\\DosDevices\\%c:", L'C');
  ExpectLikeC(L"\\VirtualStore%s", path);
  ExpectLikeC(L"\\\\.\\PhysicalDrive%d", 2);
  ExpectLikeC(L"\r\n  (%d/%02d/%02d %02d:%02d:%02d)", 2024, 1, 1, 0, 0, 0);
  ExpectLikeC(L"\r\n---- Listing%s Done ----", S{" (Verify)"});
  ExpectLikeC(L"\r\n<Command> %s", S{"diff"});
  ExpectLikeC(L"\r\n<DestDir> %s", path);
  ExpectLikeC(L"\r\n<Exclude> %s", S{"*.tmp"});
  ExpectLikeC(L"\r\n<Include> %s", S{"*.c;*.h"});
  ExpectLikeC(L"\r\n<JobName> %s", name);
  ExpectLikeC(L"\r\nVerifyRead = %s MiB\r\nVerifyFiles= %s", S{"2"}, S{"3"});
  ExpectLikeC(L"already reg(%p)\n", reinterpret_cast<void*>(0x1000));
  ExpectLikeC(L"already reg2(%p)\n", static_cast<void*>(nullptr));
  ExpectLikeC(L"cpu(%d) set(%d)\n", 3, 1);
  ExpectLikeC(L"cpu(%d) unset(%d)\n", 3, 0);
  ExpectLikeC(L"dname_%d", 0);
  ExpectLikeC(L"finaction_%d", 3);
  ExpectLikeC(L"fname_%d", 19);
  ExpectLikeC(L"job_%d", 100);
  ExpectLikeC(L"minSize = %lld (ntfs=%lld fat=%lld)\n", 4096LL, 1024LL, 32768LL);
  ExpectLikeC(L"no match base=%s path=%s\n", S{"/a"}, path);
  // Widths pad on the left: 123456789 has nine digits and gets one blank under %10lld, 65536 gets
  // three under %8d.
  ExpectLikeC(L"ovl(%10lld/%8d/%8d/%d) %p err=%d: ", 123456789LL, 65536, -1, 4,
              reinterpret_cast<void*>(0xabc0), 5);
  ExpectLikeC(L"post=%s\n", S{"{\"text\":\"done\"}"});
  ExpectLikeC(L"read 2 maxReadSize=%d", 3145728);
  ExpectLikeC(L"reg base=%s path=%s len=%d\n", S{"/a/"}, path, 12);
  ExpectLikeC(L"reset reg(%d)\n", 7);
  ExpectLikeC(L"sectorSize reduce sector=%d", 512);
  ExpectLikeC(L"srcSector=%d/%d, dstSector=%d/%d memAlign=%d, wtrunc=%d\n", 512, 4096, 4096, 4096,
              4096, 1);
  ExpectLikeC(L"tarnwick_%x", 0x3039u);
  ExpectLikeC(L"wait io done data=%s", S{"x"});
  ExpectLikeC(
      L"{%s=%04d%02d%02d-%02d%02d%02d(0x%llx), ftime=%04d%02d%02d-%02d%02d%02d(0x%llx), "
      L"size=%lld, %s",
      S{"vtime"}, 2024, 1, 2, 3, 4, 5, 0x01DA5E1234567890ULL, 2024, 1, 2, 3, 4, 6,
      0x01DA5E1234567891ULL, 77LL, S{"md5"});
  ExpectLikeC(L"%s (Windows NT %d.%d.%d%s)", S{"twk"}, 6, 2, 9200, S{""});
  ExpectLikeC(L"HttpOpenRequest err %d\n", 12029);
  ExpectLikeC(L"HttpSendRequest err %d\n", 12002);
  ExpectLikeC(L"InternetConnect err %d\n", 1);
  ExpectLikeC(L"InternetCrackUrl err(%d)\n", 2);
  ExpectLikeC(L"InternetOpen err %d\n", 3);
  ExpectLikeC(L"InternetReadFile err %d\n", 4);
  ExpectLikeC(L"TLoadLibraryW err=%d\n", 126);
  ExpectLikeC(L"URL parse err %d\n", 5);
  // The first 4 is printed as data_len, the second is the precision of %.*s, so only "body" of the
  // last string appears.
  ExpectLikeC(L"host=%s path=%s data_len=%d data=%.*s\n", S{"example.invalid"}, S{"/hook"}, 4, 4,
              S{"body-and-more"});
  // The z length needs an argument as wide as size_t, hence the cast; a plain int would be read
  // with the wrong size. The d keeps it signed, so "-1" is printed.
  ExpectLikeC(L"payload(%zd/%d) = %.*s err=%s\n", static_cast<ptrdiff_t>(-1), 10, 3, S{"abcdef"},
              S{"none"});
  ExpectLikeC(L"status=%d\n", 200);
  ExpectLikeC(L"vbuf grow err %d\n", 12);
}

TEST(TextFormat, KnownTexts) {
  wchar_t w[128];
  EXPECT_EQ(StrFormatNW(w, 128, L"%04d.%02d: [%4x]: ", 12, 5, 0x1a2b), 17);
  EXPECT_STREQ(w, L"0012.05: [1a2b]: ");
  EXPECT_EQ(StrFormatW(w, L"%s(%s%s)", L"CreateFile", L"st", L""), 14);
  EXPECT_STREQ(w, L"CreateFile(st)");
  StrFormatW(w, L"need %I64dMB, %Iu, %I32d", 5000000000LL, static_cast<size_t>(7), -3);
  EXPECT_STREQ(w, L"need 5000000000MB, 7, -3");
  // "1.23e+04" already has eight characters, so the width 6 and the minus flag change nothing. For
  // %g, 0.0001 is the smallest power of ten still written without an exponent.
  StrFormatW(w, L"[%5.1f|%-6.2e|%g]", 3.14159, 12345.678, 0.0001);
  EXPECT_STREQ(w, L"[  3.1|1.23e+04|0.0001]");
}

// Widths of strings: wide %s, narrow %hs, explicit %ls, the other width %S, characters.
TEST(TextFormat, StringAndCharacterWidths) {
  // A byte that is not UTF-8 is kept as one unit, kEscapeBase plus the byte's distance from 0x80:
  // 0xFF - 0x80 = 0x7F.
  const std::wstring escFF = std::wstring(1, wchar_t(utf::kEscapeBase + 0x7F));  // byte 0xFF
  struct Case {
    const char* what;
    std::wstring got;
    std::wstring want;
  };
  // Unlike ExpectLikeC, this passes arguments exactly as given, so each case chooses the width of
  // its own string. The result is copied out before the local buffer goes away.
  auto W = [](const wchar_t* fmt, auto... a) {
    wchar_t buf[256];
    StrFormatNW(buf, 256, fmt, a...);
    return std::wstring(buf);
  };
  // Width and precision count characters of the output, not bytes of the input: the two bytes C3
  // A9 are one character, so %5hs adds four blanks, and %.2hs keeps two characters, which are four
  // bytes.
  Case cases[] = {
      {"%s is wide", W(L"<%s>", L"\u00E9\U0001F600"), L"<\u00E9\U0001F600>"},
      {"%ls is wide", W(L"<%ls>", L"x"), L"<x>"},
      {"%ws is wide", W(L"<%ws>", L"x"), L"<x>"},
      {"%hs is UTF-8", W(L"<%hs>", "\xC3\xA9"), L"<\u00E9>"},
      {"%S is narrow", W(L"<%S>", "\xC3\xA9"), L"<\u00E9>"},
      {"%hs escapes bad bytes", W(L"<%hs>", "a\xFF"), L"<a" + escFF + L">"},
      {"%.2hs counts characters", W(L"<%.2hs>", "\xC3\xA9\xC3\xA9\xC3\xA9"), L"<\u00E9\u00E9>"},
      {"%5hs pads by characters", W(L"<%5hs>", "\xC3\xA9"), L"<    \u00E9>"},
      {"%-4s pads right", W(L"<%-4s>", L"ab"), L"<ab  >"},
      {"%.1s cuts", W(L"<%.1s>", L"ab"), L"<a>"},
      {"%c is wide", W(L"<%c>", L'\u20AC'), L"<\u20AC>"},
      {"%hc is a byte", W(L"<%hc%hc>", 'a', '\xFF'), L"<a" + escFF + L">"},
      {"%3c pads", W(L"<%3c>", L'x'), L"<  x>"},
      {"null string", W(L"<%s>", static_cast<const wchar_t*>(nullptr)), L"<(null)>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  char n[64];
  // In narrow output the precision counts bytes: with %.3ls the first character takes two, the
  // second would need four in all, so it is left out whole. The escaped unit turns back into the
  // single byte 0xFF. The temporary string lives until the call has returned.
  StrFormatN(n, sizeof n, "<%ls|%.3ls|%lc|%c>", (L"\u00E9" + escFF).c_str(), L"\u00E9\u00E9",
             L'\u20AC', 'z');
  EXPECT_STREQ(n, "<\xC3\xA9\xFF|\xC3\xA9|\xE2\x82\xAC|z>")
      << "wide text into narrow keeps escaped bytes and never cuts a character";
}

// The bounded rules are the same for both widths.
TEST(TextFormat, BoundedResultRules) {
  // The size includes the terminator, so the result is the smaller of size - 1 and the full length
  // of 10. Size 11 is the first that holds everything.
  struct Case {
    const char* what;
    int size;
    int result;
    const char* text;  // what stands in buf
  } cases[] = {
      {"10 characters into 5 units", 5, 4, "0123"},
      {"exact fit", 11, 10, "0123456789"},
      {"one short", 10, 9, "012345678"},
      {"one unit", 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char n[16];
    // The filler makes a write past the given size visible: every unit from index size up to the
    // end must still be '#'.
    std::memset(n, '#', sizeof n);
    EXPECT_EQ(StrFormatN(n, c.size, "%s", "0123456789"), c.result);
    EXPECT_STREQ(n, c.text);
    for (int i = c.size; i < 16; i++) ASSERT_EQ(n[i], '#');
    wchar_t w[16];
    std::wmemset(w, L'#', 16);
    EXPECT_EQ(StrFormatNW(w, c.size, L"%s", L"0123456789"), c.result);
    EXPECT_EQ(utf::Encode(w), c.text);
    for (int i = c.size; i < 16; i++) ASSERT_EQ(w[i], L'#');
  }

  char n[8] = "#######";
  wchar_t w[8] = L"#######";
  // Measuring is not bounded by anything and returns the whole length. The null buffer selects it,
  // not the size: with a real buffer, size 0 or below returns 0 and leaves the buffer alone.
  EXPECT_EQ(StrFormatN(nullptr, 0, "%s", "0123456789"), 10);
  EXPECT_EQ(StrFormatNW(nullptr, 0, L"%d", 123456), 6);
  EXPECT_EQ(StrFormatN(n, 0, "%s", "x"), 0);
  EXPECT_EQ(StrFormatN(n, -5, "%s", "x"), 0);
  EXPECT_EQ(StrFormatNW(w, 0, L"%s", L"x"), 0);
  EXPECT_STREQ(n, "#######") << "size < 1 writes nothing";
  EXPECT_STREQ(w, L"#######");

  // A narrow text is cut before a character that does not fit whole.
  EXPECT_EQ(StrFormatN(n, 3, "a%s", "\xC3\xA9"), 1);
  EXPECT_STREQ(n, "a");
  // Size 4 leaves three bytes, enough for 'a' and the two-byte character; size 3 above left only
  // two.
  EXPECT_EQ(StrFormatN(n, 4, "a%s", "\xC3\xA9"), 3);
  // The rule holds for the format's own text as well: after 'a' two bytes are left, and the
  // character needs three.
  EXPECT_EQ(StrFormatN(n, 4, "a\xE2\x82\xAC"), 1);
  EXPECT_STREQ(n, "a");
  // Seven bytes are usable; three characters take six and a fourth would need eight.
  EXPECT_EQ(StrFormatN(n, 8, "%ls", L"\u00E9\u00E9\u00E9\u00E9"), 6);
  EXPECT_STREQ(n, "\xC3\xA9\xC3\xA9\xC3\xA9");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

// How an error is reported depends on the call: measuring returns -1, the calls with a buffer and
// a size return the length stored before the error, and the calls with no size return -1 but still
// leave that text in the buffer.
TEST(TextFormat, FormatErrors) {
  char n[16];
  wchar_t w[16];
  int count = 0;
  EXPECT_EQ(StrFormatN(nullptr, 0, "ab%y"), -1);
  EXPECT_EQ(StrFormatNW(nullptr, 0, L"ab%y"), -1);
  EXPECT_EQ(StrFormatN(n, 16, "ab%y"), 2) << "length of what stands in buf";
  EXPECT_STREQ(n, "ab");
  EXPECT_EQ(StrFormatNW(w, 16, L"ab%"), 2);
  EXPECT_STREQ(w, L"ab");
  EXPECT_EQ(StrFormat(n, "x%n", &count), -1) << "%n never writes through an argument";
  EXPECT_STREQ(n, "x");
  EXPECT_EQ(count, 0);
  // The width is larger than an int can hold, which counts as a format error, not as a very wide
  // field.
  EXPECT_EQ(StrFormatW(w, L"%99999999999d", 1), -1);
  // A null format gives 0 and not -1.
  EXPECT_EQ(StrFormatNW(w, 16, nullptr), 0);
}

#pragma GCC diagnostic pop

// Integers through every flag, width and precision, compared with the C library; each
// combination runs through the narrow and the wide formatter.
TEST(TextFormat, IntegerConversionsMatchTheCLibrary) {
  // Some flag pairs conflict on purpose: '-' overrides '0', and '+' overrides the blank. With
  // precision .0 the value 0 prints no digits at all, which is why 0 is among the values.
  const char* flags[] = {"", "-", "0", "+", " ", "#", "-+", "0#", "+ ", "-0"};
  const char* widths[] = {"", "1", "7", "*"};
  const char* precs[] = {"", ".0", ".3", ".*"};
  const char* convs[] = {"d", "i", "u", "x", "X", "o"};
  const long long values[] = {0, 1, -1, 42, 255, INT_MAX, INT_MIN, LLONG_MIN, LLONG_MAX};
  const char* lengths[] = {"", "ll", "h", "hh", "z"};
  int checked = 0;
  for (const char* len : lengths) {
    for (const char* f : flags) {
      for (const char* wd : widths) {
        for (const char* pr : precs) {
          for (const char* cv : convs) {
            std::string fmt = std::string("[%") + f + wd + pr + len + cv + "]";
            std::wstring wfmt = utf::Decode(fmt);
            for (long long v : values) {
              SCOPED_TRACE(fmt + " " + std::to_string(v));
              bool starW = wd[0] == '*', starP = pr[0] == '.' && pr[1] == '*';
              // The low bits of the value vary the star arguments. A negative width means
              // left-aligned, so -9 acts like "-9", and a negative precision counts as none given.
              // For 42 this gives width 9 and no precision, for 1 width -9 and precision 4.
              int sw = (v & 1) ? -9 : 9, sp = (v & 2) ? -1 : 4;
              if (std::strcmp(len, "ll") == 0 || std::strcmp(len, "z") == 0) {
                // Each branch passes exactly the arguments the format reads, in the order width,
                // precision, value. One too few or a wrong size would make the C library itself
                // read garbage.
                if (starW && starP) ExpectLikeC(wfmt.c_str(), sw, sp, v);
                else if (starW) ExpectLikeC(wfmt.c_str(), sw, v);
                else if (starP) ExpectLikeC(wfmt.c_str(), sp, v);
                else ExpectLikeC(wfmt.c_str(), v);
              } else {
                // Variadic calls promote short and char to int, so h and hh get an int as well and
                // the conversion narrows it: 255 under %hhd prints -1. The cast keeps the low 32
                // bits, so LLONG_MIN becomes 0 and LLONG_MAX becomes -1.
                int iv = static_cast<int>(v);
                if (starW && starP) ExpectLikeC(wfmt.c_str(), sw, sp, iv);
                else if (starW) ExpectLikeC(wfmt.c_str(), sw, iv);
                else if (starP) ExpectLikeC(wfmt.c_str(), sp, iv);
                else ExpectLikeC(wfmt.c_str(), iv);
              }
              checked++;
              // Stops at the first mismatch, since one mistake could otherwise be reported for
              // thousands of combinations.
              if (HasFailure()) return;
            }
          }
        }
      }
    }
  }
  // A full run makes 5 * 10 * 4 * 4 * 6 * 9 = 43,200 checks; the bound catches loops that silently
  // run over too little.
  EXPECT_GT(checked, 10000);
}

TEST(TextFormat, FloatConversionsMatchTheCLibrary) {
  const char* formats[] = {"%f",    "%.0f",    "%.2f",  "%10.3f", "%-10.1f|", "%+f",
                           "% .3f", "%010.2f", "%#.0f", "%e",     "%.3E",     "%g",
                           "%G",    "%#g",     "%.10g", "%a",     "%12.4e",   "%F"};
  // 0.5, 1.5 and 2.5 are exact ties under %.0f and round to even: 0, 2, 2. Negative zero must keep
  // its sign, and infinities and NAN are padded with blanks even under the 0 flag.
  const double values[] = {0.0,         -0.0,  0.5,     1.5,      2.5,       -1234567.891, 1e-5,
                           123456789.0, 1e300, DBL_MIN, INFINITY, -INFINITY, NAN};
  for (const char* format : formats) {
    std::wstring wfmt = utf::Decode(std::string("[") + format + "]");
    for (double v : values) {
      SCOPED_TRACE(std::string(format) + " " + std::to_string(v));
      ExpectLikeC(wfmt.c_str(), v);
    }
  }
  // Arguments are used up from left to right: precision 3 for 0.667, then width 12 and precision
  // 2, which puts four blanks before "1.23e+03".
  ExpectLikeC(L"%.*f|%*.*e", 3, 2.0 / 3, 12, 2, 1234.5);
  // A long double is passed differently from a double, so the L prefix must be honoured when the
  // argument is fetched.
  ExpectLikeC(L"%Lf", 1.25L);
}

TEST(TextFormat, PointersAndPercentMatchTheCLibrary) {
  int x = 0;
  ExpectLikeC(L"%p|%20p|%-20p|", static_cast<void*>(&x), static_cast<void*>(&x),
              static_cast<void*>(&x));
  // glibc prints a null pointer as "(nil)", so %8p puts three blanks before it.
  ExpectLikeC(L"%p|%8p|", static_cast<void*>(nullptr), static_cast<void*>(nullptr));
  ExpectLikeC(L"100%% of %d", 5);
}

TEST(TextFormat, TempRingsKeepSixtyFourResults) {
  std::vector<const char*> narrow;
  std::vector<const wchar_t*> wide;
  // All 64 pointers of each width are collected before the first is read. A ring with fewer slots
  // would have overwritten the early texts by then.
  for (int i = 0; i < 64; i++) {
    narrow.push_back(TempFormat("n%d", i));
    wide.push_back(TempFormatW(L"w%d-%s", i, L"x"));
  }
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(std::string(narrow[i]), "n" + std::to_string(i));
    EXPECT_EQ(std::wstring(wide[i]), L"w" + std::to_wstring(i) + L"-x");
  }
  // The work buffer holds 4,096 units, terminator included.
  std::string big(5000, 'a');
  EXPECT_EQ(std::strlen(TempFormat("%s", big.c_str())), 4095u);
  std::wstring wbig(5000, L'b');
  EXPECT_EQ(std::wcslen(TempFormatW(L"%s", wbig.c_str())), 4095u);
}

// The program's texts use '.' whatever LC_NUMERIC says; a German numeric locale is built for
// the test (the machine ships none).
TEST(TextFormat, NumbersIgnoreTheNumericLocale) {
  std::string dir = testing::TempDir() + "twk_locale";
  std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
  // Built once per machine; later runs find it in the temporary directory.
  if (std::FILE* f = std::fopen((dir + "/de_DE.UTF-8/LC_NUMERIC").c_str(), "r")) {
    std::fclose(f);
  } else {
    (void)std::system(("mkdir -p '" + dir + "'").c_str());
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
  }
  // glibc searches the directory in LOCPATH for locale data, so it must be set before setlocale is
  // called.
  setenv("LOCPATH", dir.c_str(), 1);
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 not loadable";
  char c[32];
  std::snprintf(c, sizeof c, "%.2f", 1.5);
  // The control: snprintf must print a comma here. Without that proof the checks below would also
  // pass when the locale had no effect.
  bool comma = std::strcmp(c, "1,50") == 0;

  char n[32];
  wchar_t w[32];
  StrFormatN(n, sizeof n, "%.2f|%g", 1.5, 2.25);
  StrFormatNW(w, 32, L"%.2f|%e", 1.5, 2.25);
  char t[kThousandsBufUnits];
  FormatThousands(t, 1234567.891, 2);
  // The locale is process-wide, so it goes back to "C" before anything is asserted; a failed
  // ASSERT_TRUE returns at once and would leave it German for the tests that follow.
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");

  ASSERT_TRUE(comma) << "the test locale does not use a decimal comma";
  EXPECT_STREQ(n, "1.50|2.25");
  EXPECT_STREQ(w, L"1.50|2.250000e+00");
  EXPECT_STREQ(t, "1,234,567.89");
}

}  // namespace
