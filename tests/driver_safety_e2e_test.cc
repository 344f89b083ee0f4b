// What the real program tells, and how: a job stopped by a signal (while it runs, or while it
// waits for other instances) and a job refused at its registration, also when it only lists,
// end with a failure exit code and say why; names with control characters reach the console,
// the main log, the file log and listings escaped, never raw.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/job_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/tree_util.h"

namespace {

using jobtest::JobTest;
using jobtest::Pattern;
using progrun::Child;
using progrun::Outcome;
using progrun::RunOptions;
using treeutil::Kind;

constexpr int kFailure = 255;
constexpr int kStartTimeoutMs = 20000;

// Many directories and no file: a job stopped in them has no file in progress, so no file
// error that would make it fail anyway.
std::vector<treeutil::Item> DirectoriesOnly() {
  std::vector<treeutil::Item> items;
  for (int i = 0; i < 500; i++) items.push_back({"d" + std::to_string(i), Kind::Dir});
  return items;
}

std::string SignalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// A job is stopped by a signal after its header is out, while it cannot have finished: it is
// suspended (--speed=suspend), or it crawls through a large file (--speed=1).
TEST_F(JobTest, JobStoppedBySignalFails) {
  struct Case {
    const char* what;
    std::vector<treeutil::Item> tree;
    const char* speed;
  };
  const Case cases[] = {
      {"suspended in a tree of directories", DirectoriesOnly(), "--speed=suspend"},
      {"crawling through a large file",
       {{"big.bin", Kind::File, Pattern(64 << 20, 7)}},
       "--speed=1"},
  };
  for (const Case& c : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(c.what) + ", " + SignalName(sig));
      treeutil::Remove(Sub("src"));
      treeutil::Remove(Sub("dst"));
      ASSERT_TRUE(treeutil::Build(Sub("src"), c.tree));
      Child job;
      ASSERT_TRUE(Start(
          &job, {"--cmd=diff", "--force_start", c.speed, Sub("src"), "--to=" + Sub("dst") + "/"}));
      ASSERT_TRUE(job.WaitForText(false, "<FileLog>", kStartTimeoutMs)) << "the job did not start";
      job.Signal(sig);
      Outcome r = job.Finish();
      EXPECT_EQ(r.signal, 0) << "the first signal must end the job, not the process";
      EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
      EXPECT_NE(r.out.find(" Aborted by User\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Result : "), std::string::npos) << r.out;
    }
  }
}

// A job that waits for another instance on its disk and is stopped there never ran: it fails
// and says that it was stopped. The jobs run as another user, whose coordination is its own,
// so that no other run of twk on this machine takes part.
TEST_F(JobTest, JobStoppedWhileWaitingFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the jobs as another user";
  ASSERT_TRUE(treeutil::Build(Sub("src1"), DirectoriesOnly()));
  ASSERT_TRUE(treeutil::Build(Sub("src2"), {{"small.txt", Kind::File, "small"}}));
  ASSERT_EQ(system(("chown -R nobody: '" + dir_.path() + "'").c_str()), 0);
  RunOptions asNobody;
  asNobody.uid = treeutil::kNobody;
  Child first, second;
  ASSERT_TRUE(Start(
      &first, {"--cmd=diff", "--speed=suspend", Sub("src1"), "--to=" + Sub("d1") + "/"}, asNobody));
  ASSERT_TRUE(first.WaitForText(false, "<FileLog>", kStartTimeoutMs))
      << "the first job did not start";
  ASSERT_TRUE(Start(&second, {"--cmd=diff", Sub("src2"), "--to=" + Sub("d2") + "/"}, asNobody));
  ASSERT_TRUE(second.WaitForText(true, "Waiting for other tarnwick...", kStartTimeoutMs));
  second.Signal(SIGTERM);
  Outcome r2 = second.Finish();
  first.Signal(SIGINT);
  Outcome r1 = first.Finish();

  EXPECT_EQ(r2.signal, 0);
  EXPECT_EQ(r2.exitCode, kFailure) << r2.out << r2.err;
  EXPECT_NE(r2.out.find("<Source>  " + Sub("src2") + "\n"), std::string::npos) << r2.out;
  EXPECT_NE(r2.out.find(" Aborted by User\n"), std::string::npos) << r2.out;
  EXPECT_FALSE(treeutil::Exists(Sub("d2")));
  // The main log keeps the record of the stopped wait as well.
  EXPECT_NE(MainLog().find("<Source>  " + Sub("src2") + "\n<DestDir> " + Sub("d2") + "/\n"),
            std::string::npos)
      << MainLog();
  EXPECT_EQ(r1.exitCode, kFailure) << r1.out << r1.err;
}

