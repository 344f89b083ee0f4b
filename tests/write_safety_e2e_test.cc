// The destination's safety, checked with the real program end to end: what stands in the way
// of a directory is replaced, overwrites never change a file in place (a failed or killed copy
// leaves the old one, and nothing that looks whole), and links at the destination are never
// followed, also not when one replaces a directory while the job runs.
//
// Each test runs a copy of the program in a temporary directory (its settings file and logs go
// next to it). Jobs start with --force_start so that other runs of twk on this disk cannot make
// them wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/utf.h"
#include "platform/file_meta.h"
#include "tests/support/job_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/tree_util.h"

namespace {

using jobtest::Pattern;
using progrun::Child;
using progrun::Outcome;
using progrun::ReadAll;
using treeutil::Kind;

class WriteSafetyTest : public jobtest::JobTest {
 protected:
  // A job of the given command from src to below dst, as a user types it.
  Outcome Job(const std::string& cmd, const std::string& src, const std::string& dst) {
    return Twk({"--cmd=" + cmd, "--force_start", Sub(src), "--to=" + Sub(dst) + "/"});
  }
};

// A small tmpfs mounted at path for the life of the object.
class SmallVolume {
 public:
  SmallVolume(const std::string& path, const char* size) : path_(path) {
    mkdir(path.c_str(), 0755);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The entry names of a directory that have the form of twk's temporary files.
std::vector<std::string> TempNames(const std::string& dir) {
  std::vector<treeutil::Entry> entries;
  treeutil::Read(dir, &entries, nullptr, {false, false});
  std::vector<std::string> names;
  for (const auto& e : entries)
    if (e.path.find(".twk-part~") != std::string::npos) names.push_back(e.path);
  return names;
}

// The size of a regular file that process pid holds open below dir, or -1 while it holds none;
// *path (when given) receives the file's path.
int64_t OpenFileBelow(int pid, const std::string& dir, std::string* path = nullptr) {
  std::vector<treeutil::Entry> fds;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  treeutil::Read(fdDir, &fds, nullptr, {true, false});
  for (const auto& fd : fds) {
    if (fd.kind != Kind::Symlink || fd.data.rfind(dir + "/", 0) != 0) continue;
    struct stat st;
    if (stat((fdDir + "/" + fd.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (path) *path = fd.data;
    return st.st_size;
  }
  return -1;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- What stands where a directory goes.

// A file or a link at the name of a source directory. Sync mirrors the source and replaces
// both; a copy replaces the link (only a name) where its rule overwrites what differs, but
// never a file, whose bytes would then be nowhere: that is reported, and the file and the
// link stay under the rules that keep what exists. Each job converges: a second run finds
// nothing new to do.
TEST_F(WriteSafetyTest, WhatStandsWhereTheSourceHasADirectory) {
  struct Case {
    const char* cmd;
    bool fileReplaced, linkReplaced;
  };
  const Case cases[] = {{"sync", true, true},
                        {"diff", false, true},
                        {"update", false, false},
                        {"noexist_only", false, false}};
  const std::string inTheWay =
      "Not copied: the destination has a file where the source has a directory (left as it is) : ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    ASSERT_TRUE(treeutil::Remove(Sub("src")) && treeutil::Remove(Sub("dst")));
    ASSERT_TRUE(treeutil::Build(
        Sub("src"), {{"d/inner.txt", Kind::File, "inside\n"}, {"l/x.txt", Kind::File, "x\n"}}));
    ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"d", Kind::File, "a file in the way\n"},
                                                 {"l", Kind::Symlink, "../../keep.txt"}}));
    ASSERT_TRUE(treeutil::WriteFile(Sub("keep.txt"), "keep me\n"));
    for (int run = 0; run < 2; run++) {
      Outcome r = Job(c.cmd, "src", "dst");
      EXPECT_EQ(r.exitCode, c.fileReplaced ? 0 : 255) << r.out << r.err;
      EXPECT_EQ(r.out.find(inTheWay + Sub("dst/src/d")) != std::string::npos, !c.fileReplaced)
          << r.out;
    }
    EXPECT_EQ(IsDir(Sub("dst/src/d")), c.fileReplaced);
    EXPECT_EQ(ReadAll(Sub(c.fileReplaced ? "dst/src/d/inner.txt" : "dst/src/d")),
              c.fileReplaced ? "inside\n" : "a file in the way\n");
    EXPECT_EQ(IsDir(Sub("dst/src/l")), c.linkReplaced);
    if (c.linkReplaced) {
      EXPECT_EQ(ReadAll(Sub("dst/src/l/x.txt")), "x\n");
    }
    EXPECT_EQ(ReadAll(Sub("keep.txt")), "keep me\n");  // the link's target stays
  }
}

// A link, FIFO or other node of the source where the destination has a file: the rules that
// keep what exists keep it; the rule that copies what differs replaces it as a name.
TEST_F(WriteSafetyTest, AnEntryOfAnotherKindReplacesAFileOnlyWhereTheRuleOverwrites) {
  for (const std::string cmd : {"noexist_only", "update", "diff"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(treeutil::Remove(Sub("src")) && treeutil::Remove(Sub("dst")));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"l", Kind::Symlink, "elsewhere"}, {"p", Kind::Fifo}}));
    ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"l", Kind::File, "newer file\n"},
                                                 {"p", Kind::File, "newer file\n"}}));
    for (const char* name : {"dst/src/l", "dst/src/p"}) {
      const timespec later[2] = {{4102444800, 0}, {4102444800, 0}};  // 2100-01-01
      ASSERT_EQ(utimensat(AT_FDCWD, Sub(name).c_str(), later, 0), 0);
    }
    Outcome r = Job(cmd, "src", "dst");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const bool replaced = cmd == "diff";
    for (const char* name : {"dst/src/l", "dst/src/p"}) {
      struct stat st;
      ASSERT_EQ(lstat(Sub(name).c_str(), &st), 0) << name;
      EXPECT_EQ(S_ISREG(st.st_mode), !replaced) << name;
    }
  }
}

