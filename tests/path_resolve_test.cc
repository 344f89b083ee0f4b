// Source and destination resolution on real directories: contents or whole directory, "/" and
// mount points, links to directories, copies onto themselves (also through links, bind mounts
// and hard links), moves into a child, missing and wrong destinations, same-disk I/O sizes,
// per-volume properties of several sources, and deletion targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/utf.h"
#include "platform/debug_log.h"
#include "tests/support/coord_mounts.h"
#include "tests/support/resolve_engine.h"
#include "tests/support/resolve_mounts.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

// A job with the default copy flags plus those a test names. The 64-MiB buffer and 1-MiB
// maxOvlSize suit tests that do not look at sizes; the ones that do set their own.
JobSpec JobFor(int32_t mode, uint64_t flags = 0) {
  JobSpec job;
  job.mode = mode;
  job.flags = flags | kDefaultCopyFlags;
  job.errorMode = EM_NO_CONFIRM;
  job.bufSize = 64 * kMiB;
  job.maxOvlSize = 1 * kMiB;
  return job;
}

// Gives each test a fresh tree with data/sub, data/f.txt, backup and a plain file, and one engine.
// Tests run several jobs on that engine and compare its whole error text each time, so they count
// on Setup to clear the errors, the abort and the results of the job before.
class PathResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top = utf::Decode(scratch.Path());
    fs::create_directories(scratch.Path() + "/data/sub");
    fs::create_directories(scratch.Path() + "/backup");
    std::ofstream(scratch.Path() + "/data/f.txt") << "x";
    std::ofstream(scratch.Path() + "/file") << "x";
  }

  // P gives the wide path the engine takes, N the narrow one for the file system calls that
  // prepare the tree.
  std::wstring P(const std::wstring& rel) const { return top + rel; }
  std::string N(const std::string& rel) const { return scratch.Path() + rel; }

  std::wstring SrcText() const { return engine.srcPath.get(); }
  // The base is the leading part of the resolved path, srcBaseLen characters long. It ends in a
  // slash, and what follows it is the part that is recreated below the destination base.
  std::wstring SrcBase() const {
    return ResolveEngine::Prefix(engine.srcPath.get(), engine.srcBaseLen);
  }
  std::wstring DstBase() const {
    return ResolveEngine::Prefix(engine.dstPath.get(), engine.dstBaseLen);
  }
  std::wstring Confirm() const { return engine.confirmPath.get(); }

  ScratchDir scratch;
  std::wstring top;
  ResolveEngine engine;
};

