// Verify jobs end to end: each copy is read back from the disk and its digest compared with
// its source's; whatever does not match, or is not there to compare, fails the job.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/coord_mounts.h"
#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using jobtest::Pattern;
using progrun::Outcome;
using treeutil::Kind;

// Larger than the copies and sources read back in batches: such a file is read on its own.
constexpr int kBeyondBatch = 17 << 20;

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

// Makes the link at path lead to target, with the time it had.
void RelinkKeepingTime(const std::string& path, const std::string& target) {
  struct stat before;
  ASSERT_EQ(lstat(path.c_str(), &before), 0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Gives the file one user attribute as large as the file system takes, so that no further
// attribute of some size fits beside it.
void FillAttributeSpace(const std::string& path) {
  size_t fits = 0, refused = 1 << 16;
  while (refused - fits > 1) {
    const size_t size = (fits + refused) / 2;
    const std::string value(size, 'a');
    const bool set = setxattr(path.c_str(), "user.big", value.data(), size, 0) == 0;
    (set ? fits : refused) = size;
  }
  const std::string value(fits, 'a');
  ASSERT_EQ(setxattr(path.c_str(), "user.big", value.data(), fits, 0), 0);
}

// The offsets at which two byte strings differ.
std::vector<size_t> Differences(const std::string& a, const std::string& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i < a.size() || i < b.size(); i++)
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) at.push_back(i);
  return at;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A job in which the copy of `bad` alone failed its check: the job fails with that one error,
// the `verified` others arrive whole in `copied`, and a Move removes only their sources.
void ExpectOnlyThatCopyFailed(const Outcome& r, const std::vector<treeutil::Item>& tree,
                              const std::string& bad, const std::string& src,
                              const std::string& copied, bool moved, int verified) {
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_EQ(CountOf(r.out, "Verify Error src:"), 1u) << r.out;
  EXPECT_NE(r.out.find("VerifyFiles= " + std::to_string(verified) + "\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(treeutil::Exists(copied + "/" + bad));
  EXPECT_TRUE(treeutil::Exists(src + "/" + bad)) << "a source whose copy failed stays";
  for (const treeutil::Item& item : tree) {
    if (item.path == bad) continue;
    EXPECT_EQ(progrun::ReadAll(copied + "/" + item.path), item.data) << item.path;
    if (moved) {
      EXPECT_FALSE(treeutil::Exists(src + "/" + item.path)) << item.path;
    }
  }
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
                                           {"d/big.bin", Kind::File, Pattern(kBeyondBatch, 3)}}));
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

// The crypto library is loaded only by a job that uses one of its digests: it costs every
// other run start-up time. The loader's own trace (LD_DEBUG) names each library it loads. (An
// empty file takes the digest of empty input, kept for every kind.)
TEST_F(JobTest, TheCryptoLibraryIsLoadedOnlyForTheDigestsThatNeedIt) {
  ASSERT_TRUE(
      treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "abc"}, {"empty", Kind::File, ""}}));
  const struct {
    const char* name;
    int hashMode;
    bool verify, loaded;
  } cases[] = {{"plain copy", 2, false, false},
               {"verified with xxh3", 6, true, false},
               {"verified with sha256", 2, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    treeutil::Remove(Sub("dst"));
    WriteSettings("[main]\nini_version=\"2\"\nhash_mode3=\"" + std::to_string(c.hashMode) + "\"\n");
    std::vector<std::string> args = {"--cmd=diff", "--force_start", Sub("src"),
                                     "--to=" + Sub("dst") + "/"};
    if (c.verify) args.insert(args.begin(), "--verify");
    progrun::RunOptions opt;
    opt.env = {"LD_DEBUG=files"};
    const Outcome r = Twk(args, opt);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("libcrypto.so") != std::string::npos, c.loaded) << r.err;
    if (c.verify) {
      EXPECT_NE(r.out.find("VerifyFiles= 2\n"), std::string::npos) << r.out;
    }
  }
}

