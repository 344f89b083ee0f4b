// Jobs run by the real program: copies and re-runs checked byte for byte and in their
// metadata, the header and result texts, the main log and the per-job file logs, errors and
// exit codes, two instances taking turns on one disk, cancellation by a signal, and the live
// progress line on a terminal.
//
// Each test runs a copy of the program in a temporary directory, so that its settings file,
// main log and file logs are created next to that copy. Jobs start with --force_start (they do
// not wait for other runs of twk on this disk, such as other tests running at the same time),
// except where taking turns is what is tested.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/job_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/pty_util.h"
#include "tests/support/tree_util.h"

namespace {

using jobtest::JobTest;
using jobtest::Pattern;
using progrun::Child;
using progrun::Outcome;
using progrun::ReadAll;
using progrun::RunOptions;
using treeutil::Kind;

// A tree with what a copy must carry over: nested directories, an empty file and an empty
// directory, a file above the direct-I/O threshold with an unaligned tail, symbolic links
// (also dangling), a name that is not UTF-8, and varied permission bits.
void BuildSampleTree(const std::string& root) {
  ASSERT_TRUE(treeutil::Build(
      root, {
                {"a.txt", Kind::File, "hello\n"},
                {"empty", Kind::File, ""},
                {"emptydir", Kind::Dir},
                {"sub/deeper/big.bin", Kind::File, Pattern(3 * 1024 * 1024 + 123, 1)},
                {"sub/mid.bin", Kind::File, Pattern(200 * 1024 + 7, 2), 0600},
                {"sub/script.sh", Kind::File, "#!/bin/sh\n", 0755},
                {"caf\xE9.txt", Kind::File, "latin-1 name"},
                {"link-to-file", Kind::Symlink, "a.txt"},
                {"link-to-dir", Kind::Symlink, "sub"},
                {"dangling", Kind::Symlink, "nowhere"},
            }));
}

TEST_F(JobTest, CopyThenRerunCopiesNothing) {
  BuildSampleTree(Sub("src"));
  Outcome r = Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  treeutil::CompareOptions exact;
  exact.mtime = true;
  exact.xattrs = true;
  EXPECT_EQ(treeutil::CompareTrees(Sub("src"), Sub("dst/src"), exact), "");

  // The header at the start and the result block at the end, on standard output.
  static const std::regex header(
      "=================================================\n"
      "twk\\(ver0\\.1\\.0( \\(Admin\\))?\\) start at \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
      "<Source>  .*/src\n<DestDir> .*/dst/\n<Command> Diff \\(Size/Date\\)\n"
      "<FileLog> .*/Log/\\d{8}-\\d{6}-0\\.log\n"
      "-------------------------------------------------\n"
      "\n No Errors\n\nTotalRead  = [\\d.]+ MiB\nTotalWrite = [\\d.]+ MiB\n"
      // six files, two links to files; the source, three directories and a link to one
      "TotalFiles = 8 \\(5\\)\n");
  EXPECT_TRUE(std::regex_search(r.out, header)) << r.out;
  static const std::regex result(
      "\nResult : \\(ErrFiles : 0 / ErrDirs : 0\\) at \\d{4}/\\d\\d/\\d\\d "
      "\\d\\d:\\d\\d:\\d\\d\n\n$");
  EXPECT_TRUE(std::regex_search(r.out, result)) << r.out;
  EXPECT_EQ(r.err, "");
  // The main log holds the same job: header, then the result block without the file-log
  // leading line.
  const std::string log = MainLog();
  EXPECT_NE(log.find("<Command> Diff (Size/Date)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-\n No Errors\n\nTotalRead"), std::string::npos) << log;

  // Nothing changed: a second run copies nothing, skips every file and leaves every directory
  // as it was (not even its times are set again: its change time stays).
  struct stat before, after;
  ASSERT_EQ(stat(Sub("dst/src").c_str(), &before), 0);
  r = Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("TotalFiles = 0 (0)\n"), std::string::npos) << r.out;
  EXPECT_EQ(treeutil::CompareTrees(Sub("src"), Sub("dst/src"), exact), "");
  ASSERT_EQ(stat(Sub("dst/src").c_str(), &after), 0);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  // A new file in a directory: the directory gets its source's times again after it.
  ASSERT_TRUE(treeutil::WriteFile(Sub("src/new.txt"), "new"));
  r = Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(treeutil::CompareTrees(Sub("src"), Sub("dst/src"), exact), "");
}

