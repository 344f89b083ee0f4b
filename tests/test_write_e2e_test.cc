// Test-write jobs end to end: files generated out of nothing with a pattern that tells each
// word's place, files that are never named, a read-back of what a write test left, and texts
// that do not parse.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using progrun::Outcome;
using treeutil::Kind;

class TestWriteTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    WriteSettings("[main]\nini_version=\"2\"\ntest_mode=\"1\"\n");
  }
  Outcome Test(const std::string& text) {
    return Twk({"--cmd=test", "--force_start", text, "--to=" + Sub("dst") + "/"});
  }
};

// Every 8-byte word of a generated file is the header (first), a marker (after every 101
// offset words, and last), or its own offset in the file.
std::string PatternProblem(const std::string& data) {
  if (data.size() % 8 != 0) return "size is not whole words";
  uint64_t fileTag = 0;
  int run = 0;
  for (size_t at = 0; at < data.size(); at += 8) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; i--)
      w = w << 8 | static_cast<uint8_t>(data[at + static_cast<size_t>(i)]);
    const bool last = at + 8 == data.size();
    if (at == 0) {
      if ((w & 0xFFFF) != 0xDAFC) return "no header";
      fileTag = w >> 16;
    } else if (run == 101 || last) {
      if (w != (0xDCFC | fileTag << 16)) return "no marker at " + std::to_string(at);
      run = 0;
    } else {
      if (w != (at | 0x1A00000000000000ull)) return "wrong word at " + std::to_string(at);
      run++;
    }
  }
  return "";
}

TEST_F(TestWriteTest, WritesFilesWhosePatternChecksOut) {
  Outcome r = Test("w=4K,1,2");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* name : {"dname_0/fname_0", "dname_0/fname_1"}) {
    const std::string data = progrun::ReadAll(Sub("dst/" + std::string(name)));
    EXPECT_EQ(data.size(), 4096u) << name;
    EXPECT_EQ(PatternProblem(data), "") << name;
  }
  EXPECT_FALSE(treeutil::Exists(Sub("dst/dname_1")));

  Outcome empty = Test("w=0,1,1");
  EXPECT_EQ(empty.exitCode, 0) << empty.out;
  struct stat st;
  ASSERT_EQ(stat(Sub("dst/dname_0/fname_0").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// With the delete-after option the files never get names and the directories the job made
// go; a directory of the same name that was there before stays, with what it holds.
TEST_F(TestWriteTest, DeleteAfterLeavesNothingAndKeepsTheUsersDirectory) {
  Outcome r = Test("w=1M,2,1,4");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<treeutil::Entry> left;
  ASSERT_TRUE(treeutil::Read(Sub("dst"), &left));
  EXPECT_EQ(treeutil::Paths(left), std::vector<std::string>{}) << "something of the test was left";

  ASSERT_TRUE(treeutil::Build(Sub("dst"),
                              {{"dname_0/mine.txt", Kind::File, "mine"}, {"dname_1", Kind::Dir}}));
  Outcome again = Test("w=1M,2,1,4");
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(progrun::ReadAll(Sub("dst/dname_0/mine.txt")), "mine");
  EXPECT_TRUE(treeutil::Exists(Sub("dst/dname_1"))) << "an empty directory of the user's went";
  EXPECT_FALSE(treeutil::Exists(Sub("dst/dname_0/fname_0")));
}

TEST_F(TestWriteTest, ReadModeReadsWhatAWriteTestLeft) {
  ASSERT_EQ(Test("w=3M,2,3").exitCode, 0);
  Outcome r = Test("r=0,2");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("TotalRead  = 36 MiB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TotalFiles = 12"), std::string::npos) << r.out;
}

// A text that does not parse stops the job with the format message; nothing is written, and
// the text is never taken for a path (no file or directory of that name appears).
TEST_F(TestWriteTest, MalformedTextsGiveTheFormatError) {
  for (const char* text : {"x=1M,1,1", "w=1M,0,5", "w=99999999999T,1,1", "w=1M,1,1,zz"}) {
    SCOPED_TRACE(text);
    Outcome r = Test(text);
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("format err (w=file-size,n-dirs,n-files[,opt,loop] | r=[opt,loop])"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(treeutil::Exists(Sub("dst/dname_0")));
    EXPECT_FALSE(treeutil::Exists(Sub(text)));
  }
}

}  // namespace