// Which of the source's texts come out of resolution for the two destination spellings and for
// several sources.
TEST_F(PathResolveTest, ContentsOrWholeDirectoryByDestinationSpelling) {
  struct Case {
    const char* what;
    std::vector<std::wstring> srcs;
    std::wstring dst;
    bool into;
    std::wstring srcPath, srcBase, confirm;
    bool wholeDir;
  };
  const std::vector<Case> cases = {
      {"contents into /backup",
       {P(L"/data")},
       P(L"/backup"),
       false,
       P(L"/data/*"),
       P(L"/data/"),
       P(L"/backup/*"),
       false},
      {"directory into /backup/",
       {P(L"/data")},
       P(L"/backup/"),
       true,
       P(L"/data"),
       P(L"/"),
       P(L"/backup/data"),
       true},
      {"trailing separator on the source",
       {P(L"/data/")},
       P(L"/backup/"),
       true,
       P(L"/data"),
       P(L"/"),
       P(L"/backup/data"),
       true},
      {"a file keeps its name",
       {P(L"/data/f.txt")},
       P(L"/backup"),
       false,
       P(L"/data/f.txt"),
       P(L"/data/"),
       P(L"/backup/f.txt"),
       false},
      {"a wildcard is left alone",
       {P(L"/data/*.txt")},
       P(L"/backup"),
       false,
       P(L"/data/*.txt"),
       P(L"/data/"),
       P(L"/backup/*.txt"),
       false},
      {"relative parts are resolved",
       {P(L"/data/sub/../sub/./")},
       P(L"/backup//x/.."),
       false,
       P(L"/data/sub/*"),
       P(L"/data/sub/"),
       P(L"/backup/*"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine.Setup(JobFor(JOB_COPY), c.srcs, {c.dst});
    ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
    EXPECT_EQ(engine.copyIntoDst, c.into);
    // Both spellings give the same base with one trailing slash; the slash the user typed matters
    // only for copyIntoDst.
    EXPECT_EQ(DstBase(), P(L"/backup/"));
    EXPECT_EQ(SrcText(), c.srcPath);
    EXPECT_EQ(SrcBase(), c.srcBase);
    EXPECT_EQ(Confirm(), c.confirm);
    ASSERT_EQ(engine.sources.size(), 1u);
    EXPECT_EQ(engine.sources[0].wholeDir, c.wholeDir);
    EXPECT_EQ(engine.sources[0].base, c.srcBase);
    EXPECT_EQ(engine.dstRoot, L"/") << "the scratch directory lies on the root volume";
    EXPECT_EQ(engine.sources[0].root, L"/");
    EXPECT_EQ(engine.ErrorText(), L"");
  }
}

TEST_F(PathResolveTest, SeveralSourcesAreEachCopiedAsDirectories) {
  fs::create_directories(N("/other"));
  // The destination has no trailing slash, which for a single directory would mean its contents.
  // With two sources that would mix both trees in /backup, so copyIntoDst is set regardless.
  engine.Setup(JobFor(JOB_COPY), {P(L"/data"), P(L"/other")}, {P(L"/backup")});
  // The destination comes first: resolving a source needs the destination base and copyIntoDst to
  // form the confirm path.
  ASSERT_TRUE(engine.InitDstPath());
  EXPECT_TRUE(engine.copyIntoDst);
  ASSERT_TRUE(engine.InitSrcPath(0, nullptr));
  EXPECT_EQ(SrcText(), P(L"/data"));
  EXPECT_EQ(Confirm(), P(L"/backup/data"));
  ASSERT_TRUE(engine.InitSrcPath(1, nullptr));
  EXPECT_EQ(SrcText(), P(L"/other"));
  EXPECT_EQ(Confirm(), P(L"/backup/other"));
  ASSERT_EQ(engine.sources.size(), 2u);
  EXPECT_TRUE(engine.sources[0].wholeDir);
  EXPECT_TRUE(engine.sources[1].wholeDir);
}

TEST_F(PathResolveTest, TheRootIsCopiedByContents) {
  engine.Setup(JobFor(JOB_COPY), {L"/"}, {P(L"/backup/")});
  ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
  // The destination's trailing slash asks for the whole directory, but "/" has no name that could
  // be created below /backup, so its contents are taken instead.
  EXPECT_EQ(SrcText(), L"/*");
  EXPECT_EQ(SrcBase(), L"/");
  EXPECT_FALSE(engine.sources[0].wholeDir);
  EXPECT_EQ(Confirm(), P(L"/backup/*"));
}

TEST_F(PathResolveTest, AnotherMountPointIsAnOrdinaryDirectory) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ResolveMount usb;
  ASSERT_TRUE(usb.Tmpfs(N("/usb")));
  // A mount point has a name like any other directory and is copied whole under it. Only its
  // volume differs: the root recorded for the source is the mount point itself, with a trailing
  // slash.
  engine.Setup(JobFor(JOB_COPY), {P(L"/usb")}, {P(L"/backup/")});
  ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
  EXPECT_EQ(SrcText(), P(L"/usb"));
  EXPECT_TRUE(engine.sources[0].wholeDir);
  EXPECT_EQ(Confirm(), P(L"/backup/usb"));
  EXPECT_EQ(engine.sources[0].root, P(L"/usb/"));
  EXPECT_EQ(engine.srcPropRoot, P(L"/usb/"));
}

TEST_F(PathResolveTest, LinkToDirectoryIsCopiedAsTheLinkUnlessFollowed) {
  fs::create_directory_symlink(N("/data"), N("/link"));
  engine.Setup(JobFor(JOB_COPY), {P(L"/link")}, {P(L"/backup")});
  ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
  // The destination is spelled without a slash, yet the link keeps its name: copied as a link, it
  // is one object and has no contents to spread into /backup.
  EXPECT_EQ(SrcText(), P(L"/link"));
  EXPECT_TRUE(engine.sources[0].wholeDir);
  EXPECT_EQ(SrcBase(), P(L"/"));
  EXPECT_EQ(Confirm(), P(L"/backup/link"));

  engine.Setup(JobFor(JOB_COPY, JF_FOLLOW_REPARSE), {P(L"/link")}, {P(L"/backup")});
  ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
  // Once followed, the link behaves as the directory it leads to, so the contents rule applies
  // again. The path keeps the link's spelling and is not rewritten to /data.
  EXPECT_EQ(SrcText(), P(L"/link/*"));
  EXPECT_FALSE(engine.sources[0].wholeDir);
  EXPECT_EQ(SrcBase(), P(L"/link/"));
}

// A followed link is read from its target's volume; a link copied as a link from its own.
TEST_F(PathResolveTest, LinksTakeTheVolumeTheyAreReadFrom) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ResolveMount mem;
  ASSERT_TRUE(mem.Tmpfs(N("/mem")));
  fs::create_directories(N("/mem/dir"));
  fs::create_directory_symlink(N("/mem/dir"), N("/tomem"));
  fs::create_directory_symlink(N("/mem/dir"), N("/backup/tomem"));

  engine.Setup(JobFor(JOB_COPY, JF_FOLLOW_REPARSE), {P(L"/tomem")}, {P(L"/backup")});
  ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
  EXPECT_EQ(engine.sources[0].root, P(L"/mem/"));
  EXPECT_EQ(engine.srcPropRoot, P(L"/mem/"));

  engine.Setup(JobFor(JOB_COPY), {P(L"/tomem")}, {P(L"/backup/")});
  ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
  EXPECT_EQ(engine.sources[0].root, L"/");

  // No follow flag here, but a destination is entered through its link anyway: files written below
  // /backup/tomem land on the tmpfs, so that volume's root and traits count, not those of the
  // volume holding the link.
  engine.Setup(JobFor(JOB_COPY), {P(L"/data")}, {P(L"/backup/tomem")});
  ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
  EXPECT_EQ(engine.dstRoot, P(L"/mem/"));
  EXPECT_TRUE(engine.dstTraits & VT_SSD);
  EXPECT_FALSE(engine.isSameDrive);
}