// With --estimate a first pass only counts the work: it writes, deletes and moves nothing, and
// the real pass after it does the job as a job without the estimate would.
TEST_F(JobTest, TheEstimatePassOnlyCountsAndTheJobIsDoneAfterIt) {
  for (const char* cmd : {"diff", "sync", "move"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(treeutil::Remove(Sub("src")) && treeutil::Remove(Sub("dst")));
    BuildSampleTree(Sub("src"));
    ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"extra.txt", Kind::File, "only here"}}));
    std::vector<treeutil::Entry> before;
    ASSERT_TRUE(treeutil::Read(Sub("src"), &before));
    Outcome r = Twk({std::string("--cmd=") + cmd, "--estimate", "--force_start", Sub("src"),
                     "--to=" + Sub("dst") + "/"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("TotalFiles = 8 ("), std::string::npos) << r.out;
    std::vector<treeutil::Entry> copy;
    ASSERT_TRUE(treeutil::Read(Sub("dst/src"), &copy));
    if (std::string(cmd) != "sync") {
      ASSERT_FALSE(copy.empty());
      copy.erase(std::remove_if(copy.begin(), copy.end(),
                                [](const treeutil::Entry& e) { return e.path == "extra.txt"; }),
                 copy.end());
    }
    treeutil::CompareOptions exact;
    exact.mtime = true;
    EXPECT_EQ(treeutil::Compare(before, copy, exact), "");
    EXPECT_EQ(treeutil::Exists(Sub("src")), std::string(cmd) != "move");
  }
}

