// Delete jobs end to end: what goes, and above all what never goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/coord_mounts.h"
#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using progrun::Outcome;
using treeutil::Item;
using treeutil::Kind;

// Runs real delete and sync jobs on small trees and checks the exit code, the printed messages and
// what is left on disk. A test builds its tree, starts the program through Delete or directly
// through Twk when it needs another command, user or option order, and then looks at the files.
// Exit code 0 goes with jobs that did all they were asked, including leaving out filtered entries,
// and 255 with jobs that had to report something. Several tests skip themselves where root rights,
// a mount or a file system feature is not available.
class DeleteTest : public JobTest {
 protected:
  Outcome Delete(std::vector<std::string> args) {
    // The list is taken by value, so the command can be put in front without changing the caller's
    // arguments.
    args.insert(args.begin(), "--cmd=delete");
    return Twk(args);
  }
  bool Exists(const std::string& rel) const { return treeutil::Exists(Sub(rel)); }
};

TEST_F(DeleteTest, RemovesATreeButNeverWhatALinkInsidePointsAt) {
  ASSERT_TRUE(treeutil::Build(Sub("outside"), {{"keep.txt", Kind::File, "kept"}}));
  ASSERT_TRUE(
      treeutil::Build(Sub("tree"), {{"a.txt", Kind::File, "a"},
                                    {"sub/deeper/b.bin", Kind::File, std::string(70000, 'b')},
                                    {"sub/empty", Kind::Dir},
                                    {"sub/to-outside", Kind::Symlink, Sub("outside")},
                                    {"sub/to-file", Kind::Symlink, Sub("outside/keep.txt")},
                                    {"pipe", Kind::Fifo}}));
  Outcome r = Delete({Sub("tree")});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(Exists("tree"));
  EXPECT_EQ(progrun::ReadAll(Sub("outside/keep.txt")), "kept") << "a link is removed as a link";
  // Links and the pipe count as files: a.txt, b.bin, to-outside, to-file and pipe make 5. The 4
  // directories are tree, sub, sub/deeper and sub/empty, so the named root is counted too.
  EXPECT_NE(r.out.find("DelFiles   = 5 (4)"), std::string::npos) << r.out;
}

// The missing path comes second, next to one that exists: the job must fail with 255 and still
// delete the file it did find.
TEST_F(DeleteTest, AMissingSourceIsReportedNotPassedForDeleted) {
  ASSERT_TRUE(treeutil::Build(Sub("tree"), {{"a.txt", Kind::File, "a"}}));
  Outcome r = Delete({Sub("tree/a.txt"), Sub("tree/no-such-file")});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(
      r.out.find("FindFirstFileEx(del)(No such file or directory.2) : " + Sub("tree/no-such-file")),
      std::string::npos)
      << r.out;
  EXPECT_FALSE(Exists("tree/a.txt"));
}

// "dir/*" deletes the directory's contents, unless an entry is called "*": then it is the one
// named, and it alone goes.
TEST_F(DeleteTest, AnEntryCalledStarIsTheOneNamed) {
  for (const bool star : {true, false}) {
    SCOPED_TRACE(star ? "an entry called *" : "no such entry");
    treeutil::Remove(Sub("d"));
    std::vector<treeutil::Item> tree = {{"thesis.tex", Kind::File, "precious"},
                                        {"sub/data", Kind::File, "x"}};
    if (star) tree.push_back({"*", Kind::File, "junk"});
    ASSERT_TRUE(treeutil::Build(Sub("d"), tree));
    Outcome r = Delete({Sub("d") + "/*"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(Exists("d/*"));
    EXPECT_EQ(Exists("d/thesis.tex"), star);
    EXPECT_EQ(Exists("d/sub/data"), star);
    EXPECT_TRUE(Exists("d"));
  }
}

TEST_F(DeleteTest, ListingRunListsEveryEntryAndRemovesNothing) {
  ASSERT_TRUE(
      treeutil::Build(Sub("tree"), {{"a.txt", Kind::File, "a"}, {"sub/b.txt", Kind::File, "b"}}));
  Outcome r = Twk({"--listing", "--cmd=delete", Sub("tree")});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* rel : {"tree/a.txt", "tree/sub/b.txt", "tree/sub/", "tree/"}) {
    // The leading "- " and the trailing "   <" pin down the whole path. Without the end mark,
    // "tree/sub/" would also be found inside the line for "tree/sub/b.txt" and the directory's own
    // line could be absent unnoticed.
    EXPECT_NE(r.out.find("- " + Sub(rel) + "   <"), std::string::npos) << rel << "\n" << r.out;
    EXPECT_TRUE(Exists(rel)) << rel;
  }
}

// Filters decide entry by entry; a directory goes only when it was chosen and nothing in it
// was left out.
TEST_F(DeleteTest, FiltersKeepWhatTheyLeaveOut) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* settings;
    std::vector<std::string> gone, kept;
  } cases[] = {
      {"files included, directories stay",
       {"--include=*.txt"},
       "",
       {"tree/a.txt", "tree/sub/b.txt"},
       {"tree", "tree/sub", "tree/c.jpg", "tree/only/d.jpg"}},
      {"files included, emptied directories go",
       {"--include=*.txt"},
       "deldir_with_filter=1\n",
       {"tree/a.txt", "tree/sub"},
       {"tree", "tree/c.jpg", "tree/only/d.jpg"}},
      {"an excluded file keeps its directories",
       {"--exclude=*.jpg"},
       "",
       {"tree/a.txt", "tree/sub"},
       {"tree", "tree/c.jpg", "tree/only/d.jpg"}},
  };
  // With --include=*.txt alone, sub loses b.txt but stays, as no directory was chosen. With
  // deldir_with_filter=1 the emptied sub goes too, while only still holds d.jpg and therefore
  // stays, and so does tree above it. With --exclude=*.jpg directories count as chosen without the
  // setting, so sub goes and the ones above a .jpg file stay.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(treeutil::Build(Sub("tree"), {{"a.txt", Kind::File, "a"},
                                              {"sub/b.txt", Kind::File, "b"},
                                              {"c.jpg", Kind::File, "c"},
                                              {"only/d.jpg", Kind::File, "d"}}));
    // Written again for each case, so that deldir_with_filter from the second case does not carry
    // over into the third.
    WriteSettings(std::string("[main]\nini_version=\"2\"\n") + c.settings);
    std::vector<std::string> args = c.options;
    args.push_back(Sub("tree"));
    Outcome r = Delete(args);
    // An entry left out by a filter is not a failure, even when it keeps its directory from being
    // removed.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const std::string& rel : c.gone) EXPECT_FALSE(Exists(rel)) << rel;
    for (const std::string& rel : c.kept) EXPECT_TRUE(Exists(rel)) << rel;
    // Takes away the entries that the filters kept, so the next case starts from a fresh tree.
    treeutil::Remove(Sub("tree"));
  }
}

