// Verify jobs end to end: each copy is read back from the disk and its digest compared with
// its source's; whatever does not match, or is not there to compare, fails the job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using jobtest::Pattern;
using progrun::Outcome;
using treeutil::Kind;

// Changes one byte in the middle of a file and gives it back its time: a copy that size and
// time would take for good.
void CorruptKeepingTime(const std::string& path) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(before.st_size / 2);
  f.put('\x5a' ^ static_cast<char>(f.peek()));
  f.close();
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The digest a standard checksum tool prints for a file ("<hex>  <path>").
std::string ToolDigest(const std::string& tool, const std::string& path) {
  std::string out;
  if (FILE* p = popen((tool + " '" + path + "'").c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out.substr(0, out.find(' '));
}

// The digest a file log lists for path: the text behind "<name>=" on the path's line.
std::string ListedDigest(const std::string& log, const std::string& path, const std::string& name) {
  const size_t line = log.find(path + "   <");
  if (line == std::string::npos) return "";
  const size_t end = log.find('\n', line);
  const size_t at = log.find(" " + name + "=", line);
  if (at == std::string::npos || at > end) return "";
  const size_t from = at + name.size() + 2;
  return log.substr(from, log.find('>', from) - from);
}

// Every digest kind, with the source's digest taken from the bytes read for the copy, from a
// second read of the source from the disk (both sides), and alone for the listing: each listed
// digest is the one the standard checksum tool prints for the source.
TEST_F(JobTest, ListedDigestsAreThoseOfTheStandardTools) {
  if (ToolDigest("xxhsum -H2", "/dev/null").empty()) {
    GTEST_SKIP() << "xxhsum is not installed";
  }
  const struct {
    int hashMode;
    std::string name, tool;
  } kinds[] = {{0, "md5", "md5sum"},       {1, "sha1", "sha1sum"},      {2, "sha256", "sha256sum"},
               {3, "sha512", "sha512sum"}, {5, "xxhash", "xxhsum -H1"}, {6, "xxh3", "xxhsum -H2"}};
  const struct {
    const char* name;
    const char* settings;
    bool verify;
  } ways[] = {{"verified against the bytes read", "verifyMode=\"0\"\n", true},
              {"verified on both sides", "verifyMode=\"1\"\n", true},
              {"listed only", "hashAdd=\"1\"\n", false}};
  const std::vector<std::string> files = {"a.txt", "empty", "mid.bin", "d/big.bin"};
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"},
                                           {"empty", Kind::File, ""},
                                           {"mid.bin", Kind::File, Pattern(700001, 4)},
                                           {"d/big.bin", Kind::File, Pattern(3 << 20, 3)}}));
  for (const auto& kind : kinds) {
    for (const auto& way : ways) {
      SCOPED_TRACE(kind.name + ", " + way.name);
      treeutil::Remove(Sub("dst"));
      treeutil::Remove(Sub("Log"));
      WriteSettings("[main]\nini_version=\"2\"\nhash_mode3=\"" + std::to_string(kind.hashMode) +
                    "\"\n" + way.settings);
      std::vector<std::string> args = {"--cmd=diff", "--filelog", "--force_start", Sub("src"),
                                       "--to=" + Sub("dst") + "/"};
      if (way.verify) args.insert(args.begin(), "--verify");
      Outcome r = Twk(args);
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      if (way.verify) {
        EXPECT_NE(r.out.find("VerifyFiles= 4\n"), std::string::npos) << r.out;
      }
      const std::vector<std::string> logs = FileLogs();
      ASSERT_EQ(logs.size(), 1u);
      std::string log;
      ASSERT_TRUE(treeutil::ReadFile(Sub("Log/" + logs[0]), &log));
      for (const std::string& f : files) {
        const std::string expected = ToolDigest(kind.tool, Sub("src/" + f));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(ListedDigest(log, Sub("dst/src/" + f), kind.name), expected) << f << "\n" << log;
      }
    }
  }
}

TEST_F(JobTest, VerifyFailsOnEveryCopyThatIsNotTheSource) {
  struct Case {
    const char* name;
    std::function<void(const std::string& copy)> spoil;  // done to the copy before the job
    std::string expected;                                // an error line; empty: the job succeeds
  };
  const std::string big = Pattern(3 << 20, 5);
  const std::vector<Case> cases = {
      {"an exact copy, and a file only the copy has",
       [](const std::string& copy) { ASSERT_TRUE(treeutil::WriteFile(copy + "/d/extra", "x")); },
       ""},
      {"a byte changed, size and time kept",
       [](const std::string& copy) { CorruptKeepingTime(copy + "/d/big.bin"); },
       "Verify Error src:"},
      {"a copy missing",
       [](const std::string& copy) { ASSERT_EQ(unlink((copy + "/a.txt").c_str()), 0); },
       "Verify dst missing : "},
      {"a copy of another size",
       [](const std::string& copy) { ASSERT_TRUE(treeutil::WriteFile(copy + "/a.txt", "longer")); },
       "Verify dst size/date differs : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    treeutil::Remove(Sub("src"));
    treeutil::Remove(Sub("dst"));
    ASSERT_TRUE(treeutil::Build(
        Sub("src"),
        {{"a.txt", Kind::File, "a"}, {"empty", Kind::File, ""}, {"d/big.bin", Kind::File, big}}));
    Outcome copy = Twk({"--cmd=diff", Sub("src"), "--to=" + Sub("dst") + "/"});
    ASSERT_EQ(copy.exitCode, 0) << copy.out;
    c.spoil(Sub("dst/src"));
    Outcome r = Twk({"--cmd=verify", Sub("src"), "--to=" + Sub("dst") + "/"});
    if (c.expected.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("VerifyFiles= 3\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" Skip " + Sub("dst/src/d/extra")), std::string::npos)
          << "listed, not a failure\n"
          << r.out;
      continue;
    }
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" !!"), std::string::npos) << "listed with its mark\n" << r.out;
    EXPECT_NE(MainLog().find(c.expected), std::string::npos) << "the main log keeps it";
  }
}

// With --verify each copy is read back from the disk before it takes its name and compared with
// the bytes that were read from its source (also a copy whose owner may not read it).
TEST_F(JobTest, CopiesAreReadBackAndComparedBeforeTheyTakeTheirNames) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"},
                                           {"empty", Kind::File, ""},
                                           {"write-only", Kind::File, "w", 0200},
                                           {"d/big.bin", Kind::File, Pattern(3 << 20, 9)}}));
  Outcome r = Twk({"--verify", "--cmd=diff", Sub("src"), "--to=" + Sub("dst") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("VerifyFiles= 4\n"), std::string::npos) << r.out;
  EXPECT_EQ(treeutil::CompareTrees(Sub("src"), Sub("dst/src")), "");

  // A Move with verification: the sources go once their copies are proven.
  Outcome moved = Twk({"--verify", "--cmd=move", Sub("src"), "--to=" + Sub("moved") + "/"});
  EXPECT_EQ(moved.exitCode, 0) << moved.out << moved.err;
  EXPECT_FALSE(treeutil::Exists(Sub("src")));
  EXPECT_EQ(treeutil::CompareTrees(Sub("dst/src"), Sub("moved/src")), "");
}

}  // namespace