// A job refused at its registration says why on standard output, followed by "Initialize
// Error", and fails; a listing run of it says the same.
TEST_F(JobTest, RefusedJobSaysWhyAlsoWhenItOnlyLists) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"}}));
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{"--cmd=diff", "--include=[", Sub("src"), "--to=" + Sub("dst") + "/"},
       "Bad or Too long windcard string : [\n"},
      {{"--cmd=move", Sub("src"), "--to=" + Sub("src/inner") + "/"},
       "Can not move parent directory to child directory : " + Sub("src") + "\n"},
  };
  for (const Case& c : cases) {
    for (bool listing : {false, true}) {
      SCOPED_TRACE(c.reason + (listing ? " (listing)" : ""));
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "--force_start");
      if (listing) args.insert(args.begin(), "--listing");
      Outcome r = Twk(args);
      EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
      EXPECT_NE(r.out.find("<Source>  " + Sub("src") + "\n"), std::string::npos) << r.out;
      const size_t why = r.out.find(c.reason);
      ASSERT_NE(why, std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Initialize Error\n", why), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("(Listing only)") != std::string::npos, listing) << r.out;
    }
  }
  EXPECT_TRUE(treeutil::Exists(Sub("src/a.txt")));
  EXPECT_FALSE(treeutil::Exists(Sub("dst")));
  EXPECT_FALSE(treeutil::Exists(Sub("src/inner")));
}

// A command that takes no destination refuses one given on the command line before it does
// anything: a Delete meant as a copy must not remove the sources. The default command of the
// settings counts like one given with --cmd=.
TEST_F(JobTest, DestinationForACommandWithoutOneIsRefused) {
  const std::string to = "--to=" + Sub("backup") + "/";
  struct Case {
    const char* command;  // the --cmd= value; null: the settings' default command
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {nullptr, {Sub("src"), to}},       {"delete", {Sub("src"), to}},
      {"delete", {to, Sub("src")}},      {"delete", {"--", Sub("src"), to}},
      {"verify_read", {Sub("src"), to}}, {"verify_check", {Sub("src"), to}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command ? c.command : "default") + " " + c.args[0]);
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "precious"}}));
    // Command 6 of the list is delete.
    WriteSettings("[main]\nini_version=\"2\"\ndefault_copy_mode=\"6\"\n");
    std::vector<std::string> args = {"--force_start"};
    if (c.command) args.push_back(std::string("--cmd=") + c.command);
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Twk(args);
    EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
    const std::string name = c.command ? c.command : "delete";
    EXPECT_NE(r.err.find("The command " + name + " takes no destination, but " + to +
                         " was given; nothing was done\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Result : "), std::string::npos) << r.out;
    EXPECT_EQ(progrun::ReadAll(Sub("src/a.txt")), "precious");
    EXPECT_FALSE(treeutil::Exists(Sub("backup")));
  }
}