TEST_F(DeleteTest, AnotherFileSystemMountedInsideIsKeptAndReported) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_TRUE(treeutil::Build(Sub("tree"), {{"a.txt", Kind::File, "a"}, {"mnt", Kind::Dir}}));
  ScopedMount mount;
  if (!mount.MountTmpfs(Sub("tree/mnt"))) GTEST_SKIP() << "tmpfs cannot be mounted here";
  // Has to come after the mount: a file written earlier would lie hidden under the tmpfs and the
  // test would not be looking at the mounted volume.
  ASSERT_TRUE(treeutil::WriteFile(Sub("tree/mnt/other.txt"), "other"));
  Outcome r = Delete({Sub("tree")});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("Not deleted: another file system is mounted here : " + Sub("tree/mnt")),
            std::string::npos)
      << r.out;
  // The mount stops only its own branch. The file beside it still goes, although the job as a
  // whole fails.
  EXPECT_FALSE(Exists("tree/a.txt"));
  EXPECT_EQ(progrun::ReadAll(Sub("tree/mnt/other.txt")), "other");
}

// A file can be a mount point too (a bind mount of a file from outside the tree): whatever
// removes it, it stays and is reported as a mount, and the file mounted there is never
// written, cut or renamed.
TEST_F(DeleteTest, AFileMountedInsideIsKeptAndReported) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string precious = "precious data from outside the tree";
  const std::vector<std::string> sync = {"--cmd=sync", "--force_start", Sub("src"),
                                         "--to=" + Sub("dst") + "/"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string mountAt, goneBeside;
  } cases[] = {
      {"delete, wiping", {"--cmd=delete", "--wipe_del", Sub("dst")}, "dst/f", "dst/g"},
      {"delete", {"--cmd=delete", Sub("dst")}, "dst/f", "dst/g"},
      {"listing a delete", {"--listing", "--cmd=delete", Sub("dst")}, "dst/f", ""},
      {"sync, beside what it copies", sync, "dst/src/f", "dst/src/g"},
      {"sync, in a directory it removes", sync, "dst/src/extra/f", "dst/src/extra/g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(treeutil::Build(Sub("outside"), {{"o", Kind::File, precious}}));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"kept", Kind::File, "k"}}));
    const std::string dir = c.mountAt.substr(0, c.mountAt.rfind('/'));
    ASSERT_TRUE(treeutil::Build(Sub(dir), {{"f", Kind::File, "covered"}, {"g", Kind::File, "g"}}));
    {
      ScopedMount mount;
      if (!mount.MountBind(Sub("outside/o"), Sub(c.mountAt))) {
        GTEST_SKIP() << "a file cannot be bind-mounted here";
      }
      Outcome r = Twk(c.args);
      EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
      EXPECT_NE(r.out.find("Not deleted: another file system is mounted here : " + Sub(c.mountAt)),
                std::string::npos)
          << r.out;
      EXPECT_EQ(progrun::ReadAll(Sub(c.mountAt)), precious) << "still mounted, under its name";
      if (!c.goneBeside.empty()) {
        EXPECT_FALSE(Exists(c.goneBeside)) << r.out;
      }
      // The directory that keeps the mount stays, and a listing run does not show it going.
      EXPECT_EQ(r.out.find("- " + Sub(dir) + "/ "), std::string::npos) << r.out;
    }
    EXPECT_EQ(progrun::ReadAll(Sub("outside/o")), precious);
    for (const char* top : {"outside", "src", "dst"}) treeutil::Remove(Sub(top));
  }
}

