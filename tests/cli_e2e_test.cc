// The real program, run as a separate process: banner and usage, refused command lines with
// their messages and exit codes, the main log and its cross-process lock, list files in both
// encodings, stored jobs, sources that begin with '-', and the process set-up (broken pipes,
// open-file limit).
//
// Each test runs a copy of the program in a temporary directory, so that its settings file
// and main log are created next to that copy and nowhere else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver/main_log.h"
#include "driver/usage.h"
#include "foundation/utf.h"
#include "platform/lock_file.h"
#include "settings/settings.h"
#include "support/program_run.h"
#include "support/tree_util.h"

namespace {

using progrun::Child;
using progrun::Outcome;
using progrun::ReadAll;
using progrun::RunOptions;

std::string U8(const std::wstring& w) { return utf::Encode(w); }

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TWK_BIN");
    if (!bin || !*bin) GTEST_SKIP() << "TWK_BIN is not set (run through ctest)";
    program_ = dir_.Sub("twk");
    ASSERT_TRUE(treeutil::WriteFile(program_, ReadAll(bin), 0755));
    usage_ = U8(UsageText());
  }

  Outcome Twk(const std::vector<std::string>& args, RunOptions opt = {}) {
    if (opt.cwd.empty()) opt.cwd = dir_.path();
    Child child;
    EXPECT_TRUE(child.Start(program_, args, opt));
    return child.Finish();
  }

  std::string LogPath() const { return dir_.Sub("Tarnwick.log"); }

  // The two header lines every message prints on standard output.
  void ExpectHeader(const std::string& text) {
    static const std::regex header(
        "=================================================\ntwk\\(ver0\\.1\\.0( \\(Admin\\))?\\) "
        "start at "
        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\n");
    EXPECT_TRUE(std::regex_match(text, header)) << text;
    EXPECT_EQ(text.find("(Admin)") != std::string::npos, geteuid() == 0);
  }

  treeutil::TempDir dir_{"cli"};
  std::string program_;
  std::string usage_;
};

TEST_F(CliTest, BannerWithoutArguments) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--INSTALL"}}) {
    Outcome r = Twk(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, U8(BannerText()));
    EXPECT_EQ(r.err, "");
  }
  Outcome r = Twk({});
  EXPECT_NE(r.out.find("\n  " + usage_ + "\n\n"), std::string::npos);
  EXPECT_NE(r.out.find("[--] from_file_or_dir...  [--to=dest_dir]"), std::string::npos);
  // The settings file was made next to the program.
  EXPECT_NE(ReadAll(dir_.Sub("Tarnwick2.ini")).find("[main]"), std::string::npos);
}

TEST_F(CliTest, RefusedCommandLinesTheirMessagesAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"--utf8"}, 255, "twk: Illegal Command: --utf8 is not recognized.\n\n" + usage_ + "\n"},
      {{"/src", "--to=/d", "-x"},
       255,
       "twk: Too few/many argument: -x stands after the destination (--to= comes last)\n"},
      {{"/src", "--acl", "--to=/d"},
       255,
       "twk: Too few/many argument: --acl stands after the sources (options come before them)\n"},
      {{"--cmd=bogus", "/a", "--to=/d"},
       255,
       "twk: Illegal Command: --cmd=bogus is not recognized.\n\n"},
      {{"--cmd=test", "/a", "--to=/d"},
       255,
       "twk: Illegal Command: --cmd=test is not recognized.\n\n"},
      {{"--job=nope", "/a"}, 255, "twk: Illegal Command: Specified Job can not be found: nope\n"},
      {{"--linkdest=299999"},
       255,
       "twk: Illegal Command: Too small(<300000) hashtable for linkdest\n"},
      {{"--srcfile=/nonexistent/list"}, 255, "twk: Option error: Can't open: /nonexistent/list\n"},
      {{"--runas=1,0,<a><b><c>"},
       255,
       "twk: Option error: Not Admin or Failed to read parent window info\n"},
      {{"--cmd=diff", "/src"}, 255, "twk: " + usage_ + "\n"},  // nothing to do: no destination
      {{"-dash", "--to=/d"},
       255,
       "twk: Illegal Command: -dash is not recognized.\n\n" + usage_ + "\n"},
      {{"--no_exec", "/src", "--to=/d"}, 0, "twk: " + usage_ + "\n"},
      {{"--ini=other.ini"}, 0, "twk: " + usage_ + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string before = ReadAll(LogPath());
    Outcome r = Twk(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, c.err);
    ExpectHeader(r.out);
    // One whole record: the header, the message, an empty line.
    const std::string log = ReadAll(LogPath());
    ASSERT_GT(log.size(), before.size());
    ASSERT_EQ(log.compare(0, before.size(), before), 0);
    EXPECT_EQ(log.substr(before.size()), r.out + c.err.substr(5, c.err.size() - 6) + "\n\n");
  }
  // The lone --ini= made its settings file.
  EXPECT_NE(ReadAll(dir_.Sub("other.ini")).find("[main]"), std::string::npos);
}

