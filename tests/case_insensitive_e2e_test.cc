// Copies onto a volume that ignores letter case (exFAT through FUSE): names are matched without
// case there and only there, two source names that differ only in case never overwrite each
// other, a change of case alone renames the copy, and a Sync never deletes what it wrote. The
// volume keeps no extended attributes either: a copy asked to carry them reports the files
// that had some instead of passing them without. Nor does it keep hard links: each name of a
// linked file becomes a copy of its own, and a FIFO it cannot hold is reported, not replaced by
// an empty file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/coord_mounts.h"
#include "tests/support/job_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/tree_util.h"

namespace {

using jobtest::JobTest;
using progrun::Outcome;
using progrun::ReadAll;
using treeutil::Kind;

constexpr const char* kCollision =
    "Not copied: the destination ignores case and another name here differs only in case : ";

class CaseInsensitiveTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (IsSkipped()) return;
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root to mount a volume";
    if (RunTool({"sh", "-c", "command -v mkfs.exfat && command -v mount.exfat-fuse"}) != 0) {
      GTEST_SKIP() << "exFAT tools for FUSE are missing (exfatprogs, exfat-fuse)";
    }
    const std::string image = Sub("exfat.img");
    std::ofstream(image).flush();
    std::filesystem::resize_file(image, 32 << 20);
    ASSERT_TRUE(loop_.Attach(image, false));
    if (!mount_.MountExfatFuse(loop_.Device(), Sub("vol"))) GTEST_SKIP() << "FUSE mount failed";
  }

  // Names in a directory of the volume, as listed.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<treeutil::Entry> entries;
    treeutil::Read(dir, &entries);
    std::vector<std::string> names;
    for (const auto& e : entries) {
      if (!e.path.empty() && e.path.find('/') == std::string::npos) names.push_back(e.path);
    }
    return names;
  }

  Outcome Run(const std::string& cmd) {
    return Twk({"--cmd=" + cmd, "--force_start", Sub("src"), "--to=" + Sub("vol") + "/"});
  }

  ScopedLoop loop_;  // detached after the volume is unmounted
  ScopedMount mount_;
};

// Two names that differ only in case: the first one listed is copied, the second is reported
// and left out, for files and for directories, in a copy and in repeated Syncs. Nothing that
// was written is deleted again, and no file holds another's bytes.
TEST_F(CaseInsensitiveTest, NamesThatDifferOnlyInCaseNeverOverwriteEachOther) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"A", Kind::File, "upper"},
                                           {"a", Kind::File, "lower"},
                                           {"Dir/x", Kind::File, "in Dir"},
                                           {"dir/y", Kind::File, "in dir"}}));
  for (const char* cmd : {"diff", "sync", "sync"}) {
    Outcome r = Run(cmd);
    EXPECT_EQ(r.exitCode, 255) << cmd << "\n" << r.out << r.err;
    const std::vector<std::string> names = Names(Sub("vol/src"));
    ASSERT_EQ(names.size(), 2u) << cmd;
    // Whichever spelling was written holds its own source's content, and the other spelling
    // is the one reported.
    const struct {
      std::string one, other, inside;
    } pairs[] = {{"A", "a", ""}, {"Dir", "dir", "/x"}, {"dir", "Dir", "/y"}};
    int written = 0;
    for (const auto& p : pairs) {
      if (std::find(names.begin(), names.end(), p.one) == names.end()) continue;
      written++;
      EXPECT_EQ(ReadAll(Sub("vol/src/" + p.one + p.inside)),
                ReadAll(Sub("src/" + p.one + p.inside)));
      EXPECT_NE(r.out.find(kCollision + Sub("src/" + p.other) + "\n"), std::string::npos)
          << cmd << "\n"
          << r.out;
    }
    if (std::find(names.begin(), names.end(), "a") != names.end()) {
      written++;
      EXPECT_EQ(ReadAll(Sub("vol/src/a")), "lower");
      EXPECT_NE(r.out.find(kCollision + Sub("src/A") + "\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(written, 2) << cmd;
  }
}

// A name whose case alone changed renames the copy; a Sync keeps it under the new spelling.
TEST_F(CaseInsensitiveTest, ChangeOfCaseRenamesTheCopy) {
  ASSERT_TRUE(treeutil::Build(
      Sub("src"), {{"README.TXT", Kind::File, "text"}, {"Photos/IMG.JPG", Kind::File, "jpeg"}}));
  ASSERT_EQ(Run("diff").exitCode, 0);
  treeutil::Remove(Sub("src"));
  ASSERT_TRUE(treeutil::Build(
      Sub("src"), {{"Readme.txt", Kind::File, "text"}, {"photos/img.jpg", Kind::File, "jpeg"}}));
  Outcome r = Run("sync");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Names(Sub("vol/src")), (std::vector<std::string>{"Readme.txt", "photos"}));
  EXPECT_EQ(ReadAll(Sub("vol/src/Readme.txt")), "text");
  EXPECT_EQ(ReadAll(Sub("vol/src/photos/img.jpg")), "jpeg");
  // The probe that found the volume ignoring case left nothing behind.
  EXPECT_EQ(Names(Sub("vol")), (std::vector<std::string>{"src"}));
}

// --stream onto a volume without extended attributes: a file that has some is reported and
// not given its name without them; a file that has none is copied.
TEST_F(CaseInsensitiveTest, AttributesTheVolumeCannotHoldFailTheirFile) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"tagged", Kind::File, "t"}, {"plain", Kind::File, "p"}}));
  ASSERT_EQ(setxattr(Sub("src/tagged").c_str(), "user.tag", "hello", 5, 0), 0);
  Outcome r = Twk({"--cmd=diff", "--stream", "--force_start", Sub("src"), "--to=" + Sub("vol") + "/"});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(r.out.find(Sub("vol/src/tagged")), std::string::npos) << r.out;
  EXPECT_EQ(Names(Sub("vol/src")), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(ReadAll(Sub("vol/src/plain")), "p");
}