// The root directory is never deleted, under any spelling. (Run as listing, and as a user
// who may delete nothing of the system, so that a fault here could never cost the machine.)
TEST_F(DeleteTest, TheRootDirectoryIsRefused) {
  progrun::RunOptions asNobody;
  asNobody.uid = treeutil::kNobody;
  // All three spellings lead to the same directory, and the expected message names it as a bare
  // "/" followed by a line end. Repeating the argument as it was typed would therefore not pass
  // for "/tmp/.." or "//".
  for (const char* root : {"/", "/tmp/..", "//"}) {
    SCOPED_TRACE(root);
    Outcome r = Twk({"--listing", "--cmd=delete", root}, asNobody);
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("Can not delete the root directory : /\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("- /"), std::string::npos) << "nothing listed as deleted\n" << r.out;
  }
}

// Deleting needs write permission on the directory; a directory the user owns lends it, and a
// file's own mode never matters.
TEST_F(DeleteTest, ReadOnlyDirectoriesOfTheUserAreEmptiedAndRemoved) {
  ASSERT_TRUE(treeutil::Build(
      Sub("own/tree"), {{"ro/f.txt", Kind::File, "f", 0444}, {"ro/inner/g.txt", Kind::File, "g"}}));
  // The write permission is taken away only after Build has put the files in place. Both levels
  // are made read-only, so the job has to deal with a read-only directory inside another one.
  ASSERT_EQ(chmod(Sub("own/tree/ro/inner").c_str(), 0555), 0);
  ASSERT_EQ(chmod(Sub("own/tree/ro").c_str(), 0555), 0);
  // Hands over own itself and not just own/tree, because removing tree needs write permission on
  // the directory that holds it.
  ASSERT_EQ(system(("chown -R nobody: '" + Sub("own") + "'").c_str()), 0);
  progrun::RunOptions asNobody;
  asNobody.uid = treeutil::kNobody;
  Outcome r = Twk({"--cmd=delete", Sub("own/tree")}, asNobody);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(Exists("own/tree"));
}

// Puts one file of each kind in the tree: a file with a single name, one with a second name
// elsewhere, a pipe and, where allowed, a device node. Opening the pipe for writing would normally
// block without a reader, so a wipe that treated it as a file could hang the job.
TEST_F(DeleteTest, WipeOverwritesRegularFilesOnly) {
  const std::string secret(100000, 's');
  ASSERT_TRUE(treeutil::Build(Sub("tree"), {{"held.txt", Kind::File, secret},
                                            {"linked.txt", Kind::File, secret},
                                            {"pipe", Kind::Fifo}}));
  // The second name lies outside the tree, so it survives the job and shows whether the shared
  // data was overwritten.
  ASSERT_EQ(link(Sub("tree/linked.txt").c_str(), Sub("other-name").c_str()), 0);
  // Making a device node needs privilege. Where it fails, the rest of the test still runs and only
  // the device check is left out.
  const bool devices = mknod(Sub("tree/null-dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  // An open descriptor keeps the file's inode alive after its name is gone, so its size can still
  // be read once the job is over. A plain unlink would leave it at 100,000 bytes.
  const int held = open(Sub("tree/held.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);

  Outcome r = Delete({"--wipe_del", Sub("tree")});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(Exists("tree"));
  struct stat st;
  ASSERT_EQ(fstat(held, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the held file's data was overwritten and cut";
  close(held);
  EXPECT_EQ(progrun::ReadAll(Sub("other-name")), secret)
      << "a file with other names keeps its data";
  if (devices) {
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    EXPECT_TRUE(S_ISCHR(null.st_mode)) << "a device node is unlinked, never written";
  }
}

// The files of a large directory go side by side; one that cannot go is reported, and it keeps
// its directory, while all the others go.
TEST_F(DeleteTest, AFileThatCannotGoKeepsItsDirectoryWhileTheOthersGo) {
  if (geteuid() != 0 || system("command -v chattr >/dev/null") != 0) {
    GTEST_SKIP() << "needs root and chattr";
  }
  std::vector<Item> tree;
  for (int i = 0; i < 40; i++) tree.push_back({"dir/f" + std::to_string(i), Kind::File, "x"});
  ASSERT_TRUE(treeutil::Build(Sub("tree"), tree));
  // The immutable flag makes unlinking fail even for root, with the error number 1 expected in the
  // message below.
  if (system(("chattr +i '" + Sub("tree/dir/f17") + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this file system has no immutable files";
  }
  Outcome r = Delete({Sub("tree")});
  // Cleared before the results are checked, because the flag would also stop the later removal of
  // the test's own files.
  EXPECT_EQ(system(("chattr -i '" + Sub("tree/dir/f17") + "'").c_str()), 0);
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("DeleteFile(Operation not permitted.1) : " + Sub("tree/dir/f17")),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(Exists("tree/dir/f17"));
  for (const Item& item : tree) {
    if (item.path == "dir/f17") continue;
    EXPECT_FALSE(Exists("tree/" + item.path)) << item.path;
  }
  // 40 files less f17 gives 39. No directory is counted, since f17 keeps dir and dir in turn keeps
  // tree.
  EXPECT_NE(r.out.find("DelFiles   = 39 (0)"), std::string::npos) << r.out;
}

// Wiping renames only what goes: what stays (and the directories that hold it) keeps its name,
// so that the error lines name paths that exist.
TEST_F(DeleteTest, WipingKeepsTheNamesOfWhatStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for chattr and mounts";
  struct Case {
    const char* name;
    std::function<bool(ScopedMount*)> pin;  // makes tree/a/b/ hold what cannot go
    std::vector<std::string> kept;
  } cases[] = {
      {"an immutable file",
       [&](ScopedMount*) {
         return treeutil::WriteFile(Sub("w/tree/a/b/imm"), "i") &&
                system(("chattr +i '" + Sub("w/tree/a/b/imm") + "' 2>/dev/null").c_str()) == 0;
       },
       {"tree/a/b/imm"}},
      {"a mounted file system",
       [&](ScopedMount* mount) {
         return mount->MountTmpfs(Sub("w/tree/a/b/mnt")) &&
                treeutil::WriteFile(Sub("w/tree/a/b/mnt/other"), "other");
       },
       {"tree/a/b/mnt", "tree/a/b/mnt/other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(treeutil::Build(
        Sub("w/tree"), {{"a/b/x", Kind::File, "x"}, {"c/z", Kind::File, std::string(5000, 'z')}}));
    {
      ScopedMount mount;
      if (!c.pin(&mount)) GTEST_SKIP() << "cannot make " << c.name << " here";
      Outcome r = Delete({"--wipe_del", Sub("w/tree")});
      EXPECT_EQ(system(("chattr -R -i '" + Sub("w") + "' 2>/dev/null").c_str()), 0);
      EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
      for (const char* dir : {"tree/a/b", "tree/a", "tree"}) {
        EXPECT_NE(r.out.find("RemoveDirectory(Directory not empty.39) : " + Sub("w/") + dir + "\n"),
                  std::string::npos)
            << r.out;
      }
      std::vector<treeutil::Entry> left;
      ASSERT_TRUE(treeutil::Read(Sub("w"), &left));
      std::vector<std::string> expected = {"tree", "tree/a", "tree/a/b"};
      expected.insert(expected.end(), c.kept.begin(), c.kept.end());
      EXPECT_EQ(treeutil::Paths(left), expected);
    }
    treeutil::Remove(Sub("w"));
  }
}

// On a copy-on-write volume overwriting puts the new bytes elsewhere: the wipe still runs, and
// the job says once that the old blocks may stay.
TEST_F(DeleteTest, WipeOnACopyOnWriteVolumeSaysWhatItCannotReach) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ScopedMount mount;
  if (!mount.MountImage(Sub("cow.img"), 128, "btrfs", Sub("cow"))) {
    GTEST_SKIP() << "a btrfs image cannot be mounted here";
  }
  ASSERT_TRUE(treeutil::Build(Sub("cow/tree"), {{"a.txt", Kind::File, std::string(5000, 'a')},
                                                {"b.txt", Kind::File, std::string(5000, 'b')}}));
  // Two files are wiped in one job so that a notice printed per file would show up twice.
  Outcome r = Delete({"--wipe_del", Sub("cow/tree/a.txt"), Sub("cow/tree/b.txt")});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(Exists("cow/tree/a.txt"));
  const std::string notice = "Overwriting does not reach the old blocks";
  const size_t first = r.out.find(notice);
  EXPECT_NE(first, std::string::npos) << r.out;
  // Searching again from one past the first hit finds a second notice if there is one. The exit
  // code of 0 above shows that the notice does not count as a failure.
  EXPECT_EQ(r.out.find(notice, first + 1), std::string::npos) << "said once\n" << r.out;
}

// Whether the file at path holds `needle` anywhere, read piece by piece (an image may be
// larger than is worth holding at once).
bool FileHolds(const std::string& path, const std::string& needle) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string window, piece(1 << 20, '\0');
  bool found = false;
  ssize_t n;
  while (!found && (n = read(fd, piece.data(), piece.size())) > 0) {
    window += piece.substr(0, static_cast<size_t>(n));
    found = window.find(needle) != std::string::npos;
    window.erase(0, window.size() - std::min(window.size(), needle.size()));
  }
  close(fd);
  return found;
}

// A wipe overwrites the ranges of a file that hold data and never fills its holes: a sparse
// file far larger than its volume goes, and none of its data stays on the device.
TEST_F(DeleteTest, WipeOverwritesTheDataOfASparseFileButNotItsHoles) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::string secret;
  while (secret.size() < 9000) secret += "wipe me, twk secret " + std::to_string(secret.size());
  const std::string marker = secret.substr(100, 64);
  constexpr off_t kSize = off_t{1} << 30;
  // At the start, in the middle, and at the very end, where the file ends inside a block.
  const off_t at[] = {0, 300 << 20, kSize - static_cast<off_t>(secret.size())};
  struct Case {
    const char* fsType;
    int sizeMiB;
  } cases[] = {{"tmpfs", 8}, {"ext4", 32}, {"xfs", 300}};
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fsType);
    const bool tmpfs = std::string(c.fsType) == "tmpfs";
    const std::string image = Sub(std::string(c.fsType) + ".img");
    {
      ScopedMount mount;
      const bool mounted = tmpfs ? mount.MountTmpfs(Sub("vol"), "size=8m")
                                 : mount.MountImage(image, c.sizeMiB, c.fsType, Sub("vol"));
      if (!mounted) continue;  // no such file system here
      tried++;
      ASSERT_TRUE(treeutil::Build(Sub("vol/tree"), {{"small.txt", Kind::File, secret}}));
      const int fd = open(Sub("vol/tree/sparse").c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, kSize), 0);
      for (off_t offset : at) {
        ASSERT_EQ(pwrite(fd, secret.data(), secret.size(), offset),
                  static_cast<ssize_t>(secret.size()));
      }
      ASSERT_EQ(fsync(fd), 0);
      close(fd);
      sync();
      if (!tmpfs) {
        ASSERT_TRUE(FileHolds(image, marker)) << "the data reached the device";
      }

      Outcome r = Delete({"--wipe_del", Sub("vol/tree")});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_FALSE(Exists("vol/tree")) << r.out;
    }
    if (!tmpfs) {
      EXPECT_FALSE(FileHolds(image, marker)) << "the data was overwritten on the device";
    }
    treeutil::Remove(Sub("vol"));
    treeutil::Remove(image);
  }
  if (tried == 0) GTEST_SKIP() << "no volume could be mounted here";
}

// A wipe that fails for lack of space is a failure of the job, and the file is not counted
// as deleted: it keeps its name (cut to nothing, since what was written of the patterns is
// no longer the user's data), so that the error line names a path that exists.
TEST_F(DeleteTest, AWipeThatRunsOutOfSpaceFailsAndLeavesTheFileNamed) {
  ASSERT_TRUE(treeutil::Build(Sub("tree"), {{"full.bin", Kind::File, std::string(200000, 'f')},
                                            {"other.txt", Kind::File, "o"}}));
  Outcome r =
      TwkFaulty("write:suffix=/full.bin:error=ENOSPC", {"--cmd=delete", "--wipe_del", Sub("tree")});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("WriteRandomData(delete)(No space left on device.28) : " +
                       Sub("tree/full.bin") + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("DelFiles   = 1 (0)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ErrFiles : 1 "), std::string::npos) << r.out;
  EXPECT_FALSE(Exists("tree/other.txt"));
  EXPECT_EQ(progrun::ReadAll(Sub("tree/full.bin")), "");
  EXPECT_TRUE(Exists("tree/full.bin"));
}

// A Sync removes what the destination has and the source does not, through the same walk:
// the filters hold inside a removed directory, and a link in it is removed, never followed.
TEST_F(DeleteTest, SyncDeletionsKeepWhatTheFiltersLeaveOut) {
  ASSERT_TRUE(treeutil::Build(Sub("outside"), {{"keep.txt", Kind::File, "kept"}}));
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"}}));
  ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"a.txt", Kind::File, "a"},
                                               {"extra/old.txt", Kind::File, "old"},
                                               {"extra/notes.keep", Kind::File, "mine"},
                                               {"gone/deeper/x.txt", Kind::File, "x"},
                                               {"gone/escape", Kind::Symlink, Sub("outside")}}));
  // The listing run must come first: it changes nothing, so the real run afterwards still finds
  // every extra entry to delete.
  for (bool listing : {true, false}) {
    SCOPED_TRACE(listing ? "listing" : "sync");
    std::vector<std::string> args = {"--cmd=sync", "--force_start", "--exclude=*.keep", Sub("src"),
                                     "--to=" + Sub("dst") + "/"};
    if (listing) args.insert(args.begin(), "--listing");
    Outcome r = Twk(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const char* rel :
         {"dst/src/extra/old.txt", "dst/src/gone/deeper/x.txt", "dst/src/gone/"}) {
      // One check serves both runs: the entry must still exist after the listing and must be gone
      // after the real sync.
      EXPECT_EQ(Exists(rel), listing) << rel;
      if (listing) {
        EXPECT_NE(r.out.find("- " + Sub(rel) + "   <"), std::string::npos) << rel << r.out;
      }
    }
  }
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/extra/notes.keep")), "mine");
  EXPECT_TRUE(Exists("dst/src/extra")) << "the directory of a kept file stays";
  EXPECT_EQ(progrun::ReadAll(Sub("outside/keep.txt")), "kept");
}