// Re-runs over an earlier copy of a tree several levels deep find every change at every level,
// whether the destination's directories are listed ahead of the scan (the disks are told apart)
// or one by one as the scan reaches them (one disk taking turns), and whether a Sync deletes
// before it copies (a pass of its own, after which nothing listed earlier may be used).
TEST_F(JobTest, RerunsFindEveryChangeAtEveryDepth) {
  const struct {
    const char* cmd;
    bool deleteFirst;
    const char* diskMode;
  } cases[] = {{"diff", false, "diff"}, {"diff", false, "same"}, {"sync", false, "diff"},
               {"sync", false, "same"}, {"sync", true, "diff"},  {"sync", true, "same"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + (c.deleteFirst ? ", deleting first" : "") + ", disks " +
                 c.diskMode);
    treeutil::Remove(Sub("src"));
    treeutil::Remove(Sub("dst"));
    std::vector<treeutil::Item> tree;
    for (int i = 0; i < 3; i++) {
      const std::string d = "d" + std::to_string(i);
      tree.push_back({d + "/f.txt", Kind::File, "f" + d});
      for (int j = 0; j < 3; j++) {
        const std::string e = d + "/e" + std::to_string(j);
        tree.push_back({e + "/g.txt", Kind::File, "g" + e});
        tree.push_back({e + "/x/h.txt", Kind::File, "h" + e});
      }
    }
    tree.push_back({"d1/e1/link-to-dir", Kind::Symlink, "x"});
    tree.push_back({"d1/e1/dangling", Kind::Symlink, "nowhere"});
    ASSERT_TRUE(treeutil::Build(Sub("src"), tree));
    WriteSettings(std::string("[main]\nini_version=\"2\"\ndel_sync=\"") +
                  (c.deleteFirst ? "1" : "0") + "\"\n");
    const std::vector<std::string> args = {"--cmd=" + std::string(c.cmd), "--force_start",
                                           "--disk_mode=" + std::string(c.diskMode), Sub("src"),
                                           "--to=" + Sub("dst") + "/"};
    Outcome r = Twk(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    struct stat linkBefore, linkAfter;
    ASSERT_EQ(lstat(Sub("dst/src/d1/e1/link-to-dir").c_str(), &linkBefore), 0);
    ASSERT_TRUE(treeutil::WriteFile(Sub("src/d1/e2/x/h.txt"), "changed, and longer"));
    ASSERT_TRUE(treeutil::WriteFile(Sub("src/d2/e0/x/new.txt"), "new"));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"d0/e1/x/y/z.txt", Kind::File, "new directory"}}));
    ASSERT_EQ(unlink(Sub("src/d0/e0/g.txt").c_str()), 0);
    ASSERT_TRUE(treeutil::WriteFile(Sub("dst/src/d1/e1/extra.txt"), "only in the copy"));
    ASSERT_TRUE(
        treeutil::Build(Sub("dst/src"), {{"d2/e2/x/extra/q.txt", Kind::File, "only in the copy"}}));
    r = Twk(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Only the changed file and the two new ones are copied; the links stay as they were.
    EXPECT_NE(r.out.find("TotalFiles = 3 ("), std::string::npos) << r.out;
    ASSERT_EQ(lstat(Sub("dst/src/d1/e1/link-to-dir").c_str(), &linkAfter), 0);
    EXPECT_EQ(linkAfter.st_ino, linkBefore.st_ino);

    treeutil::CompareOptions exact;
    exact.mtime = true;
    if (std::string(c.cmd) == "sync") {
      EXPECT_EQ(treeutil::CompareTrees(Sub("src"), Sub("dst/src"), exact), "");
    } else {
      // Everything the source has arrived; what only the copy had stays.
      ASSERT_TRUE(treeutil::Remove(Sub("dst/src/d1/e1/extra.txt")));
      ASSERT_TRUE(treeutil::Remove(Sub("dst/src/d2/e2/x/extra")));
      ASSERT_TRUE(treeutil::Remove(Sub("dst/src/d0/e0/g.txt")));
      EXPECT_EQ(treeutil::CompareTrees(Sub("src"), Sub("dst/src")), "");
    }
  }
}

// A file whose permission bits (or, with --acl, owner) changed since it was copied (its data
// and time did not) gets them on its copy without being copied again, for the rules that keep a
// copy as equal; a copy kept because the job keeps every existing file, or because it is newer,
// stays as it is.
TEST_F(JobTest, ARerunCarriesThePermissionsOfAFileItKeeps) {
  const struct {
    const char* cmd;
    bool copyIsNewer;
    mode_t expected;
    // --acl, and the owner changes instead of the mode: the owner goes too (where this process
    // may give files away).
    bool acl = false;
  } cases[] = {{"diff", false, 0600},      {"sync", false, 0600},         {"update", false, 0600},
               {"move", false, 0600},      {"noexist_only", false, 0644}, {"update", true, 0644},
               {"sync", false, 0644, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + (c.copyIsNewer ? ", copy newer" : "") +
                 (c.acl ? ", --acl" : ""));
    treeutil::Remove(Sub("src"));
    treeutil::Remove(Sub("dst"));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"d/private.txt", Kind::File, "secret"}}));
    ASSERT_EQ(chmod(Sub("src/d/private.txt").c_str(), 0644), 0);
    std::vector<std::string> args = {"--cmd=" + std::string(c.cmd), "--force_start", Sub("src"),
                                     "--to=" + Sub("dst") + "/"};
    if (c.acl) args.insert(args.begin(), "--acl");
    ASSERT_EQ(Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"}).exitCode,
              0);
    const std::string copy = Sub("dst/src/d/private.txt");
    if (c.copyIsNewer) {
      const struct timespec later[2] = {{0, UTIME_OMIT}, {4102444800, 0}};  // 2100-01-01
      ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), later, 0), 0);
    }
    struct stat before, after;
    ASSERT_EQ(stat(copy.c_str(), &before), 0);
    if (!c.acl) {
      ASSERT_EQ(chmod(Sub("src/d/private.txt").c_str(), 0600), 0);
    }
    const bool givesAway = c.acl && geteuid() == 0;
    if (givesAway) {
      ASSERT_EQ(lchown(Sub("src/d/private.txt").c_str(), 1234, 2345), 0);
    }

    Outcome r = Twk(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("TotalFiles = 0 ("), std::string::npos) << r.out;
    ASSERT_EQ(stat(copy.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.expected);
    if (givesAway) {
      EXPECT_EQ(after.st_uid, 1234u);
      EXPECT_EQ(after.st_gid, 2345u);
    }
    EXPECT_EQ(after.st_ino, before.st_ino) << "copied again";
    EXPECT_EQ(progrun::ReadAll(copy), "secret");
  }
}

