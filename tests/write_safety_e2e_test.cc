// The destination's safety, checked with the real program end to end: what stands in the way
// of a directory is replaced, overwrites never change a file in place, and links at the
// destination are never followed.
//
// Each test runs a copy of the program in a temporary directory (its settings file and logs go
// next to it). Jobs start with --force_start so that other runs of twk on this disk cannot make
// them wait.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/tree_util.h"

namespace {

using progrun::Child;
using progrun::Outcome;
using progrun::ReadAll;
using progrun::RunOptions;
using treeutil::Kind;

class WriteSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TWK_BIN");
    if (!bin || !*bin) GTEST_SKIP() << "TWK_BIN is not set (run through ctest)";
    program_ = dir_.Sub("twk");
    ASSERT_TRUE(treeutil::WriteFile(program_, ReadAll(bin), 0755));
  }

  Outcome Twk(const std::vector<std::string>& args) {
    Child child;
    EXPECT_TRUE(Start(&child, args));
    return child.Finish();
  }
  bool Start(Child* child, const std::vector<std::string>& args) {
    RunOptions opt;
    opt.cwd = dir_.path();
    return child->Start(program_, args, opt);
  }
  // A job of the given command from src to below dst, as a user types it.
  Outcome Job(const std::string& cmd, const std::string& src, const std::string& dst) {
    return Twk({"--cmd=" + cmd, "--force_start", Sub(src), "--to=" + Sub(dst) + "/"});
  }

  std::string Sub(const std::string& rel) const { return dir_.Sub(rel); }

  treeutil::TempDir dir_{"wsafe"};
  std::string program_;
};

bool IsDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- What stands where a directory goes.

// A file (or a link to a file) at the name of a source directory is replaced by the directory,
// and the job converges: a second run has nothing left to do.
TEST_F(WriteSafetyTest, FileWhereTheSourceHasADirectoryIsReplaced) {
  for (const std::string cmd : {"sync", "diff"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(treeutil::Remove(Sub("src")) && treeutil::Remove(Sub("dst")));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"d/inner.txt", Kind::File, "inside\n"},
                                             {"l/x.txt", Kind::File, "x\n"}}));
    ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"d", Kind::File, "a file in the way\n"},
                                                 {"l", Kind::Symlink, "../../keep.txt"}}));
    ASSERT_TRUE(treeutil::WriteFile(Sub("keep.txt"), "keep me\n"));
    Outcome r = Job(cmd, "src", "dst");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(IsDir(Sub("dst/src/d")));
    EXPECT_TRUE(IsDir(Sub("dst/src/l")));
    EXPECT_EQ(ReadAll(Sub("dst/src/d/inner.txt")), "inside\n");
    EXPECT_EQ(ReadAll(Sub("dst/src/l/x.txt")), "x\n");
    EXPECT_EQ(ReadAll(Sub("keep.txt")), "keep me\n");  // the link's target stays

    Outcome again = Job(cmd, "src", "dst");
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("No Errors"), std::string::npos) << again.out;
  }
}

}  // namespace