// A Sync reaches each destination directory it empties from the destination base, name by
// name, never through a link: the directory holding them, swapped for a link to another tree
// while the job is held at its first removal in one of them, is reported and not entered
// again, and nothing of the other tree goes. So it is whether the Sync deletes while it copies
// or first, and with --wipe_del.
TEST_F(DeleteTest, SyncNeverDeletesThroughADirectorySwappedForALink) {
  if (!HaveTracer()) GTEST_SKIP() << "strace is not installed";
  struct Variant {
    const char* what;
    const char* deleteFirst;
    std::vector<std::string> options;
  };
  const std::vector<Variant> variants = {
      {"deleting while it copies", "0", {}},
      {"deleting first", "1", {}},
      {"with --wipe_del", "0", {"--wipe_del"}},
  };
  int run = 0;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    const std::string top = Sub("run" + std::to_string(++run));
    const std::string sub = top + "/dst/src/sub";
    // Fewer files in each than the delete workers are given: the read thread alone removes
    // them, so the one stop below holds the whole removal.
    std::vector<Item> extra, other;
    for (const std::string d : {"d1", "d2"}) {
      for (int i = 1; i <= 3; i++) {
        extra.push_back({d + "/e" + std::to_string(i), Kind::File, "extra\n"});
        other.push_back({d + "/e" + std::to_string(i), Kind::File, "precious\n"});
      }
    }
    ASSERT_TRUE(treeutil::Build(top + "/src", {{"sub/keep", Kind::File, "kept\n"}}));
    ASSERT_TRUE(treeutil::Build(sub, extra));
    ASSERT_TRUE(treeutil::Build(top + "/outside", other));
    std::vector<treeutil::Entry> before;
    ASSERT_TRUE(treeutil::Read(top + "/outside", &before));
    WriteSettings(std::string("[main]\nini_version=\"2\"\ndel_sync=") + v.deleteFirst + "\n");

    // Held at the first removal in d1 or d2, whichever the job empties first.
    const std::string log = top + "/trace.log";
    std::vector<std::string> args = {"--cmd=sync", "--force_start"};
    args.insert(args.end(), v.options.begin(), v.options.end());
    args.insert(args.end(), {top + "/src", "--to=" + top + "/dst/"});
    progrun::Child tracer;
    ASSERT_TRUE(StartTraced(&tracer,
                            {"-f", "-qq", "-o", log, "-P", sub + "/d1", "-P", sub + "/d2", "-e",
                             "trace=unlinkat", "-e", "inject=unlinkat:signal=SIGSTOP:when=1"},
                            args));
    const pid_t job = StoppedTracee(tracer, log);
    ASSERT_GT(job, 0) << "the job never removed anything in d1 or d2";
    ASSERT_EQ(rename(sub.c_str(), (top + "/sub.moved").c_str()), 0);
    ASSERT_EQ(symlink((top + "/outside").c_str(), sub.c_str()), 0);
    kill(job, SIGCONT);
    Outcome r = tracer.Finish();

    std::vector<treeutil::Entry> after;
    ASSERT_TRUE(treeutil::Read(top + "/outside", &after));
    EXPECT_EQ(treeutil::Compare(before, after), "") << "the job deleted through the link";
    EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("FindFirstFileEx(del)(Not a directory.20) : " + sub + "/"),
              std::string::npos)
        << r.out;
    // The directory being emptied at the swap went; the other one stays where the swap put it.
    EXPECT_NE(treeutil::Exists(top + "/sub.moved/d1"), treeutil::Exists(top + "/sub.moved/d2"));
  }
}