// A destination directory the job makes to receive a source directory's contents gets that
// directory's mode and times, as every directory it copies does (a private directory stays
// private); one that was there before is the user's and keeps its own.
TEST_F(JobTest, ADestinationMadeForADirectorysContentsTakesItsModeAndTimes) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a", Kind::File, "a"}}));
  ASSERT_EQ(chmod(Sub("src").c_str(), 0750), 0);
  const struct timespec old[2] = {{1430784000, 0}, {1430784000, 0}};  // 2015-05-05
  ASSERT_EQ(utimensat(AT_FDCWD, Sub("src").c_str(), old, 0), 0);
  ASSERT_TRUE(treeutil::Build(Sub("existing"), {{"mine", Kind::File, "mine"}}));
  ASSERT_EQ(chmod(Sub("existing").c_str(), 0755), 0);
  for (const char* to : {"made/here", "existing"}) {
    SCOPED_TRACE(to);
    Outcome r = Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub(to)});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(progrun::ReadAll(Sub(std::string(to) + "/a")), "a");
    struct stat st;
    ASSERT_EQ(stat(Sub(to).c_str(), &st), 0);
    const bool made = std::string(to) != "existing";
    EXPECT_EQ(st.st_mode & 07777, made ? 0750u : 0755u);
    EXPECT_EQ(st.st_mtime == 1430784000, made);
  }
}

// Special files and links carry extended attributes too (an overlay's whiteout is a device
// node with some): with --stream they arrive with them, and with their mode and time.
TEST_F(JobTest, SpecialFilesAndLinksKeepTheirExtendedAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for trusted attributes and device nodes";
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"f", Kind::File, "f"}}));
  ASSERT_EQ(mkfifo(Sub("src/pipe").c_str(), 0640), 0);
  ASSERT_EQ(mknod(Sub("src/whiteout").c_str(), S_IFCHR | 0600, makedev(0, 0)), 0);
  ASSERT_EQ(symlink("f", Sub("src/link").c_str()), 0);
  for (const char* node : {"src/pipe", "src/whiteout", "src/link"})
    ASSERT_EQ(lsetxattr(Sub(node).c_str(), "trusted.mark", "m", 1, 0), 0) << node;
  const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, Sub("src/pipe").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  Outcome r =
      Twk({"--cmd=diff", "--stream", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* node : {"dst/src/pipe", "dst/src/whiteout", "dst/src/link"}) {
    char value[8] = {};
    EXPECT_EQ(lgetxattr(Sub(node).c_str(), "trusted.mark", value, sizeof(value)), 1) << node;
    EXPECT_EQ(value[0], 'm') << node;
  }
  struct stat st;
  ASSERT_EQ(lstat(Sub("dst/src/pipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 978307200);
}

// The helpers that list a re-run's directories ahead read at the ordinary priority and pace: a
// job sent to the background does without them. Counted by the threads each run starts.
TEST_F(JobTest, ARerunInTheBackgroundStartsNoListingHelpers) {
  if (!HaveTracer()) GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"d0/e/f.txt", Kind::File, "f"},
                                           {"d1/e/f.txt", Kind::File, "f"},
                                           {"d2/e/f.txt", Kind::File, "f"}}));
  const std::vector<std::string> args = {"--cmd=diff", "--force_start", "--disk_mode=diff",
                                         Sub("src"), "--to=" + Sub("dst") + "/"};
  ASSERT_EQ(Twk(args).exitCode, 0);
  const auto threadsStarted = [&](const std::string& option) {
    std::vector<std::string> all = args;
    if (!option.empty()) all.insert(all.begin(), option);
    const std::string log = Sub("threads.log");
    Child tracer;
    if (!StartTraced(&tracer, {"-f", "-qq", "-o", log, "-e", "trace=clone3"}, all)) return -1;
    if (tracer.Finish().exitCode != 0) return -1;
    const std::string trace = ReadAll(log);
    int n = 0;
    for (size_t at = trace.find("clone3("); at != std::string::npos;
         at = trace.find("clone3(", at + 1))
      n++;
    return n;
  };
  const int ordinary = threadsStarted("");
  const int background = threadsStarted("--low_io");
  ASSERT_GT(background, 0);
  EXPECT_EQ(ordinary - background, 4) << ordinary << " against " << background;
}