TEST_F(PathResolveTest, FileCopiedIntoItsOwnDirectory) {
  // Renamed copy with the same-directory flag in Copy mode.
  engine.Setup(JobFor(JOB_COPY, JF_SAMEDIR_RENAME), {P(L"/data/f.txt")}, {P(L"/data/")});
  ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
  EXPECT_TRUE(engine.isRenameCopy);
  // The confirm path ends in * and not in f.txt, since a renamed copy does not take the source's
  // name.
  EXPECT_EQ(Confirm(), P(L"/data/*"));
  EXPECT_EQ(engine.ErrorText(), L"");

  // Refused in the other cases, before anything runs.
  const std::vector<std::pair<int32_t, uint64_t>> refused = {
      {JOB_SYNC, JF_SAMEDIR_RENAME}, {JOB_COPY, 0}, {JOB_MOVE, JF_SAMEDIR_RENAME}};
  for (auto [mode, flags] : refused) {
    SCOPED_TRACE(mode);
    engine.Setup(JobFor(mode, flags), {P(L"/data/f.txt")}, {P(L"/data/")});
    EXPECT_FALSE(engine.ResolveCopy());
    // The engine still carried a renamed copy a moment ago, so this also checks that the flag does
    // not survive into the next job.
    EXPECT_FALSE(engine.isRenameCopy);
    EXPECT_EQ(engine.ErrorText(), L"Source and DestDir are identical. : " + P(L"/data/") + L"\n");
    EXPECT_TRUE(engine.state.Aborted());
  }
}