// A mount kept inside a directory that a Sync removes is reported once, and so is each
// directory that stays around it, whether the Sync deletes while it copies or first.
TEST_F(DeleteTest, SyncReportsEachKeptMountOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  for (const char* deleteFirst : {"0", "1"}) {
    SCOPED_TRACE(std::string("del_sync=") + deleteFirst);
    WriteSettings(std::string("[main]\nini_version=\"2\"\ndel_sync=") + deleteFirst + "\n");
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"kept", Kind::File, "k"}}));
    ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"extra/old", Kind::File, "o"}}));
    {
      ScopedMount mount;
      if (!mount.MountTmpfs(Sub("dst/src/extra/sub/mnt"))) GTEST_SKIP() << "no tmpfs here";
      Outcome r = Twk({"--cmd=sync", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
      EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
      EXPECT_NE(r.out.find("ErrDirs : 3)"), std::string::npos) << r.out;
      for (const char* kept : {"extra/sub/mnt", "extra/sub", "extra"}) {
        const std::string line = " : " + Sub("dst/src/") + kept + "\n";
        const size_t first = r.out.find(line);
        EXPECT_NE(first, std::string::npos) << kept << "\n" << r.out;
        EXPECT_EQ(r.out.find(line, first + 1), std::string::npos) << kept << "\n" << r.out;
      }
      EXPECT_FALSE(Exists("dst/src/extra/old"));
      EXPECT_EQ(progrun::ReadAll(Sub("dst/src/kept")), "k");
    }
    for (const char* top : {"src", "dst"}) treeutil::Remove(Sub(top));
  }
}