// From the disk to another volume (a tmpfs): thousands of small files, hard links re-created as
// links, a FIFO re-created, extended attributes carried as streams, times to the nanosecond.
TEST_F(JobTest, CopyToAnotherVolumeCarriesLinksFifosAndAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a second volume";
  const std::string vol = Sub("vol");
  ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
  ASSERT_EQ(system(("mount -t tmpfs -o size=256m tmpfs '" + vol + "'").c_str()), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { (void)!system(("umount -l '" + path + "'").c_str()); }
  } unmount{vol};

  std::vector<treeutil::Item> tree = {
      {"big.bin", Kind::File, Pattern(5 * 1024 * 1024 + 1, 7)},
      {"fifo", Kind::Fifo},
      {"linked/one", Kind::File, "shared bytes"},
  };
  for (int i = 0; i < 2000; i++) {
    tree.push_back({"many/" + std::to_string(i % 20) + "/f" + std::to_string(i), Kind::File,
                    Pattern(100 + i % 4000, 100 + i)});
  }
  ASSERT_TRUE(treeutil::Build(Sub("src"), tree));
  ASSERT_EQ(link(Sub("src/linked/one").c_str(), Sub("src/linked/two").c_str()), 0);
  ASSERT_EQ(setxattr(Sub("src/big.bin").c_str(), "user.note", "kept", 4, 0), 0);

  Outcome r = Twk(
      {"--cmd=diff", "--force_start", "--linkdest", "--stream", Sub("src"), "--to=" + vol + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  treeutil::CompareOptions exact;
  exact.mtime = true;
  exact.xattrs = true;
  EXPECT_EQ(treeutil::CompareTrees(Sub("src"), vol + "/src", exact), "");
  struct stat one, two, fifo;
  ASSERT_EQ(lstat((vol + "/src/linked/one").c_str(), &one), 0);
  ASSERT_EQ(lstat((vol + "/src/linked/two").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino) << "the hard link was copied as a second file";
  EXPECT_EQ(one.st_nlink, 2u);
  ASSERT_EQ(lstat((vol + "/src/fifo").c_str(), &fifo), 0);
  EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
}

// Following links copies what a link leads to; a link that leads nowhere (dangling, or to
// itself) stays a link with its target, not a file holding the target's text, and a check
// that follows links finds the copy equal.
TEST_F(JobTest, FollowingLinksKeepsThoseThatLeadNowhereAsLinks) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"f", Kind::File, "file"},
                                           {"d/g", Kind::File, "in d"},
                                           {"to-f", Kind::Symlink, "f"},
                                           {"to-d", Kind::Symlink, "d"},
                                           {"dangling", Kind::Symlink, "/nonexistent"},
                                           {"self", Kind::Symlink, "self"}}));
  for (const char* cmd : {"--cmd=diff", "--cmd=verify"}) {
    Outcome r = Twk({cmd, "--force_start", "--reparse=false", Sub("src"), "--to=" + Sub("dst/")});
    EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.out << r.err;
  }
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/to-f")), "file");
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/to-d/g")), "in d");
  for (const auto& [name, target] :
       {std::pair<std::string, std::string>{"dangling", "/nonexistent"}, {"self", "self"}}) {
    struct stat st;
    ASSERT_EQ(lstat(Sub("dst/src/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " became a file of mode " << std::oct << st.st_mode;
    char text[64] = {};
    EXPECT_EQ(readlink(Sub("dst/src/" + name).c_str(), text, sizeof text - 1),
              static_cast<ssize_t>(target.size()));
    EXPECT_EQ(std::string(text), target);
  }
}

// A directory that leads back to one the scan is in (a followed link to "." or "..", a bind
// mount of an ancestor) is reported and not entered, instead of being copied into itself
// level after level until the destination fills up; the rest is copied once.
TEST_F(JobTest, ADirectoryThatLeadsBackUpIsReportedAndNotEntered) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"f", Kind::File, "file"},
                                           {"d/g", Kind::File, "in d"},
                                           {"d/up", Kind::Symlink, ".."},
                                           {"self", Kind::Symlink, "."},
                                           {"bound", Kind::Dir}}));
  const bool bind = geteuid() == 0 && mount(Sub("src/d").c_str(), Sub("src/bound").c_str(), nullptr,
                                            MS_BIND, nullptr) == 0;
  struct Unmount {
    std::string at;
    bool done;
    ~Unmount() {
      if (done) (void)umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{Sub("src/bound"), bind};
  // A copy that does enter the loops fills this small volume instead of the disk.
  ASSERT_EQ(mkdir(Sub("dst").c_str(), 0755), 0);
  const bool small = geteuid() == 0 &&
                     mount("tmpfs", Sub("dst").c_str(), "tmpfs", 0, "size=16m,nr_inodes=4096") == 0;
  Unmount unmountDst{Sub("dst"), small};
  Outcome r =
      Twk({"--cmd=diff", "--force_start", "--reparse=false", Sub("src"), "--to=" + Sub("dst/")});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  std::vector<std::string> looped = {"src/self", "src/d/up"};
  if (bind) looped.push_back("src/bound/up");
  for (const std::string& dir : looped) {
    EXPECT_NE(
        r.out.find("Not copied: the directory leads back to a directory above it (a loop) : " +
                   Sub(dir) + "\n"),
        std::string::npos)
        << dir << "\n"
        << r.out;
  }
  std::vector<treeutil::Entry> entries;
  ASSERT_TRUE(treeutil::Read(Sub("dst/src"), &entries, nullptr, treeutil::ReadOptions{}));
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.path);
  std::vector<std::string> expected = {"", "bound", "d", "d/g", "f"};
  if (bind) expected = {"", "bound", "bound/g", "d", "d/g", "f"};
  EXPECT_EQ(paths, expected);
}

