// Crash consistency: a job killed (SIGKILL, sent by the system-call tracer just as a chosen
// call is made) at many points of a copy, a sync and a move loses nothing, and a re-run of the
// same job leaves the destination equal to the source. The kill points are the calls that
// change the destination or the source: making files and directories, giving a copy its name,
// setting its metadata, syncing, and removing.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using jobtest::Pattern;
using progrun::Child;
using progrun::Outcome;
using treeutil::Item;
using treeutil::Kind;

class CrashPoints : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (IsSkipped()) return;
    if (!HaveTracer()) GTEST_SKIP() << "strace is not installed";
  }
  // Runs the job; with `inject`, the tracer kills it at that call.
  Outcome Run(const std::vector<std::string>& job, const std::string& inject) {
    Child tracer;
    EXPECT_TRUE(
        StartTraced(&tracer, {"-f", "-qq", "-o", "/dev/null", "-e", "inject=" + inject}, job));
    return tracer.Finish();
  }
};

const std::vector<Item>& Tree() {
  static const std::vector<Item> tree = {
      {"a.txt", Kind::File, "a"},
      {"ro.txt", Kind::File, "read-only", 0444},
      {"big.bin", Kind::File, Pattern(1 << 20, 3)},
      {"d/e/deep.txt", Kind::File, "deep", 0600},
      {"d/link", Kind::Symlink, "../a.txt"},
      {"d/empty", Kind::Dir},
      {"pipe", Kind::Fifo},
  };
  return tree;
}

// Sanitizer builds try the first kill point of each call only: the program runs slower there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kWhens[] = {1};
#else
constexpr int kWhens[] = {1, 3};
#endif

TEST_F(CrashPoints, AKilledJobLosesNothingAndItsRerunFinishesIt) {
  const char* calls[] = {"openat",    "linkat", "renameat2", "fchmod",
                         "utimensat", "syncfs", "unlinkat"};
  const char* commands[] = {"diff", "sync", "move"};
  treeutil::CompareOptions exact;
  exact.mtime = true;
  int killed = 0;
  for (const char* command : commands) {
    for (const char* call : calls) {
      for (int when : kWhens) {
        const std::string point =
            std::string(call) + ":signal=SIGKILL:when=" + std::to_string(when);
        SCOPED_TRACE(std::string(command) + " killed at " + point);
        treeutil::Remove(Sub("src"));
        treeutil::Remove(Sub("dst"));
        ASSERT_TRUE(treeutil::Build(Sub("src"), Tree()));
        std::vector<treeutil::Entry> original;
        ASSERT_TRUE(treeutil::Read(Sub("src"), &original));
        const std::vector<std::string> job = {"--cmd=" + std::string(command), Sub("src"),
                                              "--to=" + Sub("dst") + "/"};
        Outcome first = Run(job, point);
        if (first.signal == SIGKILL) killed++;
        // Nothing is lost: every file is whole at the source or at the destination.
        for (const Item& item : Tree()) {
          if (item.kind != Kind::File) continue;
          const bool atSource = progrun::ReadAll(Sub("src/" + item.path)) == item.data;
          const bool atDestination = progrun::ReadAll(Sub("dst/src/" + item.path)) == item.data;
          EXPECT_TRUE(atSource || atDestination) << item.path;
        }
        // A move that was not killed (or only once it had removed every source) is done.
        if (treeutil::Exists(Sub("src"))) {
          Outcome again = Twk(job);
          EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        }
        std::vector<treeutil::Entry> copy;
        ASSERT_TRUE(treeutil::Read(Sub("dst/src"), &copy));
        EXPECT_EQ(treeutil::Compare(original, copy, exact), "");
        const bool moved = std::string(command) == "move";
        EXPECT_EQ(treeutil::Exists(Sub("src")), !moved);
      }
    }
  }
  std::cout << "kill points tried: " << std::size(commands) * std::size(calls) * std::size(kWhens)
            << ", of which the job was killed at: " << killed << "\n";
  EXPECT_GT(killed, 0);
}

}  // namespace
