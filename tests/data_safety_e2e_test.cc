// Jobs that must lose nothing and report truly, run by the real program: listing runs that
// change nothing, jobs whose source and destination overlap, features this version cannot do,
// settings that must not change how names are matched, and per-entry data of hard-linked files.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/coord_mounts.h"
#include "tests/support/job_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/tree_util.h"

namespace {

using jobtest::JobTest;
using jobtest::Pattern;
using progrun::Outcome;
using treeutil::Kind;

class SafetyTest : public JobTest {
 protected:
  std::vector<treeutil::Entry> Snapshot(const std::string& root) {
    std::vector<treeutil::Entry> entries;
    treeutil::ReadOptions opt;
    opt.xattrs = true;
    EXPECT_TRUE(treeutil::Read(root, &entries, nullptr, opt));
    return entries;
  }
};

bool SameEntries(const std::vector<treeutil::Entry>& a, const std::vector<treeutil::Entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].path != b[i].path || a[i].kind != b[i].kind || a[i].data != b[i].data ||
        a[i].mtimeNs != b[i].mtimeNs || a[i].mode != b[i].mode) {
      return false;
    }
  }
  return true;
}

// A listing run names every entry the job would make and changes nothing, also where the
// destination already holds an older copy.
TEST_F(SafetyTest, ListingNamesWhatWouldBeCopiedAndChangesNothing) {
  ASSERT_TRUE(
      treeutil::Build(Sub("src"), {
                                      {"a.txt", Kind::File, "hello\n"},
                                      {"big.bin", Kind::File, Pattern(2 * 1024 * 1024 + 5, 1)},
                                      {"empty", Kind::File, ""},
                                      {"dir/inner.txt", Kind::File, "inner"},
                                      {"link", Kind::Symlink, "a.txt"},
                                  }));
  ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"a.txt", Kind::File, "old"}}));
  const auto before = Snapshot(Sub("dst"));
  Outcome r = Twk(
      {"--cmd=force_copy", "--listing", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* line : {"/dst/src/a.txt   <", "/dst/src/big.bin   <", "/dst/src/empty   <",
                           "/dst/src/dir/   <", "/dst/src/dir/inner.txt   <", "/dst/src/link ->"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("OpenFile"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Result : (ErrFiles : 0 / ErrDirs : 0)"), std::string::npos) << r.out;
  EXPECT_TRUE(SameEntries(Snapshot(Sub("dst")), before)) << "a listing run changed the destination";
}

// Device nodes are made again with their device numbers (never opened); the group's and
// others' rights stay only where owner and group are the source's; a node for another device
// is replaced by a Sync. Without the privilege to make devices the failure is reported with
// its own system text and the job fails.
TEST_F(SafetyTest, DeviceNodesAreMadeWithTheirNumbers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes";
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"f", Kind::File, "x"}}));
  ASSERT_EQ(mknod(Sub("src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(chmod(Sub("src/null").c_str(), 0666), 0);
  ASSERT_EQ(mknod(Sub("src/disk").c_str(), S_IFBLK | 0660, makedev(7, 200)), 0);
  ASSERT_EQ(chown(Sub("src/disk").c_str(), 0, 6), 0);  // a disk group's device
  ASSERT_EQ(chmod(Sub("src/disk").c_str(), 0666), 0);  // world-writable in the image
  ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {}));
  ASSERT_EQ(mknod(Sub("dst/src/null").c_str(), S_IFCHR | 0666, makedev(1, 5)),
            0);  // another device
  Outcome r = Twk({"--cmd=sync", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  struct stat null, disk;
  ASSERT_EQ(lstat(Sub("dst/src/null").c_str(), &null), 0);
  ASSERT_EQ(lstat(Sub("dst/src/disk").c_str(), &disk), 0);
  EXPECT_TRUE(S_ISCHR(null.st_mode));
  EXPECT_EQ(null.st_rdev, makedev(1, 3));
  EXPECT_EQ(null.st_mode & 07777, 0666u);  // root's own device: owner and group are the source's
  EXPECT_TRUE(S_ISBLK(disk.st_mode));
  EXPECT_EQ(disk.st_rdev, makedev(7, 200));
  EXPECT_EQ(disk.st_mode & 07777, 0600u) << "group 6 was not given: its rights go";

  // As a user who may not make devices.
  treeutil::Remove(Sub("dst"));
  ASSERT_EQ(mkdir(Sub("dst").c_str(), 0700), 0);
  ASSERT_EQ(chmod(Sub("dst").c_str(), 0777), 0);
  ASSERT_EQ(system(("chown -R nobody: '" + Sub("src/f") + "'").c_str()), 0);
  progrun::RunOptions asNobody;
  asNobody.uid = treeutil::kNobody;
  r = Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"}, asNobody);
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("CreateFile(Operation not permitted.1) : " + Sub("dst/src/null")),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/f")), "x");
}

// Settings never switch case-insensitive name matching on by accident: a Sync of "A" and "a"
// keeps both, also on a second run. Taking the flag away on purpose is possible but said.
TEST_F(SafetyTest, SettingsKeepNamesThatDifferOnlyInCase) {
  ASSERT_TRUE(
      treeutil::Build(Sub("src"), {{"A", Kind::File, "upper"}, {"a", Kind::File, "lower"}}));
  WriteSettings("[main]\nini_version=\"2\"\ndefault_copy_flags=\"1\"\n");
  for (int run = 0; run < 2; run++) {
    Outcome r = Twk({"--cmd=sync", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(progrun::ReadAll(Sub("dst/src/A")), "upper") << "run " << run;
    EXPECT_EQ(progrun::ReadAll(Sub("dst/src/a")), "lower") << "run " << run;
  }
  WriteSettings("[main]\nini_version=\"2\"\ndefault_copy_unflags=\"17179869184\"\n");
  Outcome r =
      Twk({"--cmd=diff", "--listing", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  EXPECT_NE(r.err.find("twk: warning: default_copy_unflags turns case-sensitive name matching off"),
            std::string::npos)
      << r.err;
}

// A Sync removes what its destination holds beyond the source, so a source and a destination
// that overlap (also through a link) are refused before anything happens; a Copy, which only
// adds, still runs.
TEST_F(SafetyTest, OverlappingSyncIsRefusedAndLosesNothing) {
  const struct {
    std::string cmd, source, dest, message;
  } cases[] = {
      {"sync", "par/inner", "par",
       "Source is inside the destination directory it would be synced or moved to : "},
      {"sync", "link/inner", "link",
       "Source is inside the destination directory it would be synced or moved to : "},
      {"sync", "par", "par/inner/", "Can not sync a directory into its own subdirectory : "},
      {"sync", "link/inner", "par/inner/deeper/",
       "Can not sync a directory into its own subdirectory : "},
      // "bound" shows par/inner through a bind mount: no path leads from one to the other.
      {"sync", "par", "bound/", "Can not sync a directory into its own subdirectory : "},
      {"sync", "par", "bound/deeper/new/", "Can not sync a directory into its own subdirectory : "},
      {"move", "par", "bound/", "Can not move parent directory to child directory : "},
      {"sync", "bound/deeper", "par",
       "Source is inside the destination directory it would be synced or moved to : "},
  };
  const bool canMount = geteuid() == 0;
  for (const auto& c : cases) {
    const bool bound = c.source.rfind("bound", 0) == 0 || c.dest.rfind("bound", 0) == 0;
    if (bound && !canMount) continue;
    (void)umount2(Sub("bound").c_str(), MNT_DETACH);
    treeutil::Remove(Sub("par"));
    ASSERT_TRUE(treeutil::Build(Sub("par"), {{"inner/f", Kind::File, "keep me"},
                                             {"inner/deeper/g", Kind::File, "me too"},
                                             {"other", Kind::File, "and me"}}));
    (void)symlink("par", Sub("link").c_str());
    (void)mkdir(Sub("bound").c_str(), 0755);
    if (canMount) {
      ASSERT_EQ(mount(Sub("par/inner").c_str(), Sub("bound").c_str(), nullptr, MS_BIND, nullptr),
                0);
    }
    const auto before = Snapshot(Sub("par"));
    Outcome r = Twk({"--cmd=" + c.cmd, "--force_start", Sub(c.source), "--to=" + Sub(c.dest)});
    EXPECT_EQ(r.exitCode, 255) << c.source << " -> " << c.dest << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_TRUE(SameEntries(Snapshot(Sub("par")), before)) << c.source << " -> " << c.dest;
    (void)umount2(Sub("bound").c_str(), MNT_DETACH);
  }
  Outcome r = Twk({"--cmd=diff", "--force_start", Sub("par/inner"), "--to=" + Sub("par")});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(progrun::ReadAll(Sub("par/f")), "keep me");
  EXPECT_EQ(progrun::ReadAll(Sub("par/inner/f")), "keep me");
}

// A destination that the source shows through a mount inside it (a bind mount of the backup in
// the tree being backed up) is refused for a Sync: what the Sync removed from the destination
// would be removed from its source.
TEST_F(SafetyTest, ADestinationMountedInsideItsSourceIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a bind mount";
  ASSERT_TRUE(treeutil::Build(Sub("s"), {{"a", Kind::File, "a"}, {"mnt", Kind::Dir}}));
  ASSERT_TRUE(treeutil::Build(Sub("d"), {{"old", Kind::File, "old"}, {"sub/x", Kind::File, "x"}}));
  auto bind = std::make_unique<ScopedMount>();
  ASSERT_TRUE(bind->MountBind(Sub("d"), Sub("s/mnt")));
  for (const char* dest : {"d", "d/sub", "d/sub/new/"}) {
    SCOPED_TRACE(dest);
    Outcome r = Twk({"--cmd=sync", "--force_start", Sub("s"), "--to=" + Sub(dest)});
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("Can not sync a directory into its own subdirectory : "),
              std::string::npos)
        << r.out;
  }
  bind.reset();
  EXPECT_EQ(progrun::ReadAll(Sub("d/old")), "old");
  EXPECT_EQ(progrun::ReadAll(Sub("d/sub/x")), "x");
  EXPECT_FALSE(treeutil::Exists(Sub("d/a")));
  // Without the mount the same Sync runs.
  EXPECT_EQ(Twk({"--cmd=sync", "--force_start", Sub("s"), "--to=" + Sub("d")}).exitCode, 0);
  EXPECT_EQ(progrun::ReadAll(Sub("d/a")), "a");
}

// A copy into a directory inside its own source copies everything but that directory, so a
// nightly run does not copy the earlier runs' output again, one level deeper each time; also
// where the destination is named through a link.
TEST_F(SafetyTest, ACopyIntoItsOwnSubdirectoryLeavesThatDirectoryOut) {
  for (const std::string dest : {"tree/backup/", "to-backup/"}) {
    treeutil::Remove(Sub("tree"));
    ASSERT_TRUE(treeutil::Build(
        Sub("tree"),
        {{"a/f", Kind::File, "in a"}, {"g", Kind::File, "top"}, {"backup", Kind::Dir}}));
    (void)unlink(Sub("to-backup").c_str());
    ASSERT_EQ(symlink("tree/backup", Sub("to-backup").c_str()), 0);
    for (const char* cmd : {"--cmd=diff", "--cmd=force_copy"}) {
      Outcome r = Twk({cmd, "--force_start", Sub("tree"), "--to=" + Sub(dest)});
      EXPECT_EQ(r.exitCode, 0) << dest << " " << cmd << "\n" << r.out << r.err;
    }
    std::vector<std::string> paths;
    for (const auto& entry : Snapshot(Sub("tree/backup"))) paths.push_back(entry.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"", "tree", "tree/a", "tree/a/f", "tree/g"}))
        << dest;
  }
}

// A source named "link/" (or "link/.") is the directory the link leads to, copied under the
// link's name: a backup of a directory that was moved elsewhere and replaced by a link keeps
// holding its files (a Sync into the old copy would otherwise empty it and leave a link to
// nowhere). Named without the slash, the link is copied as a link; a Move of "link/" is
// refused.
TEST_F(SafetyTest, ASourceNamedAsLinkSlashIsTheDirectoryItLeadsTo) {
  const struct {
    const char* cmd;
    const char* source;
    const char* to;
    const char* expectFile;  // below the test directory; null: the copy is a link
  } cases[] = {{"--cmd=sync", "tree/lnk/", "bk", "bk/f"},
               {"--cmd=sync", "tree/lnk/", "bk/", "bk/lnk/f"},
               {"--cmd=diff", "tree/lnk/.", "bk/", "bk/lnk/f"},
               {"--cmd=sync", "tree/lnk", "bk/", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.source + " --to=" + c.to);
    treeutil::Remove(Sub("tree"));
    treeutil::Remove(Sub("bk"));
    ASSERT_TRUE(treeutil::Build(Sub("tree"), {{"real/f", Kind::File, "data"}}));
    ASSERT_EQ(symlink("real", Sub("tree/lnk").c_str()), 0);
    // Earlier backups of the directory, from before it was replaced by the link.
    ASSERT_TRUE(
        treeutil::Build(Sub("bk"), {{"f", Kind::File, "data"}, {"lnk/f", Kind::File, "data"}}));
    Outcome r = Twk({c.cmd, "--force_start", Sub(c.source), "--to=" + Sub(c.to)});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    if (c.expectFile) {
      EXPECT_EQ(progrun::ReadAll(Sub(c.expectFile)), "data");
    } else {
      struct stat st;
      ASSERT_EQ(lstat(Sub("bk/lnk").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
  }
  Outcome moved = Twk({"--cmd=move", "--force_start", Sub("tree/lnk/"), "--to=" + Sub("m/")});
  EXPECT_EQ(moved.exitCode, 255) << moved.out;
  EXPECT_NE(moved.out.find("Not moved: the source is a link to a directory"), std::string::npos)
      << moved.out;
  EXPECT_EQ(progrun::ReadAll(Sub("tree/real/f")), "data");
  EXPECT_FALSE(treeutil::Exists(Sub("m")));
}

// A ".." after a link goes up from where the link leads, as the kernel goes (cat, ls and rm
// read such a path so): a Delete, a Sync or a copy that went up by the text instead would work
// on a directory the path does not name. With P/deep/l a link to ../other/x, P/deep/l/../y is
// P/other/y, whether given on the command line, as --to= or in a list file, and the header
// names it; P/deep/y is never touched. Below a link, a part yet to be made loses its last
// component to "..".
TEST_F(SafetyTest, DotDotAfterALinkGoesUpFromWhereTheLinkLeads) {
  // The paths given and shown start from the test directory's resolved path, which the header
  // shows where a ".." resolved the part before it.
  char* resolved = realpath(Sub("").c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  const std::string base = std::string(resolved) + "/";
  free(resolved);
  const struct {
    const char* cmd;
    const char* source;  // below the test directory
    bool listed;         // given in a list file (--srcfile=) rather than as an argument
    const char* to;      // null: no destination
    const char* label;   // the header's line that names the path, and the path it names
    const char* shown;   // (below the test directory); null: not checked
    const char* made;    // a file the job makes, and its content; null: none
    const char* content;
    const char* gone;  // what the job removes; null: nothing
  } cases[] = {
      {"--cmd=delete", "P/deep/l/../y", false, nullptr, "<Source>  ", "P/other/y", nullptr, nullptr,
       "P/other/y"},
      {"--cmd=delete", "P/deep/l/..", false, nullptr, "<Source>  ", "P/other", nullptr, nullptr,
       "P/other"},
      {"--cmd=delete", "P/deep/l/../y", true, nullptr, nullptr, nullptr, nullptr, nullptr,
       "P/other/y"},
      {"--cmd=sync", "SS", false, "P/deep/l/../y", "<DestDir> ", "P/other/y", "P/other/y/s", "S",
       "P/other/y/f"},
      {"--cmd=diff", "P/deep/l/../y", false, "out", "<Source>  ", "P/other/y", "out/f", "OTHER",
       nullptr},
      {"--cmd=diff", "SS", false, "P/deep/l/new/../z", "<DestDir> ", "P/deep/l/z", "P/other/x/z/s",
       "S", "P/deep/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + (c.listed ? " listed " : " ") + c.source +
                 (c.to ? std::string(" --to=") + c.to : ""));
    treeutil::Remove(Sub("P"));
    treeutil::Remove(Sub("out"));
    ASSERT_TRUE(treeutil::Build(Sub("P"), {{"deep/y/f", Kind::File, "DEEP"},
                                           {"other/x", Kind::Dir},
                                           {"other/y/f", Kind::File, "OTHER"},
                                           {"deep/l", Kind::Symlink, "../other/x"}}));
    ASSERT_TRUE(treeutil::Build(Sub("SS"), {{"s", Kind::File, "S"}}));
    std::vector<std::string> args = {c.cmd, "--force_start"};
    if (c.listed) {
      ASSERT_TRUE(treeutil::WriteFile(Sub("list"), base + c.source + "\n"));
      args.push_back("--srcfile=" + Sub("list"));
    } else {
      args.push_back(base + c.source);
    }
    if (c.to) args.push_back("--to=" + base + c.to);
    Outcome r = Twk(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    if (c.shown) {
      const std::string line = c.label + base + c.shown;
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    }
    if (c.made) {
      EXPECT_EQ(progrun::ReadAll(Sub(c.made)), c.content);
    }
    if (c.gone) {
      EXPECT_FALSE(treeutil::Exists(Sub(c.gone))) << c.gone;
    }
    EXPECT_EQ(progrun::ReadAll(Sub("P/deep/y/f")), "DEEP");
    EXPECT_FALSE(treeutil::Exists(Sub("P/deep/y/s")));
  }
}

// A copy of two sources of one name (directories or files) would merge them, the second
// overwriting the first's files: the first is copied, the second reported and left out, and
// the others copied.
TEST_F(SafetyTest, ASecondCopySourceOfTheSameNameIsReportedAndLeftOut) {
  ASSERT_TRUE(treeutil::Build(Sub("x"), {{"a/f", Kind::File, "first"}, {"n", Kind::File, "1"}}));
  ASSERT_TRUE(treeutil::Build(Sub("y"), {{"a/f", Kind::File, "second!"},
                                         {"a/g", Kind::File, "g"},
                                         {"n", Kind::File, "22"},
                                         {"other", Kind::File, "o"}}));
  Outcome r = Twk({"--cmd=diff", "--force_start", Sub("x/a"), Sub("y/a"), Sub("x/n"), Sub("y/n"),
                   Sub("y/other"), "--to=" + Sub("dst") + "/"});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  for (const char* name : {"a", "n"}) {
    EXPECT_NE(r.out.find("Two sources of one name would be written to one destination entry : " +
                         Sub("dst/") + name + "\n"),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(progrun::ReadAll(Sub("dst/a/f")), "first");
  EXPECT_FALSE(treeutil::Exists(Sub("dst/a/g")));
  EXPECT_EQ(progrun::ReadAll(Sub("dst/n")), "1");
  EXPECT_EQ(progrun::ReadAll(Sub("dst/other")), "o");
}

// A source directory that may be read but not entered (mode r--) names its entries but cannot
// say what they are: it is reported, and neither counted as empty (which would let a Sync
// remove its copy's contents and a Move report success) nor copied as if complete.
TEST_F(SafetyTest, ADirectoryThatCannotBeEnteredIsReportedAndItsCopyKept) {
  progrun::RunOptions asNobody;
  asNobody.uid = treeutil::kNobody;
  for (const char* cmd : {"diff", "sync", "move"}) {
    SCOPED_TRACE(cmd);
    treeutil::Remove(Sub("src"));
    treeutil::Remove(Sub("dst"));
    ASSERT_TRUE(
        treeutil::Build(Sub("src"), {{"d/y", Kind::File, "data"}, {"t", Kind::File, "top"}}));
    ASSERT_TRUE(treeutil::Build(Sub("dst"), {{"d/y", Kind::File, "backup"}}));
    ASSERT_EQ(system(("chown -R nobody: '" + Sub("src") + "' '" + Sub("dst") + "'").c_str()), 0);
    ASSERT_EQ(chmod(Sub("src/d").c_str(), 0644), 0);
    Outcome r = Twk(
        {"--cmd=" + std::string(cmd), "--force_start", Sub("src"), "--to=" + Sub("dst")}, asNobody);
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("FindNextFile(Permission denied.13) : " + Sub("src/d/y")),
              std::string::npos)
        << r.out;
    EXPECT_EQ(progrun::ReadAll(Sub("dst/d/y")), "backup");
    EXPECT_EQ(progrun::ReadAll(Sub("dst/t")), "top") << "the rest is copied";
    ASSERT_EQ(chmod(Sub("src/d").c_str(), 0755), 0);
    EXPECT_EQ(progrun::ReadAll(Sub("src/d/y")), "data");
  }
}

// A destination directory that is a source directory itself (a bind mount of it inside the
// destination) is neither deleted as an extra entry nor written into; the job says so and
// fails.
TEST_F(SafetyTest, SourceDirectoryMountedInsideTheDestinationIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount";
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a/f", Kind::File, "in a"}, {"g", Kind::File, "top"}}));
  ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"extra", Kind::Dir}, {"a", Kind::Dir}}));
  struct Mount {
    std::string at;
    bool done = false;
    ~Mount() {
      if (done) (void)umount2(at.c_str(), MNT_DETACH);
    }
  } extra{Sub("dst/src/extra")}, same{Sub("dst/src/a")};
  extra.done = mount(Sub("src").c_str(), extra.at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  same.done = mount(Sub("src/a").c_str(), same.at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  ASSERT_TRUE(extra.done && same.done);
  const auto before = Snapshot(Sub("src"));
  Outcome r = Twk({"--cmd=sync", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  for (const char* name : {"extra", "a"}) {
    EXPECT_NE(r.out.find("Destination directory is a source directory (left as it is) : " +
                         Sub("dst/src/") + name),
              std::string::npos)
        << r.out;
  }
  EXPECT_TRUE(SameEntries(Snapshot(Sub("src")), before)) << "the source was changed";
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/g")), "top");
}

// A Sync never deletes inside a mount in the destination (here bind mounts of directories
// outside the job): not in an extra directory being removed, where the removal stops at the
// mount, nor in a directory the source has too, which is left as it is. Both are said, and the
// job fails.
TEST_F(SafetyTest, SyncDeletionNeverEntersAMountInsideTheDestination) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount";
  ASSERT_TRUE(
      treeutil::Build(Sub("src"), {{"kept", Kind::File, "k"}, {"mp/new", Kind::File, "new"}}));
  ASSERT_TRUE(treeutil::Build(Sub("elsewhere"), {{"precious", Kind::File, "do not lose me"}}));
  ASSERT_TRUE(treeutil::Build(Sub("other-fs"), {{"thesis", Kind::File, "the only copy"}}));
  ASSERT_TRUE(treeutil::Build(
      Sub("dst/src"),
      {{"extra/mnt", Kind::Dir}, {"extra/old", Kind::File, "o"}, {"mp", Kind::Dir}}));
  struct Mount {
    std::string at;
    bool done = false;
    ~Mount() {
      if (done) (void)umount2(at.c_str(), MNT_DETACH);
    }
  } bind{Sub("dst/src/extra/mnt")}, matched{Sub("dst/src/mp")};
  bind.done = mount(Sub("elsewhere").c_str(), bind.at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  matched.done = mount(Sub("other-fs").c_str(), matched.at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  ASSERT_TRUE(bind.done && matched.done);
  Outcome r = Twk({"--cmd=sync", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(
      r.out.find("Not deleted: another file system is mounted here : " + Sub("dst/src/extra/mnt")),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Not synced: another file system is mounted at this destination "
                       "directory (left as it is) : " +
                       Sub("dst/src/mp")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(progrun::ReadAll(Sub("elsewhere/precious")), "do not lose me");
  EXPECT_EQ(progrun::ReadAll(Sub("other-fs/thesis")), "the only copy");
  EXPECT_FALSE(treeutil::Exists(Sub("other-fs/new"))) << "nothing is written into the mount either";
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/kept")), "k");
}

// Per-entry data of a hard-linked file (streams, security data, times) stays with that file:
// the second name is a link to the first copy, and nothing of the file lands on the directory
// that holds the link.
TEST_F(SafetyTest, HardLinkedFileKeepsItsStreamsToItself) {
  ASSERT_TRUE(treeutil::Build(
      Sub("src"), {{"hard/a/h2", Kind::File, "linked"}, {"hard/b/plain", Kind::File, "plain"}}));
  ASSERT_EQ(link(Sub("src/hard/a/h2").c_str(), Sub("src/hard/b/h2_link").c_str()), 0);
  ASSERT_EQ(setxattr(Sub("src/hard/a/h2").c_str(), "user.tag", "hello", 5, 0), 0);
  // The directories get their times last: set them after the tree is complete.
  ASSERT_EQ(system(("touch -d '2001-02-03 04:05:06.123456789' '" + Sub("src/hard/a") + "' '" +
                    Sub("src/hard/b") + "'")
                       .c_str()),
            0);
  for (const char* ext : {"--stream", "--acl"}) {
    treeutil::Remove(Sub("dst"));
    Outcome r = Twk({"--cmd=diff", "--force_start", "--linkdest", "--stream", ext, Sub("src"),
                     "--to=" + Sub("dst") + "/"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    treeutil::CompareOptions exact;
    exact.mtime = true;
    exact.xattrs = true;
    EXPECT_EQ(treeutil::CompareTrees(Sub("src"), Sub("dst/src"), exact), "") << ext;
    struct stat one, two;
    ASSERT_EQ(lstat(Sub("dst/src/hard/a/h2").c_str(), &one), 0);
    ASSERT_EQ(lstat(Sub("dst/src/hard/b/h2_link").c_str(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino) << "the hard link was copied as a second file";
  }
}

// A destination that cannot be made (a volume out of room for one more directory) is reported
// once, with the real cause, and the job stops there instead of failing every entry below it
// with "No such file or directory".
TEST_F(SafetyTest, ADestinationThatCannotBeMadeIsReportedOnceWithItsCause) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ScopedMount full;
  if (!full.MountTmpfs(Sub("full"), "size=1m,nr_inodes=4")) GTEST_SKIP() << "no tmpfs here";
  for (int i = 0; i < 8; i++) treeutil::WriteFile(Sub("full/f" + std::to_string(i)), "x");
  ASSERT_TRUE(treeutil::Build(
      Sub("src"),
      {{"d1/a", Kind::File, "a"}, {"d1/b", Kind::File, "b"}, {"d2/c", Kind::File, "c"}}));
  Outcome r = Twk({"--cmd=diff", Sub("src"), "--to=" + Sub("full/dst") + "/"});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("CreateDirectory(No space left on device.28) : " + Sub("full/dst")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("No such file or directory"), std::string::npos) << r.out;
}

}  // namespace