// A sparse file (a disk image, say) is copied with its holes: the copy takes no more room than
// the source, and reads the same.
TEST_F(JobTest, SparseFileStaysSparse) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"disk.img", Kind::File, ""}}));
  {
    int fd = open(Sub("src/disk.img").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 256 << 20), 0);
    ASSERT_EQ(pwrite(fd, "data in the middle", 18, 100 << 20), 18);
    close(fd);
  }
  struct stat src;
  ASSERT_EQ(stat(Sub("src/disk.img").c_str(), &src), 0);
  if (src.st_blocks * 512 >= src.st_size) GTEST_SKIP() << "this file system keeps no holes";
  Outcome r = Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  struct stat dst;
  ASSERT_EQ(stat(Sub("dst/src/disk.img").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_size, src.st_size);
  EXPECT_LE(dst.st_blocks, src.st_blocks + 64) << "the holes were written out";
  EXPECT_TRUE(ReadAll(Sub("dst/src/disk.img")) == ReadAll(Sub("src/disk.img")));
}

TEST_F(JobTest, UnreadableFileFailsTheJobAndLeavesNoPartialCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the job as another user";
  BuildSampleTree(Sub("src"));
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"secret", Kind::File, Pattern(300000, 3), 0600}}));
  // Everything but the secret belongs to the user the job runs as.
  ASSERT_EQ(
      system(("chown -R nobody: '" + Sub("src") + "' && chown root: '" + Sub("src/secret") + "'")
                 .c_str()),
      0);
  ASSERT_EQ(mkdir(Sub("dst").c_str(), 0700), 0);
  ASSERT_EQ(chmod(Sub("dst").c_str(), 0777), 0);
  RunOptions asNobody;
  asNobody.uid = treeutil::kNobody;
  Outcome r =
      Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"}, asNobody);
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("(Permission denied.13) : " + Sub("src/secret")), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Result : (ErrFiles : 1 / ErrDirs : 0)"), std::string::npos) << r.out;
  EXPECT_NE(MainLog(treeutil::kNobody).find("(Permission denied.13) : " + Sub("src/secret")),
            std::string::npos);
  EXPECT_FALSE(treeutil::Exists(Sub("dst/src/secret")));
  EXPECT_TRUE(ReadAll(Sub("dst/src/sub/deeper/big.bin")) == Pattern(3 * 1024 * 1024 + 123, 1));
}