// The set-user, set-group and sticky bits have no place on the volume: files and directories
// that carry them are copied without them, with their bytes and times, and the job succeeds.
TEST_F(CaseInsensitiveTest, SpecialModeBitsTheVolumeCannotHoldAreLeftBehind) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"tool", Kind::File, "run me"},
                                           {"shared/f", Kind::File, "in shared"},
                                           {"group/g", Kind::File, "in group"}}));
  ASSERT_EQ(chmod(Sub("src/tool").c_str(), 04755), 0);
  ASSERT_EQ(chmod(Sub("src/shared").c_str(), 01777), 0);
  ASSERT_EQ(chmod(Sub("src/group").c_str(), 02775), 0);
  const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
  for (const char* p : {"src/tool", "src/shared", "src/group"})
    ASSERT_EQ(utimensat(AT_FDCWD, Sub(p).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  Outcome r = Run("diff");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(Sub("vol/src/tool")), "run me");
  EXPECT_EQ(ReadAll(Sub("vol/src/shared/f")), "in shared");
  for (const char* p : {"vol/src/tool", "vol/src/shared", "vol/src/group"}) {
    struct stat st;
    ASSERT_EQ(stat(Sub(p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mtime, 1577836800) << p;
  }
}

// --linkdest onto a volume without hard links: both names of a linked file are copied whole,
// and the probe that found out left nothing behind.
TEST_F(CaseInsensitiveTest, NamesOfALinkedFileBecomeCopiesWhereLinksCannotBeMade) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a", Kind::File, "shared bytes"}}));
  ASSERT_EQ(link(Sub("src/a").c_str(), Sub("src/b").c_str()), 0);
  Outcome r = Twk({"--cmd=diff", "--linkdest", "--force_start", Sub("src"), "--to=" + Sub("vol") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Names(Sub("vol/src")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadAll(Sub("vol/src/a")), "shared bytes");
  EXPECT_EQ(ReadAll(Sub("vol/src/b")), "shared bytes");
  EXPECT_EQ(Names(Sub("vol")), (std::vector<std::string>{"src"}));
}

// A FIFO the volume would store as an empty plain file fails its entry and leaves nothing in its
// place; the files beside it are copied.
TEST_F(CaseInsensitiveTest, AFifoTheVolumeCannotHoldIsReportedAndLeavesNothing) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"plain", Kind::File, "p"}}));
  ASSERT_EQ(mkfifo(Sub("src/pipe").c_str(), 0644), 0);
  Outcome r = Run("diff");
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(r.out.find(Sub("vol/src/pipe")), std::string::npos) << r.out;
  EXPECT_EQ(Names(Sub("vol/src")), (std::vector<std::string>{"plain"}));
  EXPECT_EQ(ReadAll(Sub("vol/src/plain")), "p");
}

}  // namespace