// ---- Overwrites never happen in place.

// A destination file that is a hard link of a source file is replaced as a name: the source
// file's bytes survive, in both trees.
TEST_F(WriteSafetyTest, DestinationHardLinkOfASourceFileIsNotWrittenThrough) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "the bytes of a\n"},
                                           {"b.txt", Kind::File, "b, which is longer than a\n"}}));
  ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {}));
  ASSERT_EQ(link(Sub("src/a.txt").c_str(), Sub("dst/src/b.txt").c_str()), 0);
  Outcome r = Job("diff", "src", "dst");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(ReadAll(Sub("src/a.txt")), "the bytes of a\n");
  EXPECT_EQ(ReadAll(Sub("dst/src/a.txt")), "the bytes of a\n");
  EXPECT_EQ(ReadAll(Sub("dst/src/b.txt")), "b, which is longer than a\n");
}

// The destination file is another name of the very source file: copying over it would copy
// the file onto itself. It is kept, and the report says why.
TEST_F(WriteSafetyTest, DestinationThatIsTheSourceItselfIsKeptAndSaidSo) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"f", Kind::File, "the only bytes\n"}}));
  ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {}));
  ASSERT_EQ(link(Sub("src/f").c_str(), Sub("dst/src/f").c_str()), 0);
  Outcome r = Job("force_copy", "src", "dst");
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("Not copied: the destination is another name of the source file itself "
                       "(left as it is) : " + Sub("dst/src/f")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadAll(Sub("src/f")), "the only bytes\n");
}

// An overwrite that fails for want of space keeps the old copy whole.
TEST_F(WriteSafetyTest, FailedOverwriteKeepsTheOldCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  SmallVolume vol(Sub("vol"), "1m");
  ASSERT_TRUE(vol.mounted());
  const std::string old = Pattern(600 * 1024, 1);
  ASSERT_TRUE(treeutil::Build(Sub("vol/src"), {{"data.bin", Kind::File, old}}));
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"data.bin", Kind::File, Pattern(2 << 20, 2)}}));
  Outcome r = Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("vol") + "/"});
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(ReadAll(Sub("vol/src/data.bin")) == old) << "the old copy was changed";
  EXPECT_EQ(TempNames(Sub("vol/src")), std::vector<std::string>{});
}