TEST_F(JobTest, FileLogsOfJobsStartedInOneSecondGetTheNextNumber) {
  BuildSampleTree(Sub("src"));
  Child a, b;
  ASSERT_TRUE(Start(&a, {"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("d1") + "/"}));
  ASSERT_TRUE(Start(&b, {"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("d2") + "/"}));
  Outcome ra = a.Finish(), rb = b.Finish();
  ASSERT_EQ(ra.exitCode, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.exitCode, 0) << rb.out << rb.err;
  std::vector<std::string> logs = FileLogs();
  ASSERT_EQ(logs.size(), 2u);
  // Names are the start time and a number; two jobs of one second differ only in the number.
  if (logs[0].substr(0, 15) == logs[1].substr(0, 15)) {
    EXPECT_EQ(logs[0].substr(15), "-0.log");
    EXPECT_EQ(logs[1].substr(15), "-1.log");
  }
  // Each file log holds its job's header, its listing and its result block.
  const std::string one = ReadAll(Sub("Log/" + logs[0]));
  EXPECT_NE(one.find("<FileLog> " + Sub("Log/" + logs[0])), std::string::npos) << one;
  EXPECT_NE(one.find("/a.txt   <"), std::string::npos) << one;
  EXPECT_NE(one.find("Result : (ErrFiles : 0 / ErrDirs : 0)"), std::string::npos) << one;
}

// Jobs on one disk take turns: the second waits until the first has ended, also when the first
// was started not to wait itself. The two jobs run as another user, whose coordination is its
// own, so that no other run of twk on this machine takes part.
TEST_F(JobTest, SecondJobOnTheSameDiskWaitsForTheFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the jobs as another user";
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "first job started with --force_start" : "first job waits its turn");
    treeutil::Remove(Sub("d1"));
    treeutil::Remove(Sub("d2"));
    ASSERT_TRUE(treeutil::Build(dir_.path(), {{"src1/big.bin", Kind::File, Pattern(64 << 20, 4)},
                                            {"src2/small.txt", Kind::File, "small"}}));
  ASSERT_EQ(system(("chown -R nobody: '" + dir_.path() + "'").c_str()), 0);
  RunOptions asNobody;
  asNobody.uid = treeutil::kNobody;
  Child first, second;
  // The first job crawls (the slowest speed step) until it is stopped.
  std::vector<std::string> firstArgs = {"--cmd=diff", "--speed=1", Sub("src1"),
                                        "--to=" + Sub("d1") + "/"};
  if (forced) firstArgs.insert(firstArgs.begin(), "--force_start");
  ASSERT_TRUE(Start(&first, firstArgs, asNobody));
  ASSERT_TRUE(first.WaitForText(false, "<FileLog>", 20000)) << "the first job did not start";
  ASSERT_TRUE(Start(&second, {"--cmd=diff", Sub("src2"), "--to=" + Sub("d2") + "/"}, asNobody));
  ASSERT_TRUE(second.WaitForText(true, "Waiting for other tarnwick...", 20000));
  EXPECT_FALSE(treeutil::Exists(Sub("d2/src2/small.txt")));
  first.Signal(SIGINT);
  Outcome r1 = first.Finish();
  Outcome r2 = second.Finish();
  EXPECT_EQ(r2.exitCode, 0) << r2.out << r2.err;
  EXPECT_EQ(ReadAll(Sub("d2/src2/small.txt")), "small");
  EXPECT_EQ(r1.signal, 0);
  // The cancelled copy left nothing that looks complete.
  if (treeutil::Exists(Sub("d1/src1/big.bin"))) {
    struct stat st;
    ASSERT_EQ(lstat(Sub("d1/src1/big.bin").c_str(), &st), 0);
    EXPECT_NE(st.st_size, 64 << 20);
  }
  }
}

TEST_F(JobTest, InterruptEndsTheJobInOrder) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"big.bin", Kind::File, Pattern(64 << 20, 5)}}));
  Child job;
  ASSERT_TRUE(Start(
      &job, {"--cmd=diff", "--force_start", "--speed=1", Sub("src"), "--to=" + Sub("dst") + "/"}));
  ASSERT_TRUE(job.WaitForText(false, "<FileLog>", 20000));
  job.Signal(SIGINT);
  Outcome r = job.Finish();
  EXPECT_EQ(r.signal, 0) << "the first interrupt must end the job, not the process";
  // The job ended through its normal end: the result block was printed.
  EXPECT_NE(r.out.find("Result : "), std::string::npos) << r.out;
  if (treeutil::Exists(Sub("dst/src/big.bin"))) {
    struct stat st;
    ASSERT_EQ(lstat(Sub("dst/src/big.bin").c_str(), &st), 0);
    EXPECT_NE(st.st_size, 64 << 20) << "a cut copy looks complete";
  }
}