TEST_F(CliTest, BadSettingsNameEndsAtOnce) {
  Outcome r = Twk({"--ini=sub/x.ini", "/a", "--to=/b"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.err, "twk: msg: --ini= option can't contain dirname. fname only.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadAll(LogPath()), "");
  EXPECT_EQ(ReadAll(dir_.Sub("Tarnwick2.ini")), "");  // nothing was loaded or written
}

// What the command line asked for reaches the job: its lines open the log header. The jobs
// only list (--listing) and name places inside the test's directory, so nothing outside it is
// touched.
TEST_F(CliTest, CommandLinesThatReachTheJob) {
  const std::string d = dir_.path();
  struct Case {
    std::vector<std::string> args;
    std::string job;
  } cases[] = {
      {{"--cmd=diff", "--listing", "--", "-weird", "--to=" + d + "/out/"},
       "<Source>  " + d + "/-weird\n<DestDir> " + d +
           "/out/\n<Command> Diff (Size/Date) (Listing only)"},
      {{"-cmd=diff", "--listing", "rel/a", d + "/abs/b/", "-to=out/"},
       "<Source>  " + d + "/rel/a; " + d + "/abs/b/\n<DestDir> " + d +
           "/out/\n<Command> Diff (Size/Date) (Listing only)"},
      // A real job (its source does not exist): the main log gets its record.
      {{"--cmd=sync",
        "--include=*.c",
        "--exclude=*.o",
        "--from_date=20230101",
        "--to_date=-1D",
        "--min_size=1K",
        "--max_size=1G",
        "--speed=9",
        "--auto_slow",
        "--low_io",
        "--auto_close",
        "--force_close",
        "--open_window",
        "--error_stop",
        "--force_start=2",
        "--balloon=true",
        "--no_confirm_del",
        "--no_confirm_stop",
        "--acl",
        "--stream",
        "--reparse",
        "--verify",
        "--linkdest",
        "--recreate",
        "--wipe_del",
        "--skip_empty_dir",
        "--dlsvt=auto",
        "--verifyinfo",
        "--time_allow=2000",
        "--disk_mode=diff",
        "--bufsize=256",
        "--estimate",
        "--log",
        "--filelog",
        "--logfile=my.log",
        "--postproc=FALSE",
        "--new",
        "--",
        d + "/src",
        "--to=" + d + "/dst/"},
       "<Source>  " + d + "/src\n<DestDir> " + d +
           "/dst/\n<Include> *.c\n<Exclude> *.o\n"
           "<Command> Sync (Size/Date) (with PerfectVerify ACL AltStream)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = Twk(c.args);
    EXPECT_EQ(r.exitCode, 255);  // nothing named exists
    EXPECT_NE(r.out.find(c.job + "\n"), std::string::npos) << r.out;
  }
  // --logfile= moved the main log of the last run.
  EXPECT_NE(ReadAll(dir_.Sub("my.log")).find("<Command> Sync"), std::string::npos);
  EXPECT_FALSE(treeutil::Exists(dir_.Sub("out"))) << "a listing wrote to its destination";
}

TEST_F(CliTest, ListFilesInBothEncodings) {
  // UTF-8 with a byte-order mark, a name that is not UTF-8, and CR LF line ends.
  ASSERT_TRUE(
      treeutil::WriteFile(dir_.Sub("list8"), "\xEF\xBB\xBF/caf\xE9\r\n/with blank \r\n\r\n"));
  // UTF-16 little-endian with its mark and a character outside the basic plane.
  std::u16string wide = u"/wide\u00e9\r\n/smile\U0001F600\n";
  std::string list16 = "\xFF\xFE";
  for (char16_t ch : wide) {
    list16.push_back(static_cast<char>(ch & 0xFF));
    list16.push_back(static_cast<char>(ch >> 8));
  }
  ASSERT_TRUE(treeutil::WriteFile(dir_.Sub("list16"), list16));
  // None of the named sources exists: the job writes only its destination directory.
  Outcome r = Twk({"--cmd=diff", "--srcfile=list8", "--srcfile_w=" + dir_.Sub("list16"),
                   "--to=" + dir_.Sub("out") + "/"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(
      r.out.find("<Source>  /caf\\xe9; \"/with blank \"; /wide\xC3\xA9; /smile\xF0\x9F\x98\x80\n"),
      std::string::npos)
      << r.out;
  // The log stays valid UTF-8: the foreign byte is shown escaped there too.
  EXPECT_NE(ReadAll(LogPath()).find("/caf\\xe9"), std::string::npos);
  EXPECT_EQ(ReadAll(LogPath()).find("/caf\xE9"), std::string::npos);

  // A list that names no source, or only sources given before, is refused and says so.
  ASSERT_TRUE(treeutil::WriteFile(dir_.Sub("empty"), ""));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"--cmd=delete", "--srcfile=list8", "--srcfile=list8"},
       "twk: Option error: No new sources in the list: list8\n"},
      {{"--cmd=delete", "--srcfile=empty"}, "twk: Option error: No sources in the list: empty\n"},
  };
  for (const auto& c : refused) {
    r = Twk(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, 255);
  }
}

// A list names files exactly: a name that begins or ends with blanks is that file, never its
// neighbour without them.
TEST_F(CliTest, ListFileNamesAreTakenExactly) {
  const std::string d = dir_.Sub("d");
  const char* names[] = {"report", "report ", " lead", "lead", "q\"uote\"", "quote"};
  std::vector<treeutil::Item> items;
  for (const char* name : names) items.emplace_back(name, treeutil::Kind::File, "x");
  ASSERT_TRUE(treeutil::Build(d, items));
  ASSERT_TRUE(treeutil::WriteFile(dir_.Sub("list"),
                                  d + "/report \n" + d + "/ lead\r\n\n" + d + "/q\"uote\"\n"));
  Outcome r = Twk({"--cmd=delete", "--force_start", "--srcfile=list"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* name : names) {
    const bool listed = std::string(name) == "report " || std::string(name) == " lead" ||
                        std::string(name) == "q\"uote\"";
    EXPECT_EQ(treeutil::Exists(d + "/" + name), !listed) << "'" << name << "'";
  }
}

// A switch is on or off as its value says; a value that is neither refuses the command line
// before anything is done.
TEST_F(CliTest, SwitchValuesOnOffOrRefused) {
  const std::string victim = dir_.Sub("victim");
  const std::string expected =
      " has an invalid value (expected true, false, yes, no, on, off, 1 or 0)";
  const struct {
    std::string option;
    int exitCode;
    bool kept;
    std::string err;
  } cases[] = {
      {"--listing=no", 0, false, ""},
      {"--listing=OFF", 0, false, ""},
      {"--listing=0", 0, false, ""},
      {"--listing=yes", 0, true, ""},
      {"--listing=on", 0, true, ""},
      {"--listing", 0, true, ""},
      {"--verify=garbage", 255, true, "twk: Option error: --verify=garbage" + expected + "\n"},
      {"--wipe_del=2", 255, true, "twk: Option error: --wipe_del=2" + expected + "\n"},
      {"--listing=", 255, true, "twk: Option error: --listing=" + expected + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_TRUE(treeutil::WriteFile(victim, "x"));
    Outcome r = Twk({"--cmd=delete", "--force_start", c.option, victim});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(treeutil::Exists(victim), c.kept);
  }
}

// Size limits are decimal with an optional unit: a leading 0 is no octal mark, and another
// base, a unit with more after it, or a range that holds no size refuse the job before
// anything is copied.
TEST_F(CliTest, SizeLimitsAreDecimalAndARangeMustHoldASize) {
  const std::string src = dir_.Sub("src");
  std::vector<treeutil::Item> items;
  for (int size : {8, 9, 10, 16, 1024, 1025}) {
    items.emplace_back("f" + std::to_string(size), treeutil::Kind::File, std::string(size, 'x'));
  }
  ASSERT_TRUE(treeutil::Build(src, items));
  const std::string badFormat = "twk: Illegal size format.\n number[K|M|G|T]  ex) 100, 1K, 100M\n";
  const struct {
    std::vector<std::string> limits;
    std::string err;                  // empty: the job runs
    std::vector<std::string> copied;  // by the job that runs
  } cases[] = {
      {{"--min_size=010"}, "", {"f10", "f1024", "f1025", "f16"}},
      {{"--min_size=08", "--max_size=09"}, "", {"f8", "f9"}},
      {{"--max_size=1k"}, "", {"f10", "f1024", "f16", "f8", "f9"}},
      {{"--min_size=1K", "--max_size=1k"}, "", {"f1024"}},
      {{"--min_size=0x10"}, badFormat, {}},
      {{"--max_size=1k1"}, badFormat, {}},
      {{"--max_size=1kb"}, badFormat, {}},
      {{"--min_size=+9"}, badFormat, {}},
      {{"--min_size=2K", "--max_size=1K"},
       "twk: Illegal size range: the minimum size (2048 bytes) is larger than the maximum "
       "(1024 bytes)\n",
       {}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits[0]);
    const std::string out = dir_.Sub("out" + std::to_string(run++));
    std::vector<std::string> args = {"--cmd=diff", "--force_start"};
    args.insert(args.end(), c.limits.begin(), c.limits.end());
    args.push_back(src);
    args.push_back("--to=" + out + "/");
    Outcome r = Twk(args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 255) << r.out;
    if (!c.err.empty()) {
      EXPECT_FALSE(treeutil::Exists(out));
      continue;
    }
    std::vector<treeutil::Entry> entries;
    ASSERT_TRUE(treeutil::Read(out + "/src", &entries));
    std::vector<std::string> copied;
    for (const std::string& path : treeutil::Paths(entries)) {
      if (!path.empty()) copied.push_back(path);
    }
    EXPECT_EQ(copied, c.copied);
  }
}

TEST_F(CliTest, StoredJobsApplyInCommandLineOrder) {
  const std::string d = dir_.path();
  {
    Settings s;
    ASSERT_EQ(s.Load(dir_.wpath().c_str(), nullptr, nullptr), 1);
    StoredJob job;
    job.title = L"Nightly";
    job.cmd = L"sync";
    job.src = utf::Decode(d + "/a;\"" + d + "/b c\"");
    job.dst = utf::Decode(d + "/backup/");
    ASSERT_EQ(s.AddJob(job), 1);
    ASSERT_EQ(s.Save(), 1);
  }
  Outcome r = Twk({"--cmd=delete", "--job=nightly", "--listing"});
  EXPECT_NE(r.out.find("<Source>  " + d + "/a; \"" + d + "/b c\"\n<DestDir> " + d +
                       "/backup/\n<Command> Sync (Size/Date) (Listing only)\n<JobName> Nightly\n"),
            std::string::npos)
      << r.out;
  r = Twk({"--job=Nightly", "--cmd=diff", "--listing", d + "/x"});
  EXPECT_NE(r.out.find("<Source>  " + d + "/x\n<DestDir> " + d +
                       "/backup/\n<Command> Diff (Size/Date) (Listing only)\n<JobName> Nightly\n"),
            std::string::npos)
      << r.out;
}

TEST_F(CliTest, NamesThatAreNotUtf8StayReadable) {
  Outcome r = Twk({"--\xFF\x1B[2J"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(r.err, "twk: Illegal Command: --\\xff\\x1b[2J is not recognized.\n\n" + usage_ + "\n");
  EXPECT_NE(ReadAll(LogPath()).find("--\\xff\\x1b[2J is not recognized."), std::string::npos);
}

// A record waits for the main-log lock that another process holds, and the program raised
// its open-file limit to the hard limit.
TEST_F(CliTest, MessagesWaitForTheMainLogLock) {
  const std::wstring lockPath = MainLogLockPath();
  if (lockPath.empty()) GTEST_SKIP() << "the per-user runtime directory is not usable here";
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max <= 64) GTEST_SKIP() << "hard open-file limit too small to lower";
  Twk({"--utf8"});  // settings and log exist before the lock is taken
  const std::string before = ReadAll(LogPath());

  plat::LockFile lock(lockPath);
  ASSERT_TRUE(lock.Acquire(5000));
  Child child;
  RunOptions opt;
  opt.cwd = dir_.path();
  opt.openFileSoft = 64;
  ASSERT_TRUE(child.Start(program_, {"--utf8"}, opt));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(child.Ended());
  EXPECT_EQ(ReadAll(LogPath()), before);
  std::string limits = ReadAll("/proc/" + std::to_string(child.Pid()) + "/limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files +(\\d+) +(\\d+)"))) << limits;
  EXPECT_EQ(m[1].str(), m[2].str());
  lock.Release();
  Outcome r = child.Finish();
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_GT(ReadAll(LogPath()).size(), before.size());
}

// A main log that cannot be written is named in one warning with the reason; the job still
// runs and its outcome decides the exit code.
TEST_F(CliTest, MainLogThatCannotBeWrittenIsTold) {
  ASSERT_TRUE(treeutil::Build(dir_.Sub("src"), {{"a.txt", treeutil::Kind::File, "a"}}));
  ASSERT_TRUE(treeutil::Build(dir_.Sub("adir.log"), {}));
  const struct {
    std::string log, reason;
  } cases[] = {
      {dir_.Sub("adir.log"), "Is a directory."},
      {dir_.Sub("nodir/main.log"), "No such file or directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    treeutil::Remove(dir_.Sub("dst"));
    Outcome r = Twk({"--cmd=diff", "--force_start", "--logfile=" + c.log, dir_.Sub("src"),
                     "--to=" + dir_.Sub("dst") + "/"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string warning = "twk: warning: the main log " + c.log + " cannot be written (" +
                                c.reason + "); its records are not kept\n";
    const size_t at = r.err.find(warning);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "warned twice\n" << r.err;
    EXPECT_EQ(ReadAll(dir_.Sub("dst/src/a.txt")), "a");
  }
}

TEST_F(CliTest, ClosedOutputPipeIsNotFatal) {
  RunOptions opt;
  opt.closedStdout = true;
  Child child;
  ASSERT_TRUE(child.Start(program_, {}, opt));
  Outcome r = child.Finish();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(CliTest, SelfInformation) {
  Outcome r = Twk({"--selfinfo"});
  EXPECT_EQ(r.exitCode, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("twk ver0\\.1\\.0 \\(x64\\)\n    .+\n    Build: \\d{4}/\\d\\d/\\d\\d "
                 "\\d\\d:\\d\\d:\\d\\d\n    xxh3 : ([0-9a-f]{32})\n    VC\\+\\+ : \\d+\n")))
      << r.out;
  EXPECT_EQ(m[1].str(), FileXxh3Hex(utf::Decode(program_)));
}

// The web client's library and the thirty it brings are loaded only by a job that sends a
// request: every other job would pay for loading them before it starts.
TEST_F(CliTest, AJobWithoutWebRequestsLoadsNoWebLibrary) {
  ASSERT_TRUE(treeutil::Build(dir_.Sub("src"), {{"a.txt", treeutil::Kind::File, "a"}}));
  RunOptions opt;
  opt.env = {"LD_DEBUG=files"};
  Outcome r = Twk({"--cmd=diff", dir_.Sub("src"), "--to=" + dir_.Sub("dst") + "/"}, opt);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("libc.so"), std::string::npos) << "the loader's trace is missing";
  EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(dir_.Sub("dst/src/a.txt")), "a");
}

// Help and version as on any command-line program: on standard output, exit 0, and only as
// whole arguments (no prefix matching).
TEST_F(CliTest, HelpAndVersion) {
  for (const char* arg : {"--help", "-h", "--version", "-V"}) {
    Outcome r = Twk({"--cmd=diff", arg, "/nowhere", "--to=/nowhere2/"});
    EXPECT_EQ(r.exitCode, 0) << arg;
    EXPECT_EQ(r.err, "") << arg;
    if (arg[1] == 'V' || arg[2] == 'v') {
      EXPECT_EQ(r.out, "twk 0.1.0\n") << arg;
    } else {
      EXPECT_EQ(r.out.rfind("twk ver0.1.0 (x64)\n", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("  Usage: twk\n"), std::string::npos) << r.out;
    }
  }
  Outcome r = Twk({"--helpme"});
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.err.find("--helpme is not recognized."), std::string::npos) << r.err;
}

// The help is read on a terminal of 80 columns: no line of it may be wider (every character
// of it takes one column; a UTF-8 continuation byte adds none).
TEST_F(CliTest, HelpFitsEightyColumns) {
  Outcome r = Twk({"--help"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    size_t columns = 0;
    for (unsigned char byte : line) columns += (byte & 0xC0) != 0x80;
    EXPECT_LE(columns, 80u) << line;
    start = end + 1;
  }
}

TEST_F(CliTest, ShellExtensionArgumentsFromStandardInput) {
  const std::string to = "--to=" + dir_.Sub("out") + "/";
  std::u16string text =
      u"--cmd=diff --listing \"/in put\" /x " + std::u16string(to.begin(), to.end());
  std::string bytes;
  for (char16_t ch : text) {
    bytes.push_back(static_cast<char>(ch & 0xFF));
    bytes.push_back(static_cast<char>(ch >> 8));
  }
  RunOptions opt;
  opt.stdinData = bytes;
  Outcome r = Twk({"--tw_shell_ext1=40000"}, opt);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.out.find("<Source>  \"/in put\"; /x\n<DestDir> " + dir_.Sub("out") +
                       "/\n<Command> Diff (Size/Date) (Listing only)\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