// A run killed while it writes a file leaves nothing under the file's name; an update run
// afterwards copies the file whole and leaves no temporary files behind.
TEST_F(WriteSafetyTest, KilledRunLeavesNothingAnUpdateWouldTrust) {
  const std::string big = Pattern(48 << 20, 3);
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"big.bin", Kind::File, big}}));
  Child child;
  ASSERT_TRUE(Start(&child, {"--cmd=update", "--force_start", "--speed=1", "--bufsize=32",
                             Sub("src"), "--to=" + Sub("dst") + "/"}));
  // Killed once the copy is open and has bytes in it.
  bool inside = false;
  while (!inside && !child.Ended()) {
    inside = OpenFileBelow(child.Pid(), Sub("dst")) > 0;
    if (!inside) std::this_thread::yield();
  }
  ASSERT_TRUE(inside) << "the job ended before it could be stopped in the middle of the file";
  child.Signal(SIGKILL);
  Outcome killed = child.Finish();
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_FALSE(treeutil::Exists(Sub("dst/src/big.bin"))) << "a partial copy has the final name";

  Outcome r = Job("update", "src", "dst");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(ReadAll(Sub("dst/src/big.bin")) == big) << "the re-run did not repair the copy";
  EXPECT_EQ(TempNames(Sub("dst/src")), std::vector<std::string>{});
}

// Temporary files an interrupted run left in a directory are removed when a file is written
// there again; names of any other form, however alike, are the user's and stay, and so does
// a file of that very form that this program did not make there (a user's, copied in).
TEST_F(WriteSafetyTest, LeftoversOfInterruptedRunsAreRemoved) {
  const std::string usersOwn = ".twk-part~fedcba9876543210";
  for (const std::string cmd : {"update", "sync"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(treeutil::Remove(Sub("src")) && treeutil::Remove(Sub("dst")));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"d/new.txt", Kind::File, "new\n"},
                                             {"d/.twk-part~mine", Kind::File, "user's"},
                                             {"d/" + usersOwn, Kind::File, "user's"},
                                             {"d/twk-part~00000000deadbeef", Kind::File, "user's"}}));
    ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"d/part", Kind::File, "part"},
                                                 {"d/.twk-part~mine", Kind::File, "user's"},
                                                 {"d/" + usersOwn, Kind::File, "user's"},
                                                 {"d/twk-part~00000000deadbeef", Kind::File, "user's"}}));
    struct stat st;
    ASSERT_EQ(stat(Sub("dst/src/d/part").c_str(), &st), 0);
    const std::string leftover =
        "dst/src/d/" + utf::Encode(plat::DestTempNameOf(st.st_dev, st.st_ino));
    ASSERT_EQ(rename(Sub("dst/src/d/part").c_str(), Sub(leftover).c_str()), 0);
    Outcome r = Job(cmd, "src", "dst");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("No Errors"), std::string::npos) << r.out;
    EXPECT_EQ(ReadAll(Sub("dst/src/d/new.txt")), "new\n");
    EXPECT_FALSE(treeutil::Exists(Sub(leftover)));
    EXPECT_EQ(ReadAll(Sub("dst/src/d/" + usersOwn)), "user's");
    EXPECT_TRUE(treeutil::Exists(Sub("dst/src/d/.twk-part~mine")));
    EXPECT_TRUE(treeutil::Exists(Sub("dst/src/d/twk-part~00000000deadbeef")));
  }
}

// ---- Links at the destination are never followed.

