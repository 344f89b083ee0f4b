// The command-line language read in-process: switch values, the option table and its prefix
// rule, the date and size limits, list-file contents, and the parse of whole command lines
// into the job form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "driver/cmdline.h"
#include "driver/cmdline_parser.h"
#include "driver/command_table.h"
#include "driver/limits_parse.h"
#include "driver/main_dlg.h"
#include "driver/path_list_file.h"
#include "driver/usage.h"
#include "engine/job_spec.h"
#include "foundation/file_time.h"
#include "foundation/path_array.h"
#include "foundation/utf.h"
#include "platform/paths.h"
#include "support/tree_util.h"

namespace {

// gtest prints failure text on a narrow stream, so wide strings pass through here before they are
// streamed with <<.
std::string N(std::wstring_view w) { return utf::Encode(w); }

// At most one leading '=' is skipped, so "==1" falls back to the default. The words true and false
// match in either case but must be whole: "TRUEX" also gives the default. A number uses C prefixes
// and ends at the first character that does not fit: "0x1F" is 31, "017" is 15, and "08" is 0
// because 8 is not an octal digit.
TEST(SwitchValue, Forms) {
  struct Case {
    const wchar_t* text;
    // The value expected back when the text is empty or neither a word nor a number. A minus sign
    // does not start a number here, so "=-5" returns 3. Numbers too large for the type stop at
    // 2147483647 instead of wrapping.
    int32_t def;
    int32_t want;
  } cases[] = {
      {L"", 1, 1},
      {L"=", 7, 7},
      {L"=TRUE", 0, 1},
      {L"true", 0, 1},
      {L"=False", 1, 0},
      {L"FALSE", 1, 0},
      {L"=12", 1, 12},
      {L"12abc", 1, 12},
      {L"=0x1F", 1, 31},
      {L"0X10", 1, 16},
      {L"017", 1, 15},
      {L"08", 1, 0},
      {L"0x", 1, 0},
      {L"=abc", 11, 11},
      {L"=-5", 3, 3},
      {L"==1", 4, 4},
      {L"file", 1, 1},
      {L"TRUEX", 5, 5},
      {L"=99999999999", 1, 2147483647},
      {L"0xFFFFFFFF", 1, 2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSwitchValue(c.text, c.def), c.want) << N(c.text);
}

TEST(OnOff, WordsAndDigitsOnly) {
  const struct {
    const wchar_t* text;
    bool valid, on;
  } cases[] = {
      {L"", true, true},           {L"=1", true, true},      {L"=true", true, true},
      {L"=YES", true, true},       {L"=On", true, true},     {L"1", true, true},
      {L"=0", true, false},        {L"=False", true, false}, {L"=no", true, false},
      {L"=OFF", true, false},      {L"0", true, false},      {L"=", false, false},
      {L"=garbage", false, false}, {L"=2", false, false},    {L"=01", false, false},
      {L"=-1", false, false},      {L"==1", false, false},   {L"file", false, false},
      {L"=true ", false, false},   {L"=y", false, false},
  };
  for (const auto& c : cases) {
    bool on = !c.on;
    EXPECT_EQ(ParseOnOff(c.text, &on), c.valid) << N(c.text);
    if (c.valid) {
      EXPECT_EQ(on, c.on) << N(c.text);
    }
  }
}

// Reading ends at the first character that is not a hex digit, so "12xyz3" gives 0x12 and "x12"
// gives 0. Nine digits do not saturate: 0x123456789 keeps its low 32 bits, 0x23456789.
TEST(HexFlags, LeadingDigitsOnly) {
  struct Case {
    const wchar_t* text;
    uint32_t want;
  } cases[] = {
      {L"", 0},          {L"40000", 0x40000}, {L"4000000A", 0x4000000A},  {L"aBcD", 0xABCD},
      {L"12xyz3", 0x12}, {L"x12", 0},         {L"123456789", 0x23456789},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHexFlags(c.text), c.want) << N(c.text);
}

// A row whose name ends in '=' needs that sign in the argument and hands over the text after it. A
// switch row hands over whatever follows its name, including the '=': "--verify=false" yields
// "=false", the form ParseSwitchValue accepts. Not every switch takes trailing text: "--newer"
// finds no row although "new" is a prefix of it.
TEST(OptionTable, PrefixRuleAndPrefixes) {
  struct Case {
    const wchar_t* arg;
    const wchar_t* want;  // the name of the row found; null for none
    const wchar_t* value;
  } cases[] = {
      {L"--logfile=x.log", L"logfile=", L"x.log"},
      {L"--logfile", L"log", L"file"},  // no '=': the log switch with the value "file"
      {L"-log", L"log", L""},
      {L"--verifyinfo", L"verifyinfo", L""},
      {L"--verify=false", L"verify", L"=false"},
      {L"--CMD=Diff", L"cmd=", L"Diff"},
      {L"-cmd=diff", L"cmd=", L"diff"},
      {L"--to_date=20230101", L"to_date=", L"20230101"},
      {L"--to=/dst/", L"to=", L"/dst/"},
      {L"--new", L"new", L""},
      {L"--NEW", L"new", L""},
      {L"--newer", nullptr, L""},
      {L"--utf8", nullptr, L""},
      {L"--filelog=FALSE", L"filelog", L"=FALSE"},
      {L"--force_close", L"force_close", L""},
      {L"--srcfile_w=l", L"srcfile_w=", L"l"},
      {L"--srcfile=l", L"srcfile=", L"l"},
      {L"--tw_shell_ext1=40000", L"tw_shell_ext1", L"=40000"},
      {L"/cmd=diff", nullptr, L""},  // '/' begins a path, never an option
      {L"--", nullptr, L""},
      {L"-", nullptr, L""},
  };
  for (const Case& c : cases) {
    std::wstring_view value;
    const CommandLineParser::OptionRow* row = CommandLineParser::FindOption(c.arg, &value);
    // Where no row is expected, the value column is not compared, since without a row the value
    // has no meaning to check.
    if (!c.want) {
      EXPECT_EQ(row, nullptr) << N(c.arg);
      continue;
    }
    ASSERT_NE(row, nullptr) << N(c.arg);
    EXPECT_EQ(std::wstring(row->name), c.want) << N(c.arg);
    EXPECT_EQ(value, c.value) << N(c.arg);
  }
  // A bare "--" ends the options and is not one itself, so the parser can tell it apart from an
  // argument such as "-x".
  EXPECT_FALSE(IsOptionArg(L"--"));
  EXPECT_FALSE(IsOptionArg(L"/etc"));
  EXPECT_TRUE(IsOptionArg(L"-x"));
  std::wstring_view v;
  EXPECT_TRUE(IsDestinationArg(L"-to=/a", &v));
  EXPECT_EQ(v, L"/a");
  // An empty destination still counts as the destination argument; the name matches in either
  // case. The '=' is part of the match, which keeps "--to_date=1" from being taken for "--to".
  EXPECT_TRUE(IsDestinationArg(L"--TO=", &v));
  EXPECT_FALSE(IsDestinationArg(L"--to_date=1"));
  EXPECT_FALSE(IsDestinationArg(L"/to=/a"));
}

// Every option the usage text shows is read as that option, not as a shorter one.
TEST(OptionTable, EveryUsageOptionIsRecognisedAsItself) {
  // The names are taken from the usage text itself, so an option added there without a table row
  // fails here. "[--to=dest_dir]" gives the name "to" with '=' after it, is tried as "--to=v" and
  // must find the row "to=".
  const std::wstring& usage = UsageText();
  int seen = 0;
  for (size_t pos = usage.find(L"[--"); pos != std::wstring::npos;
       pos = usage.find(L"[--", pos + 1)) {
    // The name starts three characters after the bracket and ends at '=', '[' or ']'. A name
    // followed by '[' has an optional part and is tried as a bare switch.
    size_t end = usage.find_first_of(L"=[]", pos + 3);
    ASSERT_NE(end, std::wstring::npos);
    std::wstring name = usage.substr(pos + 3, end - pos - 3);
    if (name.empty()) continue;  // "[--]": the end of the options
    bool withValue = usage[end] == L'=';
    std::wstring arg = L"--" + name + (withValue ? L"=v" : L"");
    const CommandLineParser::OptionRow* row = CommandLineParser::FindOption(arg);
    ASSERT_NE(row, nullptr) << N(arg);
    std::wstring tableName = row->name;
    // Finding some row is not enough: a shorter switch could match the beginning of the name and
    // take the rest as its value, as "--logfile" does with "log".
    EXPECT_EQ(tableName, name + (withValue ? L"=" : L"")) << N(arg);
    seen++;
  }
  // Guards against an empty pass: if the layout of the usage text changed, the search would find
  // nothing and the loop would check nothing.
  EXPECT_GE(seen, 40);
  EXPECT_EQ(usage.find(L"utf8"), std::wstring::npos);
  EXPECT_EQ(usage.find(L" [/"), std::wstring::npos);
  // Messages append their own line end after the usage, so the text itself must not bring one.
  EXPECT_NE(usage.back(), L'\n');
}

// Names are found in any case but must be complete: "DIFF" is found, "dif" is not. Find returns -1
// for a missing name, so its result has to be checked before it is used as an index.
TEST(CommandListTest, MoveVariantAndTestCommand) {
  CommandList list;
  list.Build(0, 0);
  ASSERT_EQ(list.Count(), 10);
  EXPECT_EQ(list.Find(L"DIFF"), 1);
  int move = list.Find(L"move");
  ASSERT_GE(move, 0);
  EXPECT_EQ(list[move].overwrite, OW_SIZE_DATE);
  EXPECT_EQ(std::wstring(list[move].DisplayText()), L"Move (Size/Date)");
  EXPECT_EQ(list.Find(L"test"), -1);
  EXPECT_EQ(list.Find(L"dif"), -1);

  // A second Build replaces the rows rather than adding to them: the count becomes 11, not 21.
  // With these arguments move overwrites unconditionally and the test command appears.
  list.Build(1, 1);
  ASSERT_EQ(list.Count(), 11);
  EXPECT_EQ(list[list.Find(L"move")].overwrite, OW_ALWAYS);
  EXPECT_EQ(list[list.Find(L"test")].mode, JOB_TEST_WRITE);
  EXPECT_EQ(std::wstring(list[list.Find(L"verify_check")].DisplayText()), L"TW Verify Info Check");
}

// ---- Date and size limits ------------------------------------------------------------------

class ZoneScope {
 public:
  // Sets the zone for the whole process until the scope ends. An absent TZ is remembered apart
  // from an empty one, because the C library treats them differently: absent means the system's
  // zone.
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
    // returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts the former zone back so that later tests in this process do not run in the zone of this
  // one. tzset is called again because some conversion functions need not reread TZ themselves.
  ~ZoneScope() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Builds expected values from UTC fields. timegm ignores TZ, so the result is the same inside a
// ZoneScope. tm counts years from 1900 and months from 0, hence the two adjustments; milliseconds
// are passed on as nanoseconds, so 999 becomes 999000000.
int64_t Utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return FileTimeFromUnix(timegm(&tm), int64_t{ms} * 1000000);
}

TEST(DateLimit, AbsoluteFormsInLocalTimeWithDaylightSaving) {
  // Central Europe: UTC+1 in winter, UTC+2 from the last Sunday of March.
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const wchar_t* text;
    bool upper;
    int64_t want;
  } cases[] = {
      {L"20230701", false, Utc(2023, 6, 30, 22, 0, 0)},
      {L"20230701", true, Utc(2023, 7, 1, 21, 59, 59, 999)},
      {L"20230101", false, Utc(2022, 12, 31, 23, 0, 0)},
      {L"2023-07-01 12:34", false, Utc(2023, 7, 1, 10, 34, 0)},
      {L"2023/07/01 12:34", true, Utc(2023, 7, 1, 10, 34, 59, 999)},
      {L"2023070112", true, Utc(2023, 7, 1, 10, 59, 59, 999)},
      {L"20230701 123456", false, Utc(2023, 7, 1, 10, 34, 56)},
      {L"20230701123456", true, Utc(2023, 7, 1, 10, 34, 56, 999)},
      {L"16010102", false, Utc(1601, 1, 2, 0, 0, 0) - 3600LL * 10000000},
      // Local midnight of the first day is before the first file time: refused at either end.
      {L"16010101", false, -1},
      {L"16010101", true, -1},
      {L"1601010101", true, Utc(1601, 1, 1, 0, 59, 59, 999)},
      {L"2023/7/1", false, -1},  // a run of one digit
      {L"20231301", false, -1},  // month 13
      {L"20230230", false, -1},  // 30 February
      {L"20230701 25", false, -1},
      {L"16001231", false, -1},  // before the smallest form
      {L"abc", false, -1},
      {L"2023.07.01", false, -1},
      {L"", false, -1},
      {L"202307011234567890", false, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDateLimit(c.text, c.upper), c.want) << N(c.text);
}

// The sign is required, and the unit's case matters: "D" is days and "m" minutes, while "-1d" is
// refused. A number too large to represent is refused with -1 rather than wrapped into some other
// date.
TEST(DateLimit, RelativeForms) {
  // A fixed present makes exact comparison possible. "-90m" is 90 * 60 = 5400 seconds before it.
  const int64_t now = Utc(2024, 3, 1, 12, 0, 0);
  // File times count 100 ns steps, so one second is 10000000 of them.
  const int64_t s = 10000000;
  struct Case {
    const wchar_t* text;
    int64_t want;
  } cases[] = {
      {L"-1D", now - 86400 * s},
      {L"+2h", now + 7200 * s},
      {L"-52W", now - 52 * 604800 * s},
      {L"-90m", now - 5400 * s},
      {L"+30s", now + 30 * s},
      {L"-1d", -1},
      {L"-1", -1},
      {L"-1X", -1},
      {L"-99999999999999999999D", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDateLimitAt(c.text, false, now), c.want) << N(c.text);
  // Without a given time the clock is read.
  int64_t before = CurrentFileTime();
  // The clock moves between the calls, so the result is bracketed: it may not lie before one day
  // ahead of the first reading, nor after one day ahead of the second.
  int64_t got = ParseDateLimit(L"-1D", false);
  EXPECT_GE(got, before - 86400 * s);
  EXPECT_LE(got, CurrentFileTime() - 86400 * s);
}

TEST(SizeLimit, Forms) {
  struct Case {
    const wchar_t* text;
    int64_t want;
  } cases[] = {
      {L"100", 100},
      {L"1K", 1024},
      {L"1k", 1024},
      {L"100M", 100 << 20},
      {L"2G", 2LL << 30},
      {L"1T", 1LL << 40},
      {L"5 ", 5},
      {L" 7k\t", 7168},
      {L"010", 10},
      {L"08", 8},
      {L"0", 0},
      {L"0x10", kBadSizeLimit},
      {L"1k1", kBadSizeLimit},
      {L"1kb", kBadSizeLimit},
      {L"1KiB", kBadSizeLimit},
      {L"1 K", kBadSizeLimit},
      {L"5 junk", kBadSizeLimit},
      {L"+5", kBadSizeLimit},
      {L"-0", kBadSizeLimit},
      {L"", kNoSizeLimit},
      {L" \t\r\n", kNoSizeLimit},
      {L"1X", kBadSizeLimit},
      {L"-1", kBadSizeLimit},
      {L"K", kBadSizeLimit},
      {L"1.5M", kBadSizeLimit},
      {L"3000000000", 3000000000LL},
      {L"99999999T", kBadSizeLimit},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSizeLimit(c.text), c.want) << N(c.text);
}

// ---- List files ------------------------------------------------------------------------------

std::string Utf16Le(std::u16string_view s, bool bom) {
  // The mark is the unit U+FEFF with its low byte first, like the units below. A character outside
  // the basic plane already arrives as two units in the view and needs no special step.
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Each line is a name exactly as written (Linux names may begin or end with blanks and hold
// quotes); only the line end, LF or CR LF, is removed, and empty lines are skipped.
TEST(PathListFileTest, EightBitLists) {
  const struct {
    std::string bytes;
    std::vector<std::wstring> want;
  } cases[] = {
      {"\xEF\xBB\xBF/a b\r\n/rel/x\n", {L"/a b", L"/rel/x"}},
      {"/d/report \n", {L"/d/report "}},
      {"  rel/x  \r\n", {L"  rel/x  "}},
      {" \r\n\n", {L" "}},
      {"\"/q\"\"uo\"\n/a\"b\n", {L"\"/q\"\"uo\"", L"/a\"b"}},
      {"/tab\t\n/cr\r\r\n/lone\rcr\n", {L"/tab\t", L"/cr\r", L"/lone\rcr"}},
      {"/\xC3\xA9t\xC3\xA9", {L"/\u00e9t\u00e9"}},
      {"\n\r\n\n/only\n\n", {L"/only"}},
      {"\xEF\xBB\xBF", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PathListLines(c.bytes, false), c.want) << c.bytes;
  // A legacy 8-bit name keeps its bytes.
  auto got = PathListLines("/caf\xE9\n", false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(utf::Encode(got[0]), "/caf\xE9");
}

TEST(PathListFileTest, Utf16Lists) {
  auto got = PathListLines(Utf16Le(u"/x\r\n/\U0001F600y\n\n  /z  ", true), true);
  EXPECT_EQ(got, (std::vector<std::wstring>{L"/x", L"/\U0001F600y", L"  /z  "}));
  got = PathListLines(Utf16Le(u"/nobom", false) + "\x41", true);  // odd last byte dropped
  EXPECT_EQ(got, (std::vector<std::wstring>{L"/nobom"}));
  EXPECT_TRUE(PathListLines("\xFF\xFE", true).empty());
}

TEST(PathListFileTest, ReadRegistersOnlyNewPaths) {
  treeutil::TempDir dir("cmdline");
  ASSERT_TRUE(treeutil::WriteFile(dir.Sub("a.txt"), "/one\n/two\n/one\n"));
  ASSERT_TRUE(treeutil::WriteFile(dir.Sub("b.txt"), Utf16Le(u"/two\r\n/one", true)));
  ASSERT_TRUE(treeutil::WriteFile(dir.Sub("empty.txt"), ""));
  ASSERT_TRUE(treeutil::WriteFile(dir.Sub("blank.txt"), "\n\r\n\n"));
  PathArray paths;
  const struct {
    std::string name;
    bool utf16;
    ListFileRead want;
  } reads[] = {
      {"a.txt", false, ListFileRead::kAdded},
      {"b.txt", true, ListFileRead::kNothingNew},
      {"empty.txt", false, ListFileRead::kNoLines},
      {"blank.txt", false, ListFileRead::kNoLines},
      {"missing.txt", false, ListFileRead::kCannotRead},
      {"", false, ListFileRead::kCannotRead},  // the directory itself
  };
  for (const auto& c : reads) {
    EXPECT_EQ(ReadPathListFile(dir.WSub(c.name), &paths, c.utf16), c.want) << c.name;
  }
  EXPECT_EQ(paths.Count(), 2);
  // A line holding a NUL names no path; cut there it would name another: nothing is taken.
  for (bool utf16 : {false, true}) {
    const std::string bytes = utf16 ? Utf16Le(u"/new/one\n/data/keep", false) +
                                          std::string("\0\0", 2) + Utf16Le(u".bak\n", false)
                                    : std::string("/new/one\n/data/keep\0.bak\n", 25);
    ASSERT_TRUE(treeutil::WriteFile(dir.Sub("nul.txt"), bytes));
    PathArray fresh;
    EXPECT_EQ(ReadPathListFile(dir.WSub("nul.txt"), &fresh, utf16), ListFileRead::kHoldsNul)
        << utf16;
    EXPECT_EQ(fresh.Count(), 0) << utf16;
  }
  EXPECT_EQ(paths.Count(), 2);
}

// ---- Whole command lines ------------------------------------------------------------------------

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A destination remembered from earlier runs, so tests can see when a parse drops it and when
    // it is kept.
    dlg.settings.histories[HIST_DST] = {L"/history/dst"};
    dlg.settings.EnsureBuiltInFinishActions();
    FinishAction mine;
    mine.title.Set(L"Beep twice");
    dlg.settings.AddFinishAction(mine);
    StoredJob job;
    job.title = L"Nightly";
    job.cmd = L"sync";
    // One path is repeated and one is quoted for its blank, so applying the job must give two
    // sources, not three.
    job.src = L"/data/a;\"/data/b c\";/data/a";
    job.dst = L"/backup/";
    job.acl = 1;
    job.filter = 1;
    job.minSizeFilter = L"1K";
    dlg.settings.jobs.push_back(job);
    // The same object is changed and pushed again, so this second job also carries acl and the
    // size filter. A refused job can then be caught leaving its fields behind in the form.
    job.title = L"TestOnly";
    job.cmd = L"test";
    dlg.settings.jobs.push_back(job);
    dlg.settings.is_errlog = 0;  // no main log from these parses
    // Comes last because the form and the command list are made from the settings filled in above.
    Prepare();
  }
  void Prepare() {
    dlg.Prepare();
    // Must follow dlg.Prepare, which starts the form afresh from the settings and would undo it.
    dlg.jobForm.logOn = false;
  }
  // One parse per driver, as in a run: the form starts from the settings (unless fresh is
  // false, for a form a test has changed by hand).
  ParseOutcome Parse(std::vector<std::wstring> args, bool fresh = true) {
    if (fresh) Prepare();
    // The parser expects the program's name in front, as in argv, so tests pass just the arguments
    // after it.
    args.insert(args.begin(), L"twk");
    // Without this, a message left by an earlier parse could satisfy a check on the present one.
    dlg.lastMessage.clear();
    result = dlg.ParseArgs(args);
    return result.outcome;
  }
  std::wstring Cmd() const { return dlg.cmdList[dlg.jobForm.cmdIndex].name; }
  static std::wstring Cwd() {
    std::wstring cwd;
    plat::GetCurrentDir(&cwd);
    return cwd;
  }

  TMainDlg dlg;
  // Bound to the form inside dlg, which therefore has to be declared first. Preparing again
  // refills that same object, so the reference stays good for the whole test.
  JobForm& f = dlg.jobForm;
  ParseResult result;  // of the latest Parse
};

TEST_F(ParseTest, SwitchesAndTheirEffects) {
  ASSERT_EQ(Parse({L"--verifyinfo", L"--force_close", L"--auto_close", L"--logfile=x.log",
                   L"--speed=11", L"--linkdest=300000", L"--force_start=5", L"--error_stop",
                   L"--balloon=false", L"--disk_mode=SAME", L"--dlsvt=always", L"--time_allow=1500",
                   L"--wipe_del", L"--new", L"/src", L"--to=/dst"}),
            ParseOutcome::kExecute)
      << N(dlg.lastMessage);
  EXPECT_TRUE(f.verifyInfoOn);
  // The name verify is a prefix of verifyinfo; the longer option must not turn on the plain
  // verification as well.
  EXPECT_FALSE(f.verifyOn);
  EXPECT_EQ(f.autoClose, 2);
  EXPECT_EQ(f.mainLogPath, L"x.log");
  EXPECT_EQ(f.speedLevel, 11);
  EXPECT_TRUE(f.linkDest);
  EXPECT_EQ(f.linkTableSize, 300000);
  // A count is stored in two fields: 2 here says that a number was given, and parallelLimit holds
  // the 5. The bare switch gives 1 and "=false" gives 0.
  EXPECT_EQ(f.forceStart, 2);
  EXPECT_EQ(f.parallelLimit, 5);
  EXPECT_FALSE(f.nonstop);
  // The lowest bit alone stands for the balloon, so the other bits are left out of the comparison.
  EXPECT_EQ(f.finishNotify & 1, 0u);
  EXPECT_EQ(f.diskMode, 1);
  EXPECT_EQ(f.dlsvtMode, 2);
  EXPECT_EQ(f.timeGraceMs, 1500);
  EXPECT_TRUE(f.wipeDel);
  // Neither confirmation switch is on this command line, yet both fields must end up on for a
  // command line that runs a job.
  EXPECT_TRUE(f.noConfirmDel);
  EXPECT_TRUE(f.noConfirmStop);
  EXPECT_EQ(f.srcList, (std::vector<std::wstring>{L"/src"}));
  EXPECT_EQ(f.dstDir, L"/dst");
}

// Each switch sets its own field: bare or an "on" word turns it on, an "off" word off, and
// any other value is refused with the option named, the field left alone.
TEST_F(ParseTest, SwitchesSetTheirFields) {
  const struct {
    const wchar_t* option;
    bool JobForm::*field;
    bool inverse;  // the switch turns the field off
  } cases[] = {
      {L"reparse", &JobForm::reparseOn, false},
      {L"skip_empty_dir", &JobForm::skipEmptyDir, false},
      {L"verifyinfo", &JobForm::verifyInfoOn, false},
      {L"verify", &JobForm::verifyOn, false},
      {L"low_io", &JobForm::lowIoOn, false},
      {L"overwrite_del", &JobForm::wipeDel, false},
      {L"wipe_del", &JobForm::wipeDel, false},
      {L"acl", &JobForm::aclOn, false},
      {L"stream", &JobForm::streamOn, false},
      {L"recreate", &JobForm::recreateOn, false},
      {L"open_window", &JobForm::openWindow, false},
      {L"listing", &JobForm::listingOnly, false},
      {L"error_stop", &JobForm::nonstop, true},
  };
  const struct {
    const wchar_t* value;
    bool on;
  } values[] = {{L"", true},     {L"=TRUE", true}, {L"=yes", true},
                {L"=ON", true},  {L"=1", true},    {L"=FALSE", false},
                {L"=No", false}, {L"=off", false}, {L"=0", false}};
  for (const auto& c : cases) {
    for (const auto& v : values) {
      const bool want = v.on != c.inverse;
      Prepare();
      f.*c.field = !want;
      const std::wstring arg = L"--" + std::wstring(c.option) + v.value;
      EXPECT_EQ(Parse({arg, L"--no_exec"}, false), ParseOutcome::kNoExec) << N(arg);
      EXPECT_EQ(f.*c.field, want) << N(arg);
    }
    for (const wchar_t* value : {L"=garbage", L"=2", L"=", L"x"}) {
      Prepare();
      const bool before = f.*c.field;
      const std::wstring arg = L"--" + std::wstring(c.option) + value;
      EXPECT_EQ(Parse({arg, L"/s", L"--to=/d"}, false), ParseOutcome::kRejected) << N(arg);
      EXPECT_EQ(dlg.lastMessage, L"Option error: " + arg +
                                     L" has an invalid value (expected true, false, yes, no, "
                                     L"on, off, 1 or 0)");
      EXPECT_EQ(f.*c.field, before) << N(arg);
    }
  }
}

// Each text option fills its own field; the filter fields switch filtering on.
TEST_F(ParseTest, TextOptionsFillTheirFields) {
  const struct {
    const wchar_t* option;
    std::wstring JobForm::*field;
    bool filters, byDateOrSize;
  } cases[] = {
      {L"include=", &JobForm::includeFilter, true, false},
      {L"exclude=", &JobForm::excludeFilter, true, false},
      {L"from_date=", &JobForm::fromDateText, true, true},
      {L"to_date=", &JobForm::toDateText, true, true},
      {L"min_size=", &JobForm::minSizeText, true, true},
      {L"max_size=", &JobForm::maxSizeText, true, true},
  };
  for (const auto& c : cases) {
    Prepare();
    f.filterOn = false;
    f.extFilterOn = false;
    const std::wstring arg = L"--" + std::wstring(c.option) + L"v1";
    EXPECT_EQ(Parse({arg, L"--no_exec"}, false), ParseOutcome::kNoExec) << N(arg);
    EXPECT_EQ(f.*c.field, L"v1") << N(arg);
    EXPECT_EQ(f.filterOn, c.filters) << N(arg);
    EXPECT_EQ(f.extFilterOn, c.byDateOrSize) << N(arg);
  }
}

TEST_F(ParseTest, SpeedLogAndLinkValues) {
  struct Case {
    std::vector<std::wstring> args;
    int32_t speed;
  } speeds[] = {
      {{L"--speed=0"}, 0},    {{L"--speed=9"}, 9},         {{L"--auto_slow=FALSE"}, 11},
      {{L"--auto_slow"}, 10}, {{L"--speed=autoslow"}, 10}, {{L"--speed=suspend"}, 0},
      {{L"--speed=5"}, 5},    {{L"--speed=Full"}, 11},
  };
  for (auto& c : speeds) {
    Prepare();
    c.args.push_back(L"--no_exec");
    EXPECT_EQ(Parse(c.args), ParseOutcome::kNoExec);
    EXPECT_EQ(f.speedLevel, c.speed) << N(c.args[0]);
  }
  // "--logfile" is --log with the value "file", which is no switch value.
  EXPECT_EQ(Parse({L"--logfile", L"--no_exec"}), ParseOutcome::kRejected);

  Prepare();
  EXPECT_EQ(Parse({L"--linkdest=299999", L"/s", L"--to=/d"}), ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage, L"Illegal Command: Too small(<300000) hashtable for linkdest");
  Prepare();
  f.linkDest = true;
  Parse({L"--linkdest=0", L"--no_exec"}, false);
  EXPECT_FALSE(f.linkDest);

  struct FileLog {
    const wchar_t* arg;
    int32_t use;
    const wchar_t* name;
  } fileLogs[] = {{L"--filelog", 1, L""},
                  {L"--filelog=TRUE", 1, L""},
                  {L"--filelog=false", 0, L""},
                  {L"--filelog=my.log", 2, L"my.log"}};
  for (const FileLog& c : fileLogs) {
    Prepare();
    f.fileLogUse = 9;
    Parse({c.arg, L"--no_exec"}, false);
    EXPECT_EQ(f.fileLogUse, c.use) << N(c.arg);
    EXPECT_EQ(f.fileLogName, c.name) << N(c.arg);
  }
  Prepare();
  EXPECT_EQ(Parse({L"--logfile=" + std::wstring(260, L'x'), L"--no_exec"}),
            ParseOutcome::kRejected);
}

// A value an option does not take is refused with the option named, never replaced by a
// default (a negative time allowance made every later run copy everything again).
TEST_F(ParseTest, BufferSizeIsAWholeNumberOfMiB) {
  Prepare();
  EXPECT_EQ(Parse({L"--bufsize=64", L"--no_exec"}, false), ParseOutcome::kNoExec);
  EXPECT_EQ(f.bufSizeText, L"64");
}

TEST_F(ParseTest, BadValuesAreRefused) {
  const struct {
    const wchar_t* arg;
    const wchar_t* expected;
  } cases[] = {
      {L"--speed=abc", L"full, autoslow, suspend or 1-9"},
      {L"--speed=99", L"full, autoslow, suspend or 1-9"},
      {L"--speed=-1", L"full, autoslow, suspend or 1-9"},
      {L"--time_allow=-5", L"milliseconds from 0 to 2147483647"},
      {L"--time_allow=abc", L"milliseconds from 0 to 2147483647"},
      {L"--time_allow=99999999999999999999", L"milliseconds from 0 to 2147483647"},
      {L"--time_allow=", L"milliseconds from 0 to 2147483647"},
      {L"--force_start=abc", L"true, false or the number of jobs that may run at once"},
      {L"--force_start=-2", L"true, false or the number of jobs that may run at once"},
      {L"--disk_mode=xyz", L"diff, same or auto"},
      {L"--dlsvt=xyz", L"none, auto or always"},
      {L"--error_stop=nope", L"true, false, yes, no, on, off, 1 or 0"},
      {L"--auto_slow=2", L"true, false, yes, no, on, off, 1 or 0"},
      {L"--balloon=", L"true, false, yes, no, on, off, 1 or 0"},
      {L"--estimate=garbage", L"true, false, yes, no, on, off, 1 or 0"},
      {L"--no_confirm_del=maybe", L"true, false, yes, no, on, off, 1 or 0"},
      {L"--bufsize=abc", L"MiB from 1 to 1048576"},
      {L"--bufsize=64MB", L"MiB from 1 to 1048576"},
      {L"--bufsize=0", L"MiB from 1 to 1048576"},
      {L"--bufsize=", L"MiB from 1 to 1048576"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse({c.arg, L"/s", L"--to=/d"}), ParseOutcome::kRejected) << N(c.arg);
    EXPECT_EQ(dlg.lastMessage, std::wstring(L"Option error: ") + c.arg +
                                   L" has an invalid value (expected " + c.expected + L")");
  }
  const struct {
    const wchar_t* arg;
    int32_t JobForm::*field;
    int32_t want;
  } good[] = {
      {L"--disk_mode=auto", &JobForm::diskMode, 0},
      {L"--disk_mode=Diff", &JobForm::diskMode, 2},
      {L"--dlsvt=none", &JobForm::dlsvtMode, 0},
      {L"--force_start", &JobForm::forceStart, 1},
      {L"--force_start=false", &JobForm::forceStart, 0},
  };
  for (const auto& c : good) {
    ASSERT_EQ(Parse({c.arg, L"/s", L"--to=/d"}), ParseOutcome::kExecute) << N(c.arg);
    EXPECT_EQ(f.*c.field, c.want) << N(c.arg);
  }
}

TEST_F(ParseTest, FinishActionsByExactTitle) {
  Parse({L"--postproc=Beep twice", L"--no_exec"});
  EXPECT_EQ(f.postProcIndex, dlg.settings.FindFinishAction(L"Beep twice"));
  // The built-in actions were added first, so the fixture's own action cannot be at index 0.
  EXPECT_GE(f.postProcIndex, 1);
  // Titles compare exactly, and a title that names no action is refused: a mistyped one must
  // not pass for an action that will run.
  EXPECT_EQ(Parse({L"--postproc=Beep twice", L"--postproc=beep twice", L"--no_exec"}),
            ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage,
            L"Option error: --postproc=beep twice has an invalid value (expected the title of a "
            L"finish action or FALSE)");
  Parse({L"--postproc=false", L"--no_exec"});
  // -1 stands for no action, as every real index is 0 or more.
  EXPECT_EQ(f.postProcIndex, -1);
}

TEST_F(ParseTest, SourcesDestinationAndTheEndOfOptions) {
  const std::wstring cwd = Cwd();
  // An option after the first source is refused, except one final --to=.
  EXPECT_EQ(Parse({L"/a", L"--acl", L"--to=/d"}), ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage,
            L"Too few/many argument: --acl stands after the sources (options come before them)");
  EXPECT_EQ(Parse({L"/a", L"--to=/d", L"/b"}), ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage,
            L"Too few/many argument: /b stands after the destination (--to= comes last)");

  // The trailing destination is completed and keeps its trailing '/'; a leading one is not.
  ASSERT_EQ(Parse({L"/a/./b/../c", L"rel", L"/a/c", L"--to=out/"}), ParseOutcome::kExecute);
  EXPECT_EQ(f.srcList, (std::vector<std::wstring>{L"/a/c", cwd + L"/rel"}));
  EXPECT_EQ(f.dstDir, cwd + L"/out/");
  ASSERT_EQ(Parse({L"--to=out", L"/a"}), ParseOutcome::kExecute);
  EXPECT_EQ(f.dstDir, L"out");

  // After "--" every argument is a source, except a final --to=.
  ASSERT_EQ(Parse({L"--", L"-dash", L"--acl", L"-to=/d/"}), ParseOutcome::kExecute);
  EXPECT_EQ(f.srcList, (std::vector<std::wstring>{cwd + L"/-dash", cwd + L"/--acl"}));
  EXPECT_EQ(f.dstDir, L"/d/");
  ASSERT_EQ(Parse({L"--cmd=delete", L"--", L"--to=x", L"-y"}), ParseOutcome::kExecute);
  EXPECT_EQ(f.srcList, (std::vector<std::wstring>{cwd + L"/--to=x", cwd + L"/-y"}));
  // Without "--" a source that begins with '-' is taken for an option.
  EXPECT_EQ(Parse({L"-dash", L"--to=/d"}), ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage.substr(0, 41), L"Illegal Command: -dash is not recognized.");

  // Nothing to do: sources without a destination for a copy; Delete needs none.
  EXPECT_EQ(Parse({L"--cmd=diff", L"/a"}), ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage, UsageText());
  EXPECT_EQ(Parse({L"--cmd=delete", L"/a"}), ParseOutcome::kExecute);
  EXPECT_TRUE(f.dstDir.empty());  // the history's destination was cleared
  EXPECT_EQ(Parse({L"--cmd=verify_read", L"/a"}), ParseOutcome::kExecute);
  EXPECT_EQ(Parse({L"--cmd=diff", L"--to=/d"}), ParseOutcome::kRejected);  // no source
}

TEST_F(ParseTest, CommandsOfferedByTheSettings) {
  EXPECT_EQ(Parse({L"--cmd=test", L"/a", L"--to=/d"}), ParseOutcome::kRejected);
  // A bad command name ends with a line break but no usage text, unlike an unknown option.
  EXPECT_EQ(dlg.lastMessage, L"Illegal Command: --cmd=test is not recognized.\n");
  dlg.settings.test_mode = 1;
  dlg.settings.move_attr = 1;
  // The list of offered commands is built from the settings, so a change to them takes effect once
  // it has been built again.
  Prepare();
  ASSERT_EQ(Parse({L"--cmd=test", L"/a", L"--to=/d"}), ParseOutcome::kExecute);
  EXPECT_EQ(Cmd(), L"test");
  ASSERT_EQ(Parse({L"--cmd=move", L"/a", L"--to=/d"}), ParseOutcome::kExecute);
  EXPECT_EQ(dlg.cmdList[f.cmdIndex].overwrite, OW_ALWAYS);
  ASSERT_EQ(Parse({L"--cmd=DIFF", L"/a", L"--to=/d"}), ParseOutcome::kExecute);
  EXPECT_EQ(Cmd(), L"diff");
}

TEST_F(ParseTest, StoredJobsAndOrder) {
  // An option before --job= is overwritten by the job, one after it wins.
  ASSERT_EQ(Parse({L"--acl=FALSE", L"--job=nightly"}), ParseOutcome::kExecute)
      << N(dlg.lastMessage);
  EXPECT_TRUE(f.aclOn);
  EXPECT_EQ(Cmd(), L"sync");
  // The title was found in another case, and the job's source text was split at ';' with its
  // quotes removed and the repeated path dropped.
  EXPECT_EQ(f.srcList, (std::vector<std::wstring>{L"/data/a", L"/data/b c"}));
  EXPECT_EQ(f.dstDir, L"/backup/");
  EXPECT_TRUE(f.filterOn);
  EXPECT_TRUE(f.extFilterOn);  // the job filters by size
  EXPECT_EQ(f.minSizeText, L"1K");
  EXPECT_EQ(result.appliedJobTitle, L"Nightly");
  EXPECT_EQ(dlg.appliedJobTitle, L"Nightly");  // the title the job's log header shows

  Prepare();
  ASSERT_EQ(Parse({L"--job=Nightly", L"--acl=FALSE", L"--cmd=diff", L"/other"}),
            ParseOutcome::kExecute);
  EXPECT_FALSE(f.aclOn);
  EXPECT_EQ(Cmd(), L"diff");
  EXPECT_EQ(f.srcList,
            (std::vector<std::wstring>{L"/other"}));  // command-line sources replace the job's
  // Each part is replaced on its own: new sources leave the job's destination in force.
  EXPECT_EQ(f.dstDir, L"/backup/");

  Prepare();
  EXPECT_EQ(Parse({L"--job=nope", L"/a", L"--to=/d"}), ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage, L"Illegal Command: Specified Job can not be found: nope");

  // A job whose command this run does not offer changes nothing, and the history's
  // destination is not used for the sources that follow.
  Prepare();
  EXPECT_EQ(Parse({L"--job=TestOnly", L"/a"}), ParseOutcome::kRejected);
  EXPECT_TRUE(f.dstDir.empty());
  // TestOnly asks for acl, so a field that is still off shows that the job was refused before it
  // was applied.
  EXPECT_FALSE(f.aclOn);
}

TEST_F(ParseTest, FiltersAndEstimate) {
  ASSERT_EQ(Parse({L"--include=*.c", L"/a", L"--to=/d"}), ParseOutcome::kExecute);
  EXPECT_TRUE(f.filterOn);
  EXPECT_FALSE(f.extFilterOn);
  Prepare();
  ASSERT_EQ(Parse({L"--max_size=1M", L"/a", L"--to=/d"}), ParseOutcome::kExecute);
  EXPECT_TRUE(f.filterOn);
  EXPECT_TRUE(f.extFilterOn);

  // Without --estimate the command line counts nothing first, whatever the setting says.
  dlg.settings.estimate_mode = 1;
  Prepare();
  ASSERT_TRUE(f.estimateOn);
  ASSERT_EQ(Parse({L"/a", L"--to=/d"}), ParseOutcome::kExecute);
  EXPECT_FALSE(f.estimateOn);
  Prepare();
  ASSERT_EQ(Parse({L"--estimate", L"/a", L"--to=/d"}), ParseOutcome::kExecute);
  EXPECT_TRUE(f.estimateOn);
  ASSERT_EQ(Parse({L"--estimate=no", L"/a", L"--to=/d"}), ParseOutcome::kExecute);
  EXPECT_FALSE(f.estimateOn);
  dlg.settings.estimate_mode = 0;
  Prepare();
  ASSERT_EQ(Parse({L"--estimate=1", L"/a", L"--to=/d"}), ParseOutcome::kExecute);
  EXPECT_TRUE(f.estimateOn);
}

TEST_F(ParseTest, RunsWithoutAJob) {
  // --no_exec, --updated and a lone --ini= show the usage; --updated keeps the form.
  EXPECT_EQ(Parse({L"--no_exec", L"/a", L"--to=/d"}), ParseOutcome::kNoExec);
  EXPECT_EQ(dlg.lastMessage, UsageText());
  EXPECT_EQ(Parse({L"--updated"}), ParseOutcome::kNoExec);
  // Still the destination from the history: a parse that shows the usage this way must not clear
  // the form as one with sources does.
  EXPECT_EQ(f.dstDir, L"/history/dst");
  Prepare();
  EXPECT_EQ(Parse({L"--ini=other.ini"}), ParseOutcome::kNoExec);
  EXPECT_EQ(f.dstDir, L"/history/dst");
  // The unknown option behind --upd_only is never reported, because the parse ends at --upd_only.
  EXPECT_EQ(Parse({L"--upd_only", L"--bogus"}), ParseOutcome::kClose);
  EXPECT_EQ(f.autoClose, 3);
  EXPECT_EQ(Parse({L"--runas=1,2,<a><b><c>"}), ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage, L"Option error: Not Admin or Failed to read parent window info");
}

TEST_F(ParseTest, MessagesOfRefusedArguments) {
  EXPECT_EQ(Parse({L"--utf8"}), ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage, L"Illegal Command: --utf8 is not recognized.\n\n" + UsageText());
  EXPECT_EQ(Parse({L"--srcfile=/nonexistent/list"}), ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage, L"Option error: Can't open: /nonexistent/list");
  // Bytes that are not UTF-8 and control characters are shown escaped.
  EXPECT_EQ(Parse({utf::Decode("--\xFF\x1b")}), ParseOutcome::kRejected);
  // Each of the two bytes becomes four visible characters, so the first line is 46 characters and
  // its line break makes 47.
  EXPECT_EQ(dlg.lastMessage.substr(0, 47), L"Illegal Command: --\\xff\\x1b is not recognized.\n");
  // In the tray mode of --no_ui the usage is not appended.
  EXPECT_EQ(Parse({L"--no_ui", L"--utf8"}), ParseOutcome::kRejected);
  EXPECT_EQ(dlg.lastMessage, L"Illegal Command: --utf8 is not recognized.\n");
  // The mode read before the refusal must survive in the result, so the caller knows how to
  // present the message.
  EXPECT_EQ(result.uiMode, kUiTray);
}

TEST_F(ParseTest, ListFilesComeBeforeCommandLineSources) {
  treeutil::TempDir dir("cmdline");
  ASSERT_TRUE(treeutil::WriteFile(dir.Sub("l8.txt"), "\xEF\xBB\xBF/from/list\n/shared\n"));
  ASSERT_TRUE(treeutil::WriteFile(dir.Sub("l16.txt"), Utf16Le(u"/wide\r\n", true)));
  ASSERT_EQ(Parse({L"--srcfile=" + dir.WSub("l8.txt"), L"--srcfile_w=" + dir.WSub("l16.txt"),
                   L"/cmd", L"/shared", L"--to=/d"}),
            ParseOutcome::kExecute)
      << N(dlg.lastMessage);
  EXPECT_EQ(f.srcList, (std::vector<std::wstring>{L"/from/list", L"/shared", L"/wide", L"/cmd"}));
  // A list that names no source, or none not given before, is refused and says so.
  ASSERT_TRUE(treeutil::WriteFile(dir.Sub("empty.txt"), ""));
  const struct {
    std::vector<std::wstring> args;
    std::wstring message;
  } refused[] = {
      {{L"--srcfile=" + dir.WSub("l8.txt"), L"--srcfile=" + dir.WSub("l8.txt")},
       L"Option error: No new sources in the list: " + dir.WSub("l8.txt")},
      {{L"--cmd=delete", L"--srcfile=" + dir.WSub("empty.txt")},
       L"Option error: No sources in the list: " + dir.WSub("empty.txt")},
      {{L"--srcfile_w=" + dir.WSub("empty.txt"), L"/cmd", L"--to=/d"},
       L"Option error: No sources in the list: " + dir.WSub("empty.txt")},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Parse(c.args), ParseOutcome::kRejected) << N(c.args[0]);
    EXPECT_EQ(dlg.lastMessage, c.message);
  }
}

// The parser alone, as the driver uses it: messages reach the sink it was given, with text and
// caption apart, and the form filled is the one handed to Parse.
TEST(CommandLineParserTest, MessagesGoToItsSink) {
  Settings settings;
  CommandList commands;
  commands.Build(0, 0);
  std::vector<std::wstring> shown;
  // The callback holds a reference to shown, so that vector has to outlive the parser.
  CommandLineParser parser(settings, commands,
                           [&](const std::wstring& text, const std::wstring& caption) {
                             shown.push_back(caption + L"|" + text);
                           });
  // The form is made for a given number of commands, so the list has to be built before this.
  JobForm form = DefaultJobForm(settings, commands.Count());
  ParseResult result = parser.Parse({L"twk", L"--no_ui=1", L"--speed=99"}, &form);
  EXPECT_EQ(result.outcome, ParseOutcome::kRejected);
  EXPECT_EQ(result.uiMode, kUiTray);
  // The caption arrives without the ": " that joins it to the text in the driver's own message.
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"Option error|--speed=99 has an invalid value "
                                              L"(expected full, autoslow, suspend or 1-9)"}));

  shown.clear();
  // The same parser and form are used again after a refused parse, to show that neither the tray
  // mode nor the bad speed gets in the way of the next one.
  result = parser.Parse({L"twk", L"--cmd=delete", L"--verify", L"/a"}, &form);
  EXPECT_EQ(result.outcome, ParseOutcome::kExecute);
  EXPECT_EQ(result.uiMode, kUiConsole);  // each parse starts afresh
  EXPECT_TRUE(result.appliedJobTitle.empty());
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(commands[form.cmdIndex].name, std::wstring(L"delete"));
  EXPECT_TRUE(form.verifyOn);
  EXPECT_EQ(form.srcList, (std::vector<std::wstring>{L"/a"}));
}

}  // namespace
