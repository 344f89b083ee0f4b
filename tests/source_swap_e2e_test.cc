// Source directories swapped for links while a job runs. Without following links (the
// default), the files read are the ones in the directories the scan listed: a directory of the
// tree that is renamed away and replaced by a link to another tree leads nowhere, its files
// and directories are reported and the job fails; nothing of the other tree is copied under
// the source's names, and a Move removes nothing that it did not copy. A file replaced under
// its name between the listing and its open is reported as changed, not copied.
//
// The job is held at a known point by the fault seam's hold (tests/faulty/twk_faulty.cc): the
// open of one source file waits until the test has changed the tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/posix/path_at.h"
#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using progrun::Child;
using progrun::Outcome;
using treeutil::Kind;

constexpr int kFailure = 255;
constexpr const char* kSecret = "S\n";
const std::vector<std::string> kNames = {"f", "d/e1", "d/e2", "d/e3", "d/e4", "d/e5", "late/g"};

class SourceSwapTest : public JobTest {
 protected:
  // src/sub/f, src/sub/d/e1..e5 and src/sub/late/g hold "x\n"; outside/ has the same names
  // holding kSecret, of the same size and with the same times, so that only the bytes tell
  // them apart.
  void BuildTrees() {
    std::vector<treeutil::Item> src, outside;
    for (const std::string& name : kNames) {
      src.push_back({"sub/" + name, Kind::File, "x\n"});
      outside.push_back({name, Kind::File, kSecret});
    }
    ASSERT_TRUE(treeutil::Build(Sub("src"), src));
    ASSERT_TRUE(treeutil::Build(Sub("outside"), outside));
    for (const std::string& name : kNames) {
      struct stat st;
      ASSERT_EQ(stat(Sub("src/sub/" + name).c_str(), &st), 0);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, Sub("outside/" + name).c_str(), times, 0), 0);
    }
    ASSERT_EQ(mkfifo(Sub("hold").c_str(), 0600), 0);
  }

  // Starts the job held at the open of the source file `heldFile` (relative to src/) and
  // waits until it is there; then change() runs and the job goes on to its end.
  template <typename Change>
  Outcome RunHeldAt(const std::vector<std::string>& args, const std::string& heldFile,
                    Change change) {
    Child child;
    const std::string rule = "open:suffix=" + Sub("src/" + heldFile) + ":hold=" + Sub("hold");
    EXPECT_TRUE(StartFaulty(&child, rule, args));
    // The FIFO opens for writing once the held open has opened it for reading.
    int fd = -1;
    while (fd < 0 && !child.Ended()) {
      fd = open(Sub("hold").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::yield();
    }
    EXPECT_GE(fd, 0) << "the job ended before it opened " << heldFile;
    change();
    if (fd >= 0) close(fd);
    return child.Finish();
  }

  void SwapSubForLink() {
    ASSERT_EQ(rename(Sub("src/sub").c_str(), Sub("src/sub.moved").c_str()), 0);
    ASSERT_EQ(symlink(Sub("outside").c_str(), Sub("src/sub").c_str()), 0);
  }

  // The paths below dir of the regular files that hold kSecret.
  std::vector<std::string> SecretsIn(const std::string& dir) {
    std::vector<treeutil::Entry> entries;
    EXPECT_TRUE(treeutil::Read(dir, &entries));
    std::vector<std::string> found;
    for (const treeutil::Entry& entry : entries) {
      if (entry.kind == Kind::File && entry.data == kSecret) found.push_back(entry.path);
    }
    return found;
  }
};