// The destination's sub is a link to a directory outside (out/) where the source has a real
// directory: a Diff and a Sync make sub a real directory and leave out/ as it was.
TEST_F(WriteSafetyTest, DestinationLinkWhereTheSourceHasADirectoryIsReplaced) {
  for (const std::string cmd : {"diff", "sync"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(treeutil::Remove(Sub("src")) && treeutil::Remove(Sub("dst")) &&
                treeutil::Remove(Sub("out")));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"sub/a.txt", Kind::File, "from the source\n"}}));
    ASSERT_TRUE(treeutil::Build(Sub("out"), {{"a.txt", Kind::File, "outside, older\n"},
                                             {"keep.txt", Kind::File, "outside\n"}}));
    ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"sub", Kind::Symlink, "../../out"}}));
    std::vector<treeutil::Entry> outBefore;
    ASSERT_TRUE(treeutil::Read(Sub("out"), &outBefore));

    Outcome r = Job(cmd, "src", "dst");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<treeutil::Entry> outAfter;
    ASSERT_TRUE(treeutil::Read(Sub("out"), &outAfter));
    EXPECT_EQ(treeutil::Compare(outBefore, outAfter), "") << "the job wrote through the link";
    EXPECT_TRUE(IsDir(Sub("dst/src/sub")));
    EXPECT_EQ(ReadAll(Sub("dst/src/sub/a.txt")), "from the source\n");
    EXPECT_FALSE(treeutil::Exists(Sub("dst/src/sub/keep.txt")));
  }
}

// A destination directory swapped for a link while the job runs is not followed: nothing is
// written or removed behind the link, and the job reports the directory as failed.
TEST_F(WriteSafetyTest, DirectorySwappedForALinkMidJobIsNotFollowed) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"big.bin", Kind::File, Pattern(16 << 20, 4)},
                                           {"late/x.txt", Kind::File, "new\n"}}));
  ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"late/stale.txt", Kind::File, "stale\n"}}));
  ASSERT_TRUE(treeutil::Build(Sub("out"), {{"keep.txt", Kind::File, "outside\n"},
                                           {"stale.txt", Kind::File, "outside too\n"}}));
  std::vector<treeutil::Entry> outBefore;
  ASSERT_TRUE(treeutil::Read(Sub("out"), &outBefore));

  Child child;
  ASSERT_TRUE(Start(&child, {"--cmd=sync", "--force_start", "--speed=1", "--bufsize=32", Sub("src"),
                             "--to=" + Sub("dst") + "/"}));
  // Stopped while it writes big.bin, which comes before late: the swap happens there.
  bool inside = false;
  while (!inside && !child.Ended()) {
    inside = OpenFileBelow(child.Pid(), Sub("dst/src")) > 0;
    if (!inside) std::this_thread::yield();
  }
  ASSERT_TRUE(inside) << "the job ended before it could be stopped";
  child.Signal(SIGSTOP);
  std::string writing;
  if (OpenFileBelow(child.Pid(), Sub("dst/src"), &writing) < 0 ||
      writing.rfind(Sub("dst/src/late/"), 0) == 0) {
    child.Signal(SIGKILL);
    child.Finish();
    GTEST_SKIP() << "the job got past big.bin before it was stopped";
  }
  ASSERT_EQ(rename(Sub("dst/src/late").c_str(), Sub("late.real").c_str()), 0);
  ASSERT_EQ(symlink("../../out", Sub("dst/src/late").c_str()), 0);
  child.Signal(SIGCONT);
  Outcome r = child.Finish();

  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
  std::vector<treeutil::Entry> outAfter;
  ASSERT_TRUE(treeutil::Read(Sub("out"), &outAfter));
  EXPECT_EQ(treeutil::Compare(outBefore, outAfter), "") << "the job wrote through the link";
  EXPECT_EQ(ReadAll(Sub("late.real/stale.txt")), "stale\n");
  // The directory is reported, and its entries with the directory's reason.
  EXPECT_NE(r.out.find("CreateDirectory(Not a directory.20) : " + Sub("dst/src/late")),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("CreateFile(Not a directory.20) : " + Sub("dst/src/late/x.txt")),
            std::string::npos)
      << r.out;
}

}  // namespace