TEST_F(JobTest, LiveProgressOnlyOnATerminal) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"big.bin", Kind::File, Pattern(32 << 20, 6)}}));
  const std::vector<std::string> args = {program_,    "--cmd=diff", "--force_start",
                                         "--speed=4", Sub("src"),   "--to=" + Sub("dst") + "/"};
  auto run = [&](ptyutil::Sink err, ptyutil::ChildResult* result) {
    treeutil::Remove(Sub("dst"));
    return ptyutil::RunWithStreams(
        ptyutil::Sink::Pipe, err,
        [&]() -> int {
          if (chdir(dir_.path().c_str()) != 0) return 120;
          std::vector<char*> argv;
          for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
          argv.push_back(nullptr);
          execv(program_.c_str(), argv.data());
          return 121;
        },
        result);
  };
  ptyutil::ChildResult term, pipe;
  ASSERT_TRUE(run(ptyutil::Sink::Terminal, &term));
  ASSERT_TRUE(run(ptyutil::Sink::Pipe, &pipe));
  EXPECT_EQ(term.exitCode, 0);
  EXPECT_EQ(pipe.exitCode, 0);
  EXPECT_NE(term.err.find("\033[1K\033[G"), std::string::npos) << term.err;
  EXPECT_NE(term.err.find(" MiB  "), std::string::npos) << term.err;
  EXPECT_EQ(pipe.err, "");
}

}  // namespace
