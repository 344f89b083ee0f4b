// What the real program tells about a job that did not do all of its work: a job stopped by a
// signal (while it runs, or while it waits for other instances) and a job refused at its
// registration, also when it only lists, end with a failure exit code and say why.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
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
      {"crawling through a large file", {{"big.bin", Kind::File, Pattern(64 << 20, 7)}}, "--speed=1"},
  };
  for (const Case& c : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(c.what) + ", " + SignalName(sig));
      treeutil::Remove(Sub("src"));
      treeutil::Remove(Sub("dst"));
      ASSERT_TRUE(treeutil::Build(Sub("src"), c.tree));
      Child job;
      ASSERT_TRUE(Start(&job, {"--cmd=diff", "--force_start", c.speed, Sub("src"), "--to=" + Sub("dst") + "/"}));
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
  ASSERT_TRUE(Start(&first, {"--cmd=diff", "--speed=suspend", Sub("src1"), "--to=" + Sub("d1") + "/"}, asNobody));
  ASSERT_TRUE(first.WaitForText(false, "<FileLog>", kStartTimeoutMs)) << "the first job did not start";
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
      {{"--cmd=delete", Sub("src")}, "Not available in this version: delete"},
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
}

}  // namespace