// Where the source has a file and the destination a directory holding what the filters leave
// out, that directory is not emptied to make room: it stays, and the file is reported.
TEST_F(DeleteTest, SyncKeepsADirectoryInTheWayThatHoldsFilteredEntries) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"x", Kind::File, "new file"}}));
  ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"x/notes.keep", Kind::File, "mine"}}));
  Outcome r = Twk(
      {"--cmd=sync", "--force_start", "--exclude=*.keep", Sub("src"), "--to=" + Sub("dst") + "/"});
  // Unlike an extra directory kept by a filter, which leaves the exit code at 0, this one blocks a
  // file that the job had to copy, so the job fails.
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/x/notes.keep")), "mine");
}

}  // namespace

namespace {

// The paths of the "- " lines (entries removed) of a listing or file log, in their order.
std::vector<std::string> RemovedLines(const std::string& text) {
  std::vector<std::string> paths;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind("- ", 0) == 0) paths.push_back(line.substr(2, line.find("   <") - 2));
    at = end + 1;
  }
  return paths;
}

std::string DelFilesLine(const std::string& text) {
  const size_t at = text.find("DelFiles   =");
  return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

// A Sync replaces a destination entry of another kind by removing it first, with all it holds:
// its listing run names every entry that goes, the real run removes just those and logs them,
// and both count them alike, whether the Sync deletes while it copies or first.
TEST_F(DeleteTest, SyncListsAndLogsEveryEntryItRemovesToChangeItsKind) {
  const struct {
    const char* what;
    std::vector<Item> src, dst;
    std::vector<std::string> removed;  // below dst/src, in the order they go
  } cases[] = {
      {"a file where a directory was",
       {{"x", Kind::File, "new"}},
       {{"x/inner", Kind::File, "precious"}, {"x/sub/deep", Kind::File, "deeper"}},
       {"x/inner", "x/sub/deep", "x/sub/", "x/"}},
      {"a dangling link where a directory was",
       {{"x", Kind::Symlink, "nowhere"}},
       {{"x/inner", Kind::File, "precious"}},
       {"x/inner", "x/"}},
      {"a link to a directory where a directory was",
       {{"t/f", Kind::File, "f"}, {"x", Kind::Symlink, "t"}},
       {{"x/inner", Kind::File, "precious"}},
       {"x/inner", "x/"}},
      {"a directory where a file was",
       {{"x/f", Kind::File, "new"}},
       {{"x", Kind::File, "old file"}},
       {"x"}},
  };
  for (const auto& c : cases) {
    for (const char* deleteFirst : {"0", "1"}) {
      SCOPED_TRACE(std::string(c.what) + ", del_sync=" + deleteFirst);
      WriteSettings(std::string("[main]\nini_version=\"2\"\ndel_sync=") + deleteFirst + "\n");
      treeutil::Remove(Sub("src"));
      treeutil::Remove(Sub("dst"));
      ASSERT_TRUE(treeutil::Build(Sub("src"), c.src));
      ASSERT_TRUE(treeutil::Build(Sub("dst/src"), c.dst));
      std::vector<std::string> expected;
      for (const std::string& rel : c.removed) expected.push_back(Sub("dst/src/" + rel));
      const std::vector<std::string> args = {"--cmd=sync", "--force_start", Sub("src"),
                                             "--to=" + Sub("dst") + "/"};

      std::vector<std::string> listingArgs = args;
      listingArgs.insert(listingArgs.begin(), "--listing");
      Outcome listing = Twk(listingArgs);
      EXPECT_EQ(listing.exitCode, 0) << listing.out << listing.err;
      EXPECT_EQ(RemovedLines(listing.out), expected) << listing.out;
      for (const Item& kept : c.dst) EXPECT_TRUE(Exists("dst/src/" + kept.path)) << kept.path;

      std::vector<std::string> realArgs = args;
      realArgs.insert(realArgs.begin(), "--filelog=" + Sub("run.log"));
      Outcome real = Twk(realArgs);
      EXPECT_EQ(real.exitCode, 0) << real.out << real.err;
      EXPECT_NE(real.out.find("No Errors"), std::string::npos) << real.out;
      EXPECT_EQ(treeutil::CompareTrees(Sub("src"), Sub("dst/src")), "");
      const std::string log = progrun::ReadAll(Sub("run.log"));
      EXPECT_EQ(RemovedLines(log), expected) << log;
      EXPECT_NE(DelFilesLine(listing.out), "") << listing.out;
      EXPECT_EQ(DelFilesLine(real.out), DelFilesLine(listing.out)) << real.out << listing.out;
      treeutil::Remove(Sub("run.log"));
    }
  }
}

}  // namespace