TEST_F(PathResolveTest, DirectoryContentsOntoThemselvesAreRefused) {
  engine.Setup(JobFor(JOB_SYNC), {P(L"/data")}, {P(L"/data")});
  EXPECT_FALSE(engine.ResolveCopy());
  EXPECT_EQ(engine.ErrorText(), L"Source and DestDir are identical. : " + P(L"/data/") + L"\n");
}

// The same object under other names: a link to the source directory as the destination, a
// link to its parent, a bind mount of it, and a hard link of a file.
TEST_F(PathResolveTest, CopyOntoItselfThroughLinksIsRefused) {
  fs::create_directory_symlink(N("/data"), N("/alias"));
  // Through this link /backup/up/data is /data again, so copying the directory into /backup/up/
  // would write it onto itself.
  fs::create_directory_symlink(scratch.Path(), N("/backup/up"));
  fs::create_directories(N("/other"));
  fs::create_hard_link(N("/data/f.txt"), N("/other/f.txt"));
  struct Case {
    const char* what;
    std::wstring src, dst;
  };
  const std::vector<Case> cases = {
      {"destination is a link to the source", P(L"/data"), P(L"/alias")},
      {"destination is a link to the source's parent", P(L"/data"), P(L"/backup/up/")},
      {"source reached through a link", P(L"/alias/f.txt"), P(L"/data/")},
      {"hard link of the source file in the destination", P(L"/data/f.txt"), P(L"/other/")},
      {"wildcard through a link", P(L"/data/*.txt"), P(L"/alias")},
  };
  // In none of these pairs do source and destination share their text, so the refusal has to come
  // from comparing the objects the names lead to. The hard link is the case where even fully
  // resolved paths differ: /data/f.txt and /other/f.txt are two names of one file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine.Setup(JobFor(JOB_SYNC), {c.src}, {c.dst});
    EXPECT_FALSE(engine.ResolveCopy());
    // Searched for and not compared whole, because the path after the message differs from case to
    // case.
    EXPECT_NE(engine.ErrorText().find(L"Source and DestDir are identical. : "), std::wstring::npos)
        << engine.ErrorText();
  }
  // A link copied as a link is another object than the directory it leads to.
  engine.Setup(JobFor(JOB_COPY), {P(L"/alias")}, {P(L"/backup/")});
  EXPECT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
}

TEST_F(PathResolveTest, CopyOntoItselfThroughBindMountIsRefused) {
  if (!RunningAsRoot()) GTEST_SKIP() << "bind mounts need root";
  ResolveMount bind;
  // Unlike a symbolic link, a bind mount leaves nothing to resolve: the canonical path of /bind
  // stays /bind. Only the identity of the directory shows that it is /data.
  ASSERT_TRUE(bind.Bind(N("/data"), N("/bind")));
  engine.Setup(JobFor(JOB_COPY), {P(L"/data")}, {P(L"/bind")});
  EXPECT_FALSE(engine.ResolveCopy());
  EXPECT_EQ(engine.ErrorText(), L"Source and DestDir are identical. : " + P(L"/bind/") + L"\n");

  engine.Setup(JobFor(JOB_COPY), {P(L"/bind/f.txt")}, {P(L"/data/")});
  EXPECT_FALSE(engine.ResolveCopy());

  // Moving the directory into a subdirectory of its bind mount is moving it into itself.
  engine.Setup(JobFor(JOB_MOVE), {P(L"/data")}, {P(L"/bind/sub/")});
  EXPECT_FALSE(engine.ResolveCopy());
  EXPECT_EQ(engine.ErrorText(),
            L"Can not move parent directory to child directory : " + P(L"/data") + L"\n");
}