// A file log that cannot be written is named in a warning with the reason, and the header
// announces no log; the copy is still made. Only a log named with --filelog= fails the job.
TEST_F(JobTest, FileLogThatCannotBeWrittenIsToldAndNotAnnounced) {
  struct Case {
    const char* what;
    bool logDirIsFile;     // Log/ beside the program is a regular file
    std::string option;    // the --filelog option, if any
    std::string logShown;  // how the warning begins to name the log
    std::string reason;
    int exitCode;
  };
  const Case cases[] = {
      {"named in a missing directory", false, "--filelog=" + Sub("nodir/job.log"),
       Sub("nodir/job.log"), "No such file or directory.", kFailure},
      {"named, in a Log that is a file", true, "--filelog=job.log", Sub("Log/job.log"),
       "Not a directory.", kFailure},
      {"generated, in a Log that is a file", true, "", Sub("Log/"), "Not a directory.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    treeutil::Remove(Sub("Log"));
    treeutil::Remove(Sub("dst"));
    if (c.logDirIsFile) {
      ASSERT_TRUE(treeutil::WriteFile(Sub("Log"), "not a directory", 0644));
    }
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"}}));
    std::vector<std::string> args = {"--cmd=diff", "--force_start"};
    if (!c.option.empty()) args.push_back(c.option);
    args.insert(args.end(), {Sub("src"), "--to=" + Sub("dst") + "/"});
    Outcome r = Twk(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const size_t warning = r.err.find("twk: warning: the file log " + c.logShown);
    ASSERT_NE(warning, std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find(" cannot be written (" + c.reason + "); the job runs without it\n", warning),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("<FileLog>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Result : "), std::string::npos) << r.out;
    EXPECT_EQ(progrun::ReadAll(Sub("dst/src/a.txt")), "a");
  }
}

// Raw control characters in a text (C0 but LF, DEL, C1 in its UTF-8 form), described; empty
// when there are none.
std::string RawControls(const std::string& text) {
  std::string found;
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
      found +=
          "byte " + std::to_string(c) + (c1 ? " (C1)" : "") + " at " + std::to_string(i) + "; ";
    }
  }
  return found;
}

// A name as the program shows it next to its bytes.
struct ShownCase {
  std::string name, shown;
};

// Names a terminal would act on, names that would break a line, a backslash that must not
// pass for an escape, and a byte that is not UTF-8.
const ShownCase kHostileNames[] = {
    {"osc\x1b]0;pwned\x07", "osc\\x1b]0;pwned\\x07"},
    {"clear\x1b[2J", "clear\\x1b[2J"},
    {"cr\rhidden", "cr\\x0dhidden"},
    {"bs\b\b", "bs\\x08\\x08"},
    {"del\x7f", "del\\x7f"},
    {"nel\xc2\x85"
     "csi\xc2\x9b"
     "2J",
     "nel\\xc2\\x85csi\\xc2\\x9b2J"},
    {"line\nfeed", "line\\x0afeed"},
    {"tab\there", "tab\\x09here"},
    {"back\\x1bslash", "back\\x5cx1bslash"},
    {"bad\xff", "bad\\xff"},
};
const ShownCase kSourceDir = {"src\x1b[31m\n", "src\\x1b[31m\\x0a"};
const ShownCase kSecret = {"secret\x1b[2J\r", "secret\\x1b[2J\\x0d"};  // unreadable for the job