// The scan has listed sub/d when sub becomes a link: the files of d not yet opened are
// reported, not read from outside.
TEST_F(SourceSwapTest, FilesOfAListedDirectorySwappedForALinkAreNotReadElsewhere) {
  BuildTrees();
  const Outcome r = RunHeldAt({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst")},
                              "sub/d/e1", [&] { SwapSubForLink(); });
  EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
  EXPECT_EQ(SecretsIn(Sub("dst")), std::vector<std::string>{}) << r.out;
  EXPECT_NE(r.out.find("OpenFile("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(Sub("src/sub/d/e1")), std::string::npos) << r.out;
  EXPECT_FALSE(treeutil::Exists(Sub("dst/sub/d/e1")));
  EXPECT_EQ(progrun::ReadAll(Sub("dst/sub/f")), "x\n");
}

// sub becomes a link before the scan lists its directories: they are reported, not listed
// where the link leads.
TEST_F(SourceSwapTest, DirectoriesBelowADirectorySwappedForALinkAreNotListedElsewhere) {
  BuildTrees();
  const Outcome r = RunHeldAt({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst")},
                              "sub/f", [&] { SwapSubForLink(); });
  EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
  EXPECT_EQ(SecretsIn(Sub("dst")), std::vector<std::string>{}) << r.out;
  EXPECT_NE(r.out.find("FindFirstFileEx("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") : " + Sub("src/sub/d/") + "\n"), std::string::npos) << r.out;
  EXPECT_FALSE(treeutil::Exists(Sub("dst/sub/d/e2")));
  EXPECT_FALSE(treeutil::Exists(Sub("dst/sub/late/g")));
  EXPECT_FALSE(treeutil::Exists(Sub("dst/sub/f")));
}

// On a run over an earlier copy, where reading and writing need not take turns, directories
// are listed ahead of the scan by helpers; they too list nothing where the link leads.
TEST_F(SourceSwapTest, ARunOverAnEarlierCopyListsNothingWhereASwappedDirectoryLeads) {
  BuildTrees();
  const std::vector<std::string> args = {"--cmd=diff", "--force_start", "--disk_mode=diff",
                                         Sub("src"), "--to=" + Sub("dst")};
  Outcome r = Twk(args);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // sub/f changed since, and so would every file if it were read from outside.
  ASSERT_TRUE(treeutil::WriteFile(Sub("src/sub/f"), "y\n"));
  for (const std::string& name : kNames) {
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Sub("outside/" + name).c_str(), times, 0), 0);
  }
  r = RunHeldAt(args, "sub/f", [&] { SwapSubForLink(); });
  EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
  EXPECT_EQ(SecretsIn(Sub("dst")), std::vector<std::string>{}) << r.out;
  // The directories are reported as not listed.
  EXPECT_NE(r.out.find("FindFirstFileEx("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") : " + Sub("src/sub/d/") + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") : " + Sub("src/sub/late/") + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(progrun::ReadAll(Sub("dst/sub/d/e1")), "x\n");
}

// A Move copies nothing from outside and removes nothing: every source it could not read
// stays where it was, and so does everything outside.
TEST_F(SourceSwapTest, AMoveThroughASwappedDirectoryKeepsWhatItDidNotCopy) {
  BuildTrees();
  const Outcome r = RunHeldAt({"--cmd=move", "--force_start", Sub("src"), "--to=" + Sub("dst")},
                              "sub/f", [&] { SwapSubForLink(); });
  EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
  EXPECT_EQ(SecretsIn(Sub("dst")), std::vector<std::string>{}) << r.out;
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(progrun::ReadAll(Sub("src/sub.moved/" + name)), "x\n");
  }
  EXPECT_EQ(SecretsIn(Sub("outside")).size(), 7u);
}

// An entry that appears in a directory a Move has listed is not moved, and the directory
// stays: the Move says so rather than report that nothing failed.
TEST_F(SourceSwapTest, AnEntryThatAppearsInAMovedDirectoryIsReportedAndKept) {
  BuildTrees();
  const Outcome r =
      RunHeldAt({"--cmd=move", "--force_start", Sub("src"), "--to=" + Sub("dst")}, "sub/d/e1",
                [&] { ASSERT_TRUE(treeutil::WriteFile(Sub("src/sub/d/late"), "late\n")); });
  EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
  EXPECT_NE(r.out.find("Not deleted: entries appeared in the directory after it was listed and "
                       "were not moved : " +
                       Sub("src/sub/d")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(progrun::ReadAll(Sub("src/sub/d/late")), "late\n");
  EXPECT_EQ(progrun::ReadAll(Sub("dst/sub/d/e1")), "x\n");
  EXPECT_FALSE(treeutil::Exists(Sub("src/sub/d/e1")));
}

// A file replaced under its name after the listing, by one of the same size and time, is
// reported as changed and not copied.
TEST_F(SourceSwapTest, AFileReplacedBetweenItsListingAndItsOpenIsReportedAsChanged) {
  BuildTrees();
  const std::string e1 = Sub("src/sub/d/e1");
  const Outcome r =
      RunHeldAt({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst")}, "sub/d/e1", [&] {
        struct stat st;
        ASSERT_EQ(stat(e1.c_str(), &st), 0);
        ASSERT_TRUE(treeutil::WriteFile(Sub("other"), "y\n", 0644));
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, Sub("other").c_str(), times, 0), 0);
        ASSERT_EQ(rename(Sub("other").c_str(), e1.c_str()), 0);
      });
  EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
  EXPECT_NE(r.out.find("OpenFile(file is modified) : " + e1), std::string::npos) << r.out;
  EXPECT_FALSE(treeutil::Exists(Sub("dst/sub/d/e1")));
  EXPECT_EQ(progrun::ReadAll(Sub("dst/sub/d/e2")), "x\n");
}

// The way below a directory handle taken where the kernel has no openat2: one O_NOFOLLOW open
// per directory, never through a link, never above the handle.
TEST(OpenBeneathTest, TheWalkFollowsNoLinkAndStaysBelowItsDirectory) {
  treeutil::TempDir dir("beneath");
  ASSERT_TRUE(treeutil::Build(dir.Sub("base"), {{"a/b/f", Kind::File, "in\n"},
                                                {"up", Kind::Symlink, ".."},
                                                {"a/link", Kind::Symlink, "b"},
                                                {"a/b/flink", Kind::Symlink, "f"}}));
  const int base = open(dir.Sub("base").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  for (auto open : {plat::posix::WalkBeneath, plat::posix::OpenBeneath}) {
    int fd = open(base, "a/b/f", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    fd = open(base, "a/b/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    fd = open(base, "", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    for (const char* refused :
         {"a/link/f", "a/b/flink", "up/base/a/b/f", "../base/a/b/f", "a/../../base/a/b/f"}) {
      SCOPED_TRACE(refused);
      fd = open(base, refused, O_RDONLY | O_CLOEXEC);
      EXPECT_LT(fd, 0);
      if (fd >= 0) close(fd);
    }
  }
  close(base);
}

}  // namespace