// A move into its own subtree would remove the directory that holds the result. The check has to
// look through links and has to work for directories that do not exist yet below /data. It also
// has to respect name boundaries: /datab begins with the text /data but is no child of it, so that
// move is allowed.
TEST_F(PathResolveTest, MoveIntoOwnChildIsRefused) {
  fs::create_directories(N("/data/b"));
  fs::create_directories(N("/datab"));
  fs::create_directory_symlink(N("/data/b"), N("/tochild"));
  struct Case {
    const char* what;
    std::wstring src, dst;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"into a child", P(L"/data"), P(L"/data/b/"), true},
      {"contents into a child", P(L"/data"), P(L"/data/b"), true},
      {"into a deeper missing child", P(L"/data"), P(L"/data/new/deeper/"), true},
      {"into a child through a link", P(L"/data"), P(L"/tochild/"), true},
      {"into a sibling whose name begins alike", P(L"/data"), P(L"/datab/"), false},
      {"a file of the directory into a child", P(L"/data/f.txt"), P(L"/data/b/"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine.Setup(JobFor(JOB_MOVE), {c.src}, {c.dst});
    EXPECT_EQ(engine.ResolveCopy(), !c.refused) << engine.ErrorText();
    if (c.refused) {
      // The source as resolved: a directory whose contents move ends in "/*".
      const std::wstring shown = engine.copyIntoDst ? c.src : c.src + L"/*";
      EXPECT_EQ(engine.ErrorText(),
                L"Can not move parent directory to child directory : " + shown + L"\n");
    }
  }
  // A copy is not a move.
  engine.Setup(JobFor(JOB_COPY), {P(L"/data")}, {P(L"/data/b/")});
  EXPECT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
}

TEST_F(PathResolveTest, MissingDestinationMakesEveryOverwriteAlways) {
  // With no destination directory there is nothing to compare a source with, so whichever rule the
  // job asked for becomes OW_ALWAYS. Each round expects the same missing directory again, so
  // resolution must not create it.
  for (int32_t overwrite : {OW_NO_OVERWRITE, OW_SIZE_DATE, OW_NEWER}) {
    JobSpec job = JobFor(JOB_COPY);
    job.overwrite = overwrite;
    engine.Setup(job, {P(L"/data")}, {P(L"/backup/new/deeper")});
    ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
    EXPECT_EQ(engine.state.job.overwrite, OW_ALWAYS);
    EXPECT_EQ(DstBase(), P(L"/backup/new/deeper/"));

    // The change above was made in the engine's own job and not in this local one, so Setup brings
    // the original rule back.
    engine.Setup(job, {P(L"/data")}, {P(L"/backup")});
    ASSERT_TRUE(engine.ResolveCopy());
    EXPECT_EQ(engine.state.job.overwrite, overwrite) << "an existing destination keeps it";
  }
}

TEST_F(PathResolveTest, DestinationThatIsNoDirectoryIsRefused) {
  fs::create_symlink(N("/file"), N("/filelink"));
  // A link is followed before the destination is judged, so /filelink fails like the file it leads
  // to. The message repeats the path as it was given, including a trailing slash.
  for (const std::wstring& dst : {P(L"/file"), P(L"/file/"), P(L"/filelink")}) {
    SCOPED_TRACE(utf::Encode(dst));
    engine.Setup(JobFor(JOB_COPY), {P(L"/data")}, {dst});
    EXPECT_FALSE(engine.InitDstPath());
    EXPECT_EQ(engine.ErrorText(), L"Not a directory : " + dst + L"\n");
    EXPECT_TRUE(engine.state.Aborted());
  }
}

// Same disk: reading and writing take turns and may use the whole buffer, in 256-KiB steps;
// different disks: a quarter of it.
TEST_F(PathResolveTest, ReadSizeFollowsTheDiskDecision) {
  struct Case {
    uint64_t flags;
    int64_t maxOvlSize;
    bool same;
    int64_t read;
  };
  // Deliberately no multiple of 256 KiB, so that rounding shows. Same disk: 3172 KiB is rounded
  // down to 3072, which is 3 MiB. Different disks: a quarter is 793 KiB, rounded down to 768. In
  // the third case maxOvlSize caps the size at 1 MiB; in the fourth its 100 KiB would round down
  // to nothing, so one step is used.
  const int64_t buf = 3 * kMiB + 100 * kKiB;
  std::vector<Case> cases = {
      {JF_FIX_SAMEDISK, 16 * kMiB, true, 3 * kMiB},
      {JF_FIX_DIFFDISK, 16 * kMiB, false, 768 * kKiB},
      {JF_FIX_SAMEDISK, 1 * kMiB, true, 1 * kMiB},
      {JF_FIX_DIFFDISK, 100 * kKiB, false, 256 * kKiB},  // never below one step
  };
  // Both on the root volume: turns only on a disk that gains from them.
  const bool rootTurns = DiskTakesTurns("/");
  cases.push_back({0, 16 * kMiB, rootTurns, rootTurns ? 3 * kMiB : 768 * kKiB});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    JobSpec job = JobFor(JOB_COPY, c.flags);
    job.bufSize = buf;
    job.maxOvlSize = c.maxOvlSize;
    engine.Setup(job, {P(L"/data")}, {P(L"/backup")});
    // Starts with the wrong answer, so the check below fails if InitSrcPath leaves the output
    // untouched.
    bool sameOut = !c.same;
    ASSERT_TRUE(engine.InitDstPath());
    ASSERT_TRUE(engine.InitSrcPath(0, &sameOut));
    EXPECT_EQ(engine.isSameDrive, c.same);
    EXPECT_EQ(sameOut, c.same);
    EXPECT_EQ(engine.maxReadSize, c.read);
    EXPECT_LE(engine.maxWriteSize, engine.maxReadSize);
    EXPECT_LE(engine.maxDigestReadSize, engine.maxReadSize);
  }
}