namespace {

// Where the source has a file and the destination a directory that stays (a Copy keeps one that
// holds entries, a Sync one that holds what its filters leave out), the file cannot be written:
// the listing run says so as the real run does. An empty directory gives way in both.
TEST_F(DeleteTest, AListingRunPredictsTheFileADirectoryInTheWayFails) {
  const std::string notWritten = "CreateFile(Is a directory.21) : ";
  const std::string leftOut =
      "Not copied: the destination has a directory where the source has a file or a link, and "
      "the filters leave out that directory or entries in it (left as it is) : ";
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::vector<Item> dst;
    bool fails;
    const std::string& message;
  } cases[] = {
      {"a copy, the directory holds a file",
       {"--cmd=diff"},
       {{"x/inner", Kind::File, "keep"}},
       true,
       notWritten},
      {"a copy, the directory is empty", {"--cmd=diff"}, {{"x", Kind::Dir}}, false, notWritten},
      {"a sync, the directory holds what is left out",
       {"--cmd=sync", "--exclude=*.keep"},
       {{"x/notes.keep", Kind::File, "mine"}},
       true,
       leftOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    treeutil::Remove(Sub("src"));
    treeutil::Remove(Sub("dst"));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"x", Kind::File, "new file"}}));
    ASSERT_TRUE(treeutil::Build(Sub("dst/src"), c.dst));
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
    const std::string failure = c.message + Sub("dst/src/x") + "\n";
    for (bool listing : {true, false}) {
      SCOPED_TRACE(listing ? "listing" : "real run");
      std::vector<std::string> run = args;
      if (listing) run.insert(run.begin(), "--listing");
      Outcome r = Twk(run);
      EXPECT_EQ(r.exitCode, c.fails ? 255 : 0) << r.out << r.err;
      EXPECT_EQ(r.out.find(failure) != std::string::npos, c.fails) << r.out;
      EXPECT_EQ(r.out.find("+ " + Sub("dst/src/x") + "   <") != std::string::npos,
                !c.fails && listing)
          << r.out;
    }
    if (c.fails) {
      for (const Item& kept : c.dst) EXPECT_TRUE(Exists("dst/src/" + kept.path)) << kept.path;
    }
  }
}

}  // namespace