// A directory the copy lacks, or holds as another kind, is one failure: the files in it are not
// reported again. A link's copy must lead where the link does.
TEST_F(JobTest, VerifyFailsOnEveryCopyThatIsNotTheSource) {
  struct Case {
    const char* name;
    std::function<void(const std::string& copy)> spoil;  // done to the copy before the job
    std::string expected;  // the start of an error line; empty: the job succeeds
    std::string result;    // the counts of the result line
  };
  const std::string copied = Sub("dst/src") + "/";
  const std::string big = Pattern(3 << 20, 5);
  const std::string oneFile = "(ErrFiles : 1 / ErrDirs : 0)",
                    oneDir = "(ErrFiles : 0 / ErrDirs : 1)";
  const std::vector<Case> cases = {
      {"an exact copy, and a file only the copy has",
       [](const std::string& copy) { ASSERT_TRUE(treeutil::WriteFile(copy + "/d/extra", "x")); },
       "", "(ErrFiles : 0 / ErrDirs : 0)"},
      {"a byte changed, size and time kept",
       [](const std::string& copy) { CorruptKeepingTime(copy + "/d/big.bin"); },
       "Verify Error src:", oneFile},
      {"a copy missing",
       [](const std::string& copy) { ASSERT_EQ(unlink((copy + "/a.txt").c_str()), 0); },
       "Verify dst missing : " + copied + "a.txt\n", oneFile},
      {"a copy of another size",
       [](const std::string& copy) { ASSERT_TRUE(treeutil::WriteFile(copy + "/a.txt", "longer")); },
       "Verify dst size/date differs : " + copied + "a.txt\n", oneFile},
      {"an empty directory missing",
       [](const std::string& copy) { ASSERT_EQ(rmdir((copy + "/e").c_str()), 0); },
       "Verify dst missing : " + copied + "e/\n", oneDir},
      {"a directory missing with its file",
       [](const std::string& copy) { treeutil::Remove(copy + "/d"); },
       "Verify dst missing : " + copied + "d/\n", oneDir},
      {"a file where the source has a directory",
       [](const std::string& copy) {
         ASSERT_EQ(rmdir((copy + "/e").c_str()), 0);
         ASSERT_TRUE(treeutil::WriteFile(copy + "/e", ""));
       },
       "Verify dst is of another kind : " + copied + "e/\n", oneDir},
      {"a directory where the source has a file",
       [](const std::string& copy) {
         ASSERT_EQ(unlink((copy + "/a.txt").c_str()), 0);
         ASSERT_EQ(mkdir((copy + "/a.txt").c_str(), 0755), 0);
       },
       "Verify dst is of another kind : " + copied + "a.txt\n", oneFile},
      {"a directory where the source has a link to one",
       [](const std::string& copy) {
         ASSERT_EQ(unlink((copy + "/ld").c_str()), 0);
         ASSERT_EQ(mkdir((copy + "/ld").c_str(), 0755), 0);
       },
       "Verify dst is of another kind : " + copied + "ld\n", oneFile},
      {"a link to another target of the same length, time kept",
       [](const std::string& copy) { RelinkKeepingTime(copy + "/l", "target2"); },
       "Verify dst link target differs : " + Sub("dst/src/l") + "\n", oneFile},
      {"a link to another directory, time kept",
       [](const std::string& copy) { RelinkKeepingTime(copy + "/ld", "/"); },
       "Verify dst link target differs : " + Sub("dst/src/ld") + "\n", oneFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    treeutil::Remove(Sub("src"));
    treeutil::Remove(Sub("dst"));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"},
                                             {"empty", Kind::File, ""},
                                             {"d/big.bin", Kind::File, big},
                                             {"e", Kind::Dir},
                                             {"l", Kind::Symlink, "target1"},
                                             {"ld", Kind::Symlink, "."}}));
    Outcome copy = Twk({"--cmd=diff", Sub("src"), "--to=" + Sub("dst") + "/"});
    ASSERT_EQ(copy.exitCode, 0) << copy.out;
    c.spoil(Sub("dst/src"));
    Outcome r = Twk({"--cmd=verify", Sub("src"), "--to=" + Sub("dst") + "/"});
    EXPECT_NE(r.out.find("Result : " + c.result), std::string::npos) << r.out;
    if (c.expected.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("VerifyFiles= 5\n"), std::string::npos) << r.out;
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