TEST_F(PathResolveTest, DifferentDisksAreToldApart) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ResolveMount other;
  ASSERT_TRUE(other.Tmpfs(N("/mem")));
  JobSpec job = JobFor(JOB_COPY);
  job.bufSize = 8 * kMiB;
  job.maxOvlSize = 16 * kMiB;
  engine.Setup(job, {P(L"/data")}, {P(L"/mem/")});
  ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
  EXPECT_FALSE(engine.isSameDrive);
  // A quarter of the 8-MiB buffer; the 16-MiB maxOvlSize is too large to limit it.
  EXPECT_EQ(engine.maxReadSize, 2 * kMiB);
}

// Properties are computed per source volume, and again only when the volume changes.
TEST_F(PathResolveTest, SourcePropertiesFollowTheSourceVolume) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting a tmpfs needs root";
  ResolveMount mem;
  ASSERT_TRUE(mem.Tmpfs(N("/mem")));
  fs::create_directories(N("/mem/a"));
  fs::create_directories(N("/other"));
  // The first two sources lie on the root volume and the third on the tmpfs, so going through 0,
  // 1, 2 and back to 0 gives one step without a volume change and two with one.
  engine.Setup(JobFor(JOB_COPY), {P(L"/data"), P(L"/other"), P(L"/mem/a")}, {P(L"/backup")});
  ASSERT_TRUE(engine.InitDstPath());
  ASSERT_TRUE(engine.InitSrcPath(0, nullptr));
  EXPECT_EQ(engine.srcPropRoot, L"/");
  const uint32_t rootTraits = engine.srcTraits;
  engine.srcTraits = 0xdead;  // a second source on the same volume computes nothing
  ASSERT_TRUE(engine.InitSrcPath(1, nullptr));
  EXPECT_EQ(engine.srcTraits, 0xdeadu);
  ASSERT_TRUE(engine.InitSrcPath(2, nullptr));
  EXPECT_EQ(engine.srcPropRoot, P(L"/mem/"));
  EXPECT_TRUE(engine.srcTraits & VT_POSIX);
  EXPECT_TRUE(engine.srcTraits & VT_SSD);
  EXPECT_FALSE(engine.isSameDrive);
  ASSERT_TRUE(engine.InitSrcPath(0, nullptr));  // the next pass starts over with source 0
  // Returning from /mem to the root volume is a change again, so the marker value written above
  // has been replaced by freshly computed traits.
  EXPECT_EQ(engine.srcTraits, rootTraits);
  EXPECT_EQ(engine.isSameDrive, DiskTakesTurns("/"));
  // Four calls but three entries: resolving source 0 again reuses its record instead of adding
  // another.
  ASSERT_EQ(engine.sources.size(), 3u);
  EXPECT_EQ(engine.sources[2].root, P(L"/mem/"));
  EXPECT_EQ(engine.sources[1].root, L"/");
}