namespace {

std::string ErrorCounts(const std::string& text) {
  const size_t at = text.find("(ErrFiles : ");
  return at == std::string::npos ? std::string() : text.substr(at, text.find(')', at) - at);
}

// A Sync never removes a destination entry that its filters leave out (judged as the entry it
// is: its kind, name, size and time) to make room for a source entry of another kind, nor a
// directory holding something they leave out: it stays, the source entry is not copied there,
// and the conflict is reported once and fails the job, in the listing run as in the real one.
// A directory the filters take whole gives way to a file or a link as without filters.
TEST_F(DeleteTest, SyncKeepsWhatItsFiltersLeaveOutWhereTheSourceHasAnotherKind) {
  const std::string fileKept =
      "Not copied: the destination has an entry the filters leave out where the source has a "
      "directory (left as it is) : ";
  const std::string dirKept =
      "Not copied: the destination has a directory where the source has a file or a link, and "
      "the filters leave out that directory or entries in it (left as it is) : ";
  const std::vector<Item> dirToFile = {{"name", Kind::File, "new file"}};
  const std::vector<Item> fullDir = {{"name/b.dat", Kind::File, "old"},
                                     {"name/sub/a.txt", Kind::File, "old"}};
  const std::vector<Item> linkSrc = {{"t/f.dat", Kind::File, "f"}, {"name", Kind::Symlink, "t"}};
  const struct {
    const char* what;
    std::vector<std::string> filters;
    std::vector<Item> src, dst;
    std::string message;     // "" when the destination entry gives way
    std::vector<Item> kept;  // what the real run leaves below dst/src besides dst
  } cases[] = {
      {"a file outside the include patterns",
       {"--include=*.txt"},
       {{"name/inner.dat", Kind::File, "data"}},
       {{"name", Kind::File, "precious"}},
       fileKept,
       {}},
      {"a file below the least size",
       {"--min_size=1k"},
       {{"name/inner.dat", Kind::File, std::string(2000, 'd')}},
       {{"name", Kind::File, "precious"}},
       fileKept,
       {}},
      {"a file above the greatest size",
       {"--max_size=2"},
       {{"name/inner.dat", Kind::File, "d"}},
       {{"name", Kind::File, "precious"}},
       fileKept,
       {}},
      {"a file excluded by name",
       {"--exclude=name"},
       {{"name/inner.dat", Kind::File, "data"}},
       {{"name", Kind::File, "precious"}},
       fileKept,
       {}},
      {"a directory holding files excluded", {"--exclude=*.txt"}, dirToFile, fullDir, dirKept, {}},
      {"a directory holding a directory excluded",
       {"--exclude=sub/"},
       dirToFile,
       fullDir,
       dirKept,
       {}},
      {"a directory excluded itself", {"--exclude=name/"}, dirToFile, fullDir, dirKept, {}},
      {"a directory holding files outside the include patterns",
       {"--include=name"},
       dirToFile,
       fullDir,
       dirKept,
       {}},
      {"a directory holding files excluded, where the source has a link",
       {"--exclude=*.txt"},
       linkSrc,
       fullDir,
       dirKept,
       {{"t/f.dat", Kind::File, "f"}}},
      {"a directory the filters take whole", {"--exclude=nomatch"}, dirToFile, fullDir, "", {}},
      {"a directory of files the include patterns take whole",
       {"--include=*.txt"},
       {{"name.txt", Kind::File, "new"}},
       {{"name.txt/a.txt", Kind::File, "old"}, {"name.txt/sub/b.txt", Kind::File, "old"}},
       "",
       {}},
      {"a directory the filters take whole, where the source has a link",
       {"--exclude=nomatch"},
       linkSrc,
       fullDir,
       "",
       {}},
  };
  for (const auto& c : cases) {
    for (const char* deleteFirst : {"0", "1"}) {
      SCOPED_TRACE(std::string(c.what) + ", del_sync=" + deleteFirst);
      WriteSettings(std::string("[main]\nini_version=\"2\"\ndel_sync=") + deleteFirst + "\n");
      for (const char* top : {"src", "dst", "before", "after"}) treeutil::Remove(Sub(top));
      ASSERT_TRUE(treeutil::Build(Sub("src"), c.src));
      ASSERT_TRUE(treeutil::Build(Sub("dst/src"), c.dst));
      ASSERT_TRUE(treeutil::Build(Sub("before"), c.dst));
      std::vector<Item> after = c.dst;
      after.insert(after.end(), c.kept.begin(), c.kept.end());
      ASSERT_TRUE(treeutil::Build(Sub("after"), c.message.empty() ? c.src : after));
      const std::string line = c.message + Sub("dst/src/name") + "\n";
      std::vector<std::string> args = c.filters;
      args.insert(args.begin(), {"--cmd=sync", "--force_start"});
      args.insert(args.end(), {Sub("src"), "--to=" + Sub("dst") + "/"});

      std::vector<std::string> listingArgs = args;
      listingArgs.insert(listingArgs.begin(), "--listing");
      Outcome listing = Twk(listingArgs);
      EXPECT_EQ(treeutil::CompareTrees(Sub("before"), Sub("dst/src")), "") << "listing changed it";
      Outcome real = Twk(args);
      for (const Outcome* r : {&listing, &real}) {
        SCOPED_TRACE(r == &listing ? "listing run" : "real run");
        const size_t first = r->out.find(line);
        if (c.message.empty()) {
          EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
          EXPECT_NE(r->out.find("No Errors"), std::string::npos) << r->out;
        } else {
          EXPECT_EQ(r->exitCode, 255) << r->out << r->err;
          EXPECT_NE(first, std::string::npos) << r->out;
          EXPECT_EQ(r->out.find(line, first + 1), std::string::npos) << "reported once\n" << r->out;
        }
        EXPECT_EQ(r->out.find("Is a directory"), std::string::npos) << r->out;
      }
      EXPECT_EQ(ErrorCounts(real.out), ErrorCounts(listing.out)) << real.out << listing.out;
      EXPECT_EQ(DelFilesLine(real.out), DelFilesLine(listing.out)) << real.out << listing.out;
      EXPECT_EQ(treeutil::CompareTrees(Sub("after"), Sub("dst/src")), "");
    }
  }
}

}  // namespace