// Names with control characters go through a real copy (one of them unreadable, so that it is
// named in an error line) and a real listing run, and a list file that cannot be read is named
// in a message: every output shows them escaped. The jobs run as another user, for whom the
// one file is unreadable.
TEST_F(JobTest, NamesAreShownEscapedEverywhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the jobs as another user";
  const std::string src = Sub(kSourceDir.name), srcShown = Sub(kSourceDir.shown);
  std::vector<treeutil::Item> tree;
  for (const ShownCase& c : kHostileNames)
    tree.push_back({c.name, Kind::File, "content of " + c.name});
  ASSERT_TRUE(treeutil::Build(src, tree));
  ASSERT_EQ(system(("chown -R nobody: '" + dir_.path() + "'").c_str()), 0);
  ASSERT_TRUE(treeutil::WriteFile(src + "/" + kSecret.name, "secret", 0600));  // root's
  RunOptions asNobody;
  asNobody.uid = treeutil::kNobody;
  auto fileLog = [&] {
    const std::vector<std::string> logs = FileLogs();
    return logs.empty() ? std::string() : progrun::ReadAll(Sub("Log/" + logs.back()));
  };

  // A copy: the header, the error line, the file log's listing.
  Outcome copy = Twk({"--cmd=diff", "--force_start", src, "--to=" + Sub("dst") + "/"}, asNobody);
  EXPECT_EQ(copy.exitCode, kFailure) << copy.out << copy.err;
  const std::string copyLog = fileLog();
  const std::string errorLine =
      "OpenFile(Permission denied.13) : " + srcShown + "/" + kSecret.shown + "\n";
  EXPECT_NE(copy.out.find("<Source>  " + srcShown + "\n"), std::string::npos) << copy.out;
  EXPECT_NE(copy.out.find(errorLine), std::string::npos) << copy.out;
  EXPECT_NE(MainLog().find(errorLine), std::string::npos) << MainLog();
  for (const ShownCase& c : kHostileNames) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(progrun::ReadAll(Sub("dst/" + kSourceDir.name + "/" + c.name)),
              "content of " + c.name);
    EXPECT_NE(copyLog.find("+ " + Sub("dst/" + kSourceDir.shown + "/" + c.shown) + "   <"),
              std::string::npos)
        << copyLog;
  }

  // A listing run: the listing on standard output and in its file log.
  Outcome listing = Twk(
      {"--cmd=diff", "--listing", "--force_start", src, "--to=" + Sub("fresh") + "/"}, asNobody);
  EXPECT_EQ(listing.exitCode, 0) << listing.out << listing.err;
  const std::string listingLog = fileLog();
  for (const ShownCase& c : kHostileNames) {
    SCOPED_TRACE(c.shown);
    const std::string line = "+ " + Sub("fresh/" + kSourceDir.shown + "/" + c.shown) + "   <";
    EXPECT_NE(listing.out.find(line), std::string::npos) << listing.out;
    EXPECT_NE(listingLog.find(line), std::string::npos) << listingLog;
  }

  // A list file that cannot be read is named in the message.
  const ShownCase list = {"list\x1b]0;pwned\x07\n", "list\\x1b]0;pwned\\x07\\x0a"};
  Outcome badList = Twk(
      {"--cmd=diff", "--force_start", "--srcfile=" + Sub(list.name), "--to=" + Sub("dst") + "/"},
      asNobody);
  EXPECT_EQ(badList.exitCode, kFailure) << badList.out << badList.err;
  const std::string message = "Can't open: " + Sub(list.shown) + "\n";
  EXPECT_NE(badList.err.find(message), std::string::npos) << badList.err;
  EXPECT_NE(MainLog().find(message), std::string::npos) << MainLog();

  const struct {
    const char* what;
    std::string text;
  } outputs[] = {
      {"copy: standard output", copy.out},
      {"copy: standard error", copy.err},
      {"copy: file log", copyLog},
      {"listing: standard output", listing.out},
      {"listing: standard error", listing.err},
      {"listing: file log", listingLog},
      {"list file: standard output", badList.out},
      {"list file: standard error", badList.err},
      {"main log", MainLog()},
  };
  for (const auto& o : outputs) EXPECT_EQ(RawControls(o.text), "") << o.what << ":\n" << o.text;
}

// Bytes a process has read so far (0 when it is gone).
uint64_t BytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A signal while a huge settings file is being read ends the run there: no job starts, and
// the settings file stays as it was.
TEST_F(JobTest, SignalWhileSettingsLoadEndsTheRun) {
  std::string text = "[main]\nini_version=\"2\"\n";
  for (int i = 0; i < 2500000; i++)
    text += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  WriteSettings(text);
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"}}));
  Child job;
  ASSERT_TRUE(Start(&job, {"--cmd=diff", Sub("src"), "--to=" + Sub("dst") + "/"}));
  while (!job.Ended() && BytesRead(job.Pid()) < text.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  job.Signal(SIGTERM);
  Outcome r = job.Finish();
  EXPECT_TRUE(r.signal == SIGTERM || r.exitCode == kFailure) << r.out << r.err;
  EXPECT_EQ(r.out.find("Result : "), std::string::npos) << "no job ran\n" << r.out;
  EXPECT_FALSE(treeutil::Exists(Sub("dst")));
  EXPECT_EQ(progrun::ReadAll(Sub("Tarnwick2.ini")).size(), text.size());
}

}  // namespace