TEST_F(PathResolveTest, BadSourceBeforeTheRunStopsTheJob) {
  engine.Setup(JobFor(JOB_COPY), {L""}, {P(L"/backup")});
  ASSERT_TRUE(engine.InitDstPath());
  // Even an error mode that ignores errors does not let a job start with a bad source.
  engine.state.errorMode = EM_IGNORE_ERRORS;
  EXPECT_FALSE(engine.InitSrcPath(0, nullptr));
  EXPECT_TRUE(engine.state.Aborted());
  // rfind at position 0 tests for a prefix; the error details inside the parentheses are left
  // open.
  EXPECT_EQ(engine.ErrorText().rfind(L"GetFullPathName(", 0), 0u) << engine.ErrorText();
}

TEST_F(PathResolveTest, DeletionTargets) {
  struct Case {
    const char* what;
    std::wstring path;
    std::wstring dstPath, base;
    bool wholeDir;
  };
  fs::create_directory_symlink(N("/data"), N("/link"));
  std::vector<Case> cases = {
      {"a directory goes whole", P(L"/data"), P(L"/data"), P(L"/"), true},
      {"a directory with a separator", P(L"/data/"), P(L"/data"), P(L"/"), true},
      {"a file", P(L"/data/f.txt"), P(L"/data/f.txt"), P(L"/data/"), false},
      {"a link to a directory goes as a link", P(L"/link"), P(L"/link"), P(L"/"), true},
      {"the root keeps itself", L"/", L"/*", L"/", false},
  };
  // The mount has to outlive the loop below but exists only when running as root, hence a pointer
  // declared out here.
  std::unique_ptr<ResolveMount> mount;
  if (RunningAsRoot()) {
    mount = std::make_unique<ResolveMount>();
    ASSERT_TRUE(mount->Tmpfs(N("/mnt")));
    cases.push_back({"a mount point keeps itself", P(L"/mnt"), P(L"/mnt/*"), P(L"/mnt/"), false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine.Setup(JobFor(JOB_DELETE), {c.path}, {});
    ASSERT_TRUE(engine.InitDeletePath(0)) << engine.ErrorText();
    EXPECT_EQ(std::wstring(engine.dstPath.get()), c.dstPath);
    EXPECT_EQ(DstBase(), c.base);
    EXPECT_EQ(engine.sources[0].wholeDir, c.wholeDir);
  }
}

// A deletion with JF_WIPE_DEL needs the volume's traits and a write size, as a copy does for its
// destination. Only one disk is involved, so the whole 2-MiB buffer may be used instead of a
// quarter; the 8-MiB maxOvlSize does not limit it.
TEST_F(PathResolveTest, WipeDeletionTakesTheVolumeProperties) {
  JobSpec job = JobFor(JOB_DELETE, JF_WIPE_DEL);
  job.bufSize = 2 * kMiB;
  job.maxOvlSize = 8 * kMiB;
  engine.Setup(job, {P(L"/data")}, {});
  ASSERT_TRUE(engine.InitDeletePath(0));
  EXPECT_TRUE(engine.dstTraits & VT_POSIX);
  EXPECT_EQ(engine.nbMinSize, job.nbMinSizeNtfs);
  EXPECT_EQ(engine.maxWriteSize, 2 * kMiB);
  EXPECT_EQ(std::wstring(engine.confirmPath.get()), P(L"/data"));
}

TEST_F(PathResolveTest, FiltersAreRegisteredForEachSource) {
  engine.Setup(JobFor(JOB_COPY), {P(L"/data"), P(L"/backup")}, {P(L"/x/")}, {L"*.tmp"});
  ASSERT_TRUE(engine.ResolveCopy()) << engine.ErrorText();
  EXPECT_EQ(engine.ErrorText(), L"");

  // A filter made of nothing but a slash is rejected, and that fails the resolution as a whole
  // instead of running the job without the filter.
  engine.Setup(JobFor(JOB_COPY), {P(L"/data")}, {P(L"/x/")}, {L"/"});
  EXPECT_FALSE(engine.ResolveCopy());
  EXPECT_NE(engine.ErrorText().find(L"Bad or Too long windcard string"), std::wstring::npos)
      << engine.ErrorText();
}

// The debug sink is a plain function without a context argument, so the collecting test hands over
// its list through this pointer. While it is null, lines are dropped.
std::vector<std::string>* debugLines = nullptr;

void CollectDebugLine(const char* line, size_t len) {
  // The length is passed along and used, so the line need not be terminated.
  if (debugLines) debugLines->emplace_back(line, len);
}

TEST_F(PathResolveTest, DebugLinesNameTheSizes) {
  std::vector<std::string> lines;
  debugLines = &lines;
  SetDebugSink(CollectDebugLine);
  JobSpec job = JobFor(JOB_COPY, JF_WRITE_TRUNCATE);
  // The two sizes differ so that the logged minSize tells which one was chosen; the root volume
  // takes the ntfs one.
  job.nbMinSizeNtfs = 65536;
  job.nbMinSizeFat = 131072;
  engine.Setup(job, {P(L"/data")}, {P(L"/backup")});
  // The result is kept and asserted only after the sink is removed. A failing ASSERT returns at
  // once, which would leave the sink pointing at a list that no longer exists.
  const bool ok = engine.ResolveCopy();
  SetDebugSink(nullptr);
  debugLines = nullptr;
  ASSERT_TRUE(ok);
  const auto has = [&](const std::string& text) {
    for (const std::string& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(": minSize = 65536 (ntfs=65536 fat=131072)\n"));
  // Sector sizes and alignment vary with the machine, so the expected text is built from the
  // engine's own fields.
  EXPECT_TRUE(has(", dstSector=" + std::to_string(engine.dstAllocUnit) + "/" +
                  std::to_string(engine.dstSectorSize) +
                  " memAlign=" + std::to_string(engine.memAlign) + ", wtrunc=1\n"));
}

TEST_F(PathResolveTest, RegisterDriveMarksTheDisk) {
  engine.Setup(JobFor(JOB_COPY), {P(L"/data")}, {P(L"/backup")});
  engine.RegisterDrive(P(L"/data").c_str());
  EXPECT_NE(engine.driveMask, 0u);
  const uint64_t mask = engine.driveMask;
  // The path does not exist yet, so the disk has to be found through the part that does, /backup.
  engine.RegisterDrive(P(L"/backup/not/yet").c_str());
  EXPECT_EQ(engine.driveMask, mask) << "the same disk has the same bit";
  // An empty path names no disk and leaves the mask as it was.
  engine.RegisterDrive(L"");
  EXPECT_EQ(engine.driveMask, mask);
}

}  // namespace