// A destination that is not there proves nothing: wherever the copy was meant to be (an empty
// directory, a path that does not exist, a path below a regular file), each source is missing
// there, the job fails, and neither its run nor its listing makes or lists a directory.
TEST_F(JobTest, VerifyIntoADestinationThatIsNotThereFindsEverySourceMissing) {
  ASSERT_TRUE(
      treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"}, {"d/b.txt", Kind::File, "b"}}));
  ASSERT_TRUE(treeutil::WriteFile(Sub("plain"), ""));
  ASSERT_TRUE(treeutil::Build(Sub("empty"), {}));
  const struct {
    const char* name;
    std::string to;
    std::string made;  // a directory the job must not make
  } places[] = {{"an empty directory", Sub("empty") + "/", Sub("empty/src")},
                {"a path that does not exist", Sub("no/such/dir") + "/", Sub("no")},
                {"a path below a regular file", Sub("plain/x") + "/", Sub("plain/x")}};
  const std::vector<std::string> runs[] = {{}, {"--listing"}};
  for (const auto& place : places) {
    for (const std::vector<std::string>& run : runs) {
      SCOPED_TRACE(std::string(place.name) + (run.empty() ? "" : ", listing"));
      std::vector<std::string> args = {"--cmd=verify", "--force_start"};
      args.insert(args.end(), run.begin(), run.end());
      for (const std::string& more : {Sub("src/a.txt"), Sub("src/d"), "--to=" + place.to})
        args.push_back(more);
      Outcome r = Twk(args);
      EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
      for (const std::string& copy : {place.to + "a.txt", place.to + "d/"}) {
        EXPECT_NE(r.out.find("\nVerify dst missing : " + copy + "\n"), std::string::npos) << r.out;
      }
      EXPECT_NE(r.out.find("Result : (ErrFiles : 1 / ErrDirs : 1)"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("\n+ "), std::string::npos) << "no directory is listed\n" << r.out;
      EXPECT_FALSE(treeutil::Exists(place.made));
    }
  }
}

// A copy whose bytes landed wrong (one flipped on the disk after its write) fails its check:
// the job fails and the copy is renamed aside, not kept, marked with the 1980 time or only
// reported, as verifyRemove says. The older copy the name held stays unless the failed copy
// takes the name, and a copy that takes the name never carries its source's time.
TEST_F(JobTest, ACopyThatFailsItsCheckIsDealtWithAsTheSettingsSay) {
  constexpr int64_t k1980 = 315532800;  // 1980-01-01 00:00:00 UTC
  const struct {
    int verifyRemove;
    const char* verifyMode;
    const char* phrase;
    bool keptAside, takesName;
  } cases[] = {
      {0, "1", "in and it was renamed (.tw_verify_err) : ", true, false},
      {1, "1", "and it was deleted : ", false, false},
      {2, "0", "and the timestamp was changed to 1980-01-01 : ", false, true},
      {3, "0", " : ", false, true},
  };
  const std::string small = Pattern(1000, 21), big = Pattern(kBeyondBatch, 22);
  for (const auto& c : cases) {
    for (const char* file : {"a.txt", "big.bin"}) {
      SCOPED_TRACE("verifyRemove " + std::to_string(c.verifyRemove) + ", " + file);
      treeutil::Remove(Sub("src"));
      treeutil::Remove(Sub("dst"));
      treeutil::Remove(Sub("Log"));
      ASSERT_TRUE(treeutil::Build(Sub("src"),
                                  {{"a.txt", Kind::File, small}, {"big.bin", Kind::File, big}}));
      ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{file, Kind::File, "older copy"}}));
      const struct timespec sourceTime[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020
      for (const char* f : {"a.txt", "big.bin"}) {
        ASSERT_EQ(utimensat(AT_FDCWD, Sub("src/" + std::string(f)).c_str(), sourceTime, 0), 0);
      }
      const struct timespec older[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, Sub("dst/src/" + std::string(file)).c_str(), older, 0), 0);
      WriteSettings("[main]\nini_version=\"2\"\nverifyRemove=\"" + std::to_string(c.verifyRemove) +
                    "\"\nverifyMode=\"" + c.verifyMode + "\"\n");
      const std::string copy = Sub("dst/src/" + std::string(file));
      Outcome r = TwkFaulty("write:suffix=/" + std::string(file) + ":nth=1:flip",
                            {"--verify", "--cmd=diff", "--force_start", "--filelog", Sub("src"),
                             "--to=" + Sub("dst") + "/"});
      EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
      EXPECT_NE(r.out.find("Result : (ErrFiles : 1 / ErrDirs : 0)"), std::string::npos) << r.out;
      const size_t at = r.out.find("\nVerify Error src:");
      ASSERT_NE(at, std::string::npos) << r.out;
      const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
      EXPECT_TRUE(line.ends_with(" dst:" + line.substr(17, line.find(' ', 17) - 17) + " " +
                                 c.phrase + copy) ||
                  line.ends_with(std::string(c.phrase) + copy))
          << line;
      EXPECT_NE(MainLog().find("Verify Error src:"), std::string::npos);
      const std::vector<std::string> logs = FileLogs();
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_NE(progrun::ReadAll(Sub("Log/" + logs[0])).find(copy + " !!   <"), std::string::npos)
          << "listed with its mark";

      const std::string source = std::string(file) == "a.txt" ? small : big;
      EXPECT_EQ(treeutil::Exists(copy + ".tw_verify_err"), c.keptAside);
      if (c.keptAside) {
        EXPECT_EQ(Differences(source, progrun::ReadAll(copy + ".tw_verify_err")).size(), 1u);
      }
      struct stat named;
      ASSERT_EQ(stat(copy.c_str(), &named), 0);
      if (!c.takesName) {
        EXPECT_EQ(progrun::ReadAll(copy), "older copy");
        continue;
      }
      EXPECT_EQ(Differences(source, progrun::ReadAll(copy)).size(), 1u);
      struct stat original;
      ASSERT_EQ(stat(Sub("src/" + std::string(file)).c_str(), &original), 0);
      if (c.verifyRemove == 2) {
        EXPECT_EQ(named.st_mtim.tv_sec, k1980);
      }
      EXPECT_NE(named.st_mtim.tv_sec, original.st_mtim.tv_sec) << "it would pass for finished";

      // The next run puts things right.
      Outcome again =
          Twk({"--verify", "--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
      EXPECT_EQ(again.exitCode, 0) << again.out;
      EXPECT_EQ(progrun::ReadAll(copy), source);
    }
  }
}

// A copy made into its own directory is named anew ("a(1).txt"); its check still compares it with
// its real source, so a byte that lands wrong is caught.
TEST_F(JobTest, ACopyUnderANewNameIsCheckedAgainstItsSource) {
  const std::string data = Pattern(5000, 31);
  ASSERT_TRUE(treeutil::Build(Sub("d"), {{"a.txt", Kind::File, data}}));
  Outcome good =
      Twk({"--verify", "--cmd=diff", "--force_start", Sub("d/a.txt"), "--to=" + Sub("d") + "/"});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("VerifyFiles= 1\n"), std::string::npos) << good.out;
  EXPECT_EQ(progrun::ReadAll(Sub("d/a(1).txt")), data);

  Outcome bad = TwkFaulty("write:path=/a(2).txt:flip", {"--verify", "--cmd=diff", "--force_start",
                                                        Sub("d/a.txt"), "--to=" + Sub("d") + "/"});
  EXPECT_EQ(bad.exitCode, 255) << bad.out << bad.err;
  EXPECT_NE(bad.out.find("Verify Error src:"), std::string::npos) << bad.out;
  EXPECT_FALSE(treeutil::Exists(Sub("d/a(2).txt")));
  EXPECT_EQ(progrun::ReadAll(Sub("d/a.txt")), data);
}

// Small copies are read back in batches, yet each is proven before it takes its name: in a
// directory of more small files than a batch holds, with a hard link to one of them and a
// larger file among them, a byte that lands wrong in one small file fails that file alone. The
// others, the link and the directory's time are exact; a Move keeps that file's source only.
TEST_F(JobTest, SmallCopiesCheckedInBatchesAreEachProvenBeforeTheirNames) {
  WriteSettings("[main]\nini_version=\"2\"\nverifyRemove=\"1\"\n");
  std::vector<treeutil::Item> tree;
  for (int i = 0; i < 300; i++) {
    tree.push_back({"d/f" + std::to_string(1000 + i), Kind::File, Pattern(100 + i * 7, i)});
  }
  tree.push_back({"d/large.bin", Kind::File, Pattern(kBeyondBatch, 5)});
  const char* const bad = "d/f1200";
  for (const char* cmd : {"diff", "move"}) {
    SCOPED_TRACE(cmd);
    const std::string src = Sub(std::string(cmd) + "/src"), dst = Sub(std::string(cmd) + "/dst");
    ASSERT_TRUE(treeutil::Build(src, tree));
    ASSERT_EQ(link((src + "/d/f1005").c_str(), (src + "/d/link").c_str()), 0);
    const std::string want = Sub("want");
    treeutil::Remove(want);
    ASSERT_EQ(system(("cp -a '" + src + "' '" + want + "'").c_str()), 0);

    Outcome r = TwkFaulty(std::string("write:suffix=/") + bad + ":flip",
                          {"--verify", "--cmd=" + std::string(cmd), "--force_start", "--linkdest",
                           src, "--to=" + dst + "/"});
    ExpectOnlyThatCopyFailed(r, tree, bad, src, dst + "/src", std::string(cmd) == "move", 300);
    struct stat one, two, made, original;
    ASSERT_EQ(lstat((dst + "/src/d/f1005").c_str(), &one), 0);
    ASSERT_EQ(lstat((dst + "/src/d/link").c_str(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino) << "the hard link was copied as a second file";
    ASSERT_EQ(lstat((dst + "/src/d").c_str(), &made), 0);
    ASSERT_EQ(lstat((want + "/d").c_str(), &original), 0);
    EXPECT_EQ(made.st_mtim.tv_sec, original.st_mtim.tv_sec);
    EXPECT_EQ(made.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
  }
}

// On one file system a small copy proven on both sides is made inside the kernel (no digest
// needs the bytes read for it), and it is still proven: a byte that lands wrong fails that file
// alone, a Move keeps its source, and the other files, a large one among them, arrive whole.
TEST_F(JobTest, SmallCopiesMadeInsideTheKernelAreStillProvenOnBothSides) {
  WriteSettings("[main]\nini_version=\"2\"\nverifyRemove=\"1\"\n");
  std::vector<treeutil::Item> tree;
  for (int i = 0; i < 40; i++) {
    tree.push_back({"f" + std::to_string(100 + i), Kind::File, Pattern(200 + i * 13, i)});
  }
  tree.push_back({"large.bin", Kind::File, Pattern(kBeyondBatch, 7)});
  const std::string bad = "f120";
  for (const std::string cmd : {"diff", "move"}) {
    SCOPED_TRACE(cmd);
    const std::string src = Sub(cmd + "/src"), dst = Sub(cmd + "/dst");
    ASSERT_TRUE(treeutil::Build(src, tree));
    Outcome r = TwkFaulty("copy:suffix=/" + bad + ":flip",
                          {"--verify", "--cmd=" + cmd, "--force_start", src, "--to=" + dst + "/"});
    ExpectOnlyThatCopyFailed(r, tree, bad, src, dst + "/src", cmd == "move", 40);
  }
}

// Verified on both sides, each source is read a second time, apart from the read for its copy
// (the two run side by side, in no fixed order). Whichever of the two reads fails, the file is
// one failed file, its copy does not appear, a move keeps its source, and the other files
// arrive whole; when both fail, it is still one failed file.
TEST_F(JobTest, AFailedSecondReadOfASourceFailsItsFileOnce) {
  const struct {
    const char* faults;
    const char* what;
  } cases[] = {
      {"read:suffix=/src/a.txt:nth=2:error=EIO", "the later of the two reads fails"},
      {"read:suffix=/src/a.txt:times=2:error=EIO", "both reads fail"},
      {"read:suffix=/src/big.bin:nth=2:error=EIO", "a read of a large file fails"},
  };
  int run = 0;
  for (const auto& c : cases) {
    for (const char* cmd : {"diff", "move"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + cmd);
      const std::string top = Sub("run" + std::to_string(++run));
      const std::string big = Pattern(kBeyondBatch, 7);
      ASSERT_TRUE(treeutil::Build(
          top + "/src",
          {{"a.txt", Kind::File, "a"}, {"big.bin", Kind::File, big}, {"z.txt", Kind::File, "z"}}));
      Outcome r = TwkFaulty(c.faults, {"--verify", "--cmd=" + std::string(cmd), "--force_start",
                                       top + "/src", "--to=" + top + "/dst/"});
      EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
      EXPECT_NE(r.out.find("Result : (ErrFiles : 1 / ErrDirs : 0)"), std::string::npos) << r.out;
      const std::string failed =
          std::string(c.faults).find("big.bin") != std::string::npos ? "big.bin" : "a.txt";
      EXPECT_FALSE(treeutil::Exists(top + "/dst/src/" + failed));
      EXPECT_TRUE(treeutil::Exists(top + "/src/" + failed)) << "the source of a failed copy went";
      EXPECT_EQ(progrun::ReadAll(top + "/dst/src/z.txt"), "z");
      if (failed == "a.txt") {
        EXPECT_TRUE(progrun::ReadAll(top + "/dst/src/big.bin") == big);
      }
    }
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

// A copy verified with --verifyinfo keeps the record of its check in an attribute of its own
// (its time stays the source's); verify_read shows the records and verify_check digests each
// file again: data changed without its time or size, a changed size and a damaged record (cut
// short or empty) fail the job, a file without a record is only listed, and a record of another
// algorithm is checked with that algorithm.
TEST_F(JobTest, StoredVerifyInformationIsReadAndChecked) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"},
                                           {"empty", Kind::File, ""},
                                           {"d/big.bin", Kind::File, Pattern(3 << 20, 41)},
                                           {"d/md5.bin", Kind::File, Pattern(5000, 42)}}));
  const std::string copy = Sub("dst/src");
  Outcome made = Twk({"--verify", "--verifyinfo", "--cmd=diff", "--force_start", Sub("src"),
                      "--to=" + Sub("dst") + "/"});
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  char record[600];
  const ssize_t n =
      getxattr((copy + "/d/big.bin").c_str(), "user.tw_verify", record, sizeof record);
  ASSERT_GT(n, 0) << "no record";
  EXPECT_TRUE(std::string(record, n).starts_with("{done=")) << std::string(record, n);
  EXPECT_EQ(treeutil::CompareTrees(Sub("src"), copy), "") << "times and bytes are the source's";
  // One file recorded with another algorithm.
  WriteSettings("[main]\nini_version=\"2\"\nhash_mode3=\"0\"\n");
  ASSERT_EQ(unlink((copy + "/d/md5.bin").c_str()), 0);
  ASSERT_EQ(Twk({"--verify", "--verifyinfo", "--cmd=diff", "--force_start", Sub("src/d/md5.bin"),
                 "--to=" + copy + "/d/"})
                .exitCode,
            0);
  WriteSettings("[main]\nini_version=\"2\"\n");

  // Both count the files they looked at, and their bytes, as a listing of the same files does.
  Outcome listed =
      Twk({"--cmd=diff", "--listing", "--force_start", copy, "--to=" + Sub("l") + "/"});
  const size_t size = listed.out.find("TotalSize  = ");
  ASSERT_NE(size, std::string::npos) << listed.out;
  const std::string totals = listed.out.substr(size, listed.out.find('(', size) - size);
  EXPECT_NE(totals.find("TotalFiles = 4 "), std::string::npos) << totals;
  EXPECT_NE(totals.find("= 3.0 MiB"), std::string::npos) << totals;

  Outcome read = Twk({"--cmd=verify_read", "--force_start", copy});
  EXPECT_EQ(read.exitCode, 0) << read.out;
  EXPECT_NE(read.out.find(totals), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("\n" + copy + "/d/:\n"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("  Info: big.bin : {done="), std::string::npos) << read.out;
  EXPECT_NE(read.out.find(", md5="), std::string::npos) << read.out;

  Outcome checked = Twk({"--cmd=verify_check", "--force_start", copy});
  EXPECT_EQ(checked.exitCode, 0) << checked.out;
  EXPECT_NE(checked.out.find(totals), std::string::npos) << checked.out;
  EXPECT_EQ(CountOf(checked.out, "\n  VerifyOK: "), 4) << checked.out;
  EXPECT_NE(checked.out.find("  VerifyOK: md5.bin : "), std::string::npos) << checked.out;

  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string line;  // the file's line; the job fails unless it is a "NoInfo" line
  } cases[] = {
      {"a byte changed, size and time kept", [&] { CorruptKeepingTime(copy + "/d/big.bin"); },
       "  VerifyNG: big.bin : {done="},
      {"another size", [&] { ASSERT_TRUE(treeutil::WriteFile(copy + "/a.txt", "longer")); },
       "  SizeNG: a.txt : "},
      {"a digest cut short",
       [&] {
         const std::string cut = "{done=0x1, ftime=0x2, size=1, xxh3=0cc175b9c0f1b6a8}";
         ASSERT_EQ(setxattr((copy + "/a.txt").c_str(), "user.tw_verify", cut.data(), cut.size(), 0),
                   0);
       },
       "  InfoErr: a.txt : {done=0x1"},
      {"an empty record",
       [&] { ASSERT_EQ(setxattr((copy + "/a.txt").c_str(), "user.tw_verify", "", 0, 0), 0); },
       "  InfoErr: a.txt:"},
      {"no record", [&] { ASSERT_EQ(removexattr((copy + "/a.txt").c_str(), "user.tw_verify"), 0); },
       "  NoInfo: a.txt:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    Outcome r = Twk({"--cmd=verify_check", "--force_start", copy});
    EXPECT_NE(r.out.find("\n" + c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, c.line.starts_with("  NoInfo") ? 0 : 255) << r.out;
    if (r.exitCode != 0) {
      EXPECT_NE(MainLog().find("ErrFiles : 1"), std::string::npos) << "the main log keeps it";
    }
    if (c.line.find("NG: ") != std::string::npos) {
      EXPECT_NE(r.out.find(" !!"), std::string::npos) << "listed with its mark\n" << r.out;
    }
    // Put the copy right again for the next case.
    treeutil::Remove(copy);
    ASSERT_EQ(Twk({"--verify", "--verifyinfo", "--cmd=diff", "--force_start", Sub("src"),
                   "--to=" + Sub("dst") + "/"})
                  .exitCode,
              0);
  }

  // A file whose attributes its reader may not see may well hold a record: it fails as a file
  // that cannot be read does, for a check and for a listing of the records alike.
  ASSERT_EQ(chmod((copy + "/a.txt").c_str(), 0), 0);
  progrun::RunOptions asNobody;
  asNobody.uid = treeutil::kNobody;
  for (const std::string cmd : {"--cmd=verify_check", "--cmd=verify_read"}) {
    SCOPED_TRACE(cmd);
    Outcome r = Twk({cmd, "--force_start", copy}, asNobody);
    EXPECT_EQ(r.exitCode, 255) << r.out;
    EXPECT_NE(r.out.find("\n  ReadErr: a.txt:"), std::string::npos) << r.out;
    if (cmd != "--cmd=verify_check") continue;  // a listing of the records lists only
    EXPECT_NE(r.out.find("ReadErr: the file could not be read(Permission denied.13) : " + copy +
                         "/a.txt\n"),
              std::string::npos)
        << r.out;
  }
}

// A copy whose record does not fit beside its other attributes is still the verified copy, but
// the job says that the record is missing: the error names the copy and the reason, fails the
// job and stays in the main log.
TEST_F(JobTest, AVerifyRecordThatCannotBeStoredFailsTheJob) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ScopedMount mount;
  if (!mount.MountImage(Sub("ext4.img"), 64, "ext4", Sub("ext4"))) {
    GTEST_SKIP() << "an ext4 image cannot be mounted here";
  }
  const std::string src = Sub("ext4/src"), copy = Sub("ext4/dst/src");
  ASSERT_TRUE(treeutil::Build(src, {{"full", Kind::File, "f"}, {"roomy", Kind::File, "r"}}));
  FillAttributeSpace(src + "/full");
  Outcome r = Twk({"--stream", "--verify", "--verifyinfo", "--cmd=diff", "--force_start", src,
                   "--to=" + Sub("ext4/dst") + "/"});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  const size_t at = r.out.find("\nSetVerifyInfo(");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
  EXPECT_TRUE(line.ends_with(") : " + copy + "/full")) << line;
  EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
  EXPECT_NE(r.out.find("VerifyFiles= 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Result : (ErrFiles : 1 / ErrDirs : 0)"), std::string::npos) << r.out;
  EXPECT_NE(MainLog().find(line), std::string::npos) << "the main log keeps it";

  EXPECT_EQ(progrun::ReadAll(copy + "/full"), "f") << "the verified copy stays";
  char record[600];
  EXPECT_LT(getxattr((copy + "/full").c_str(), "user.tw_verify", record, sizeof record), 0);
  const ssize_t n = getxattr((copy + "/roomy").c_str(), "user.tw_verify", record, sizeof record);
  ASSERT_GT(n, 0) << "no record where it fits";
  EXPECT_TRUE(std::string(record, n).starts_with("{done=")) << std::string(record, n);
}

}  // namespace
