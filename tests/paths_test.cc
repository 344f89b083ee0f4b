// Path utilities: joining, full paths, parents, roots as mount points, directory
// creation and the delete/remove/create retry ladders, on real files and real mounts.
#include "platform/paths.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/mount_table.h"
#include "tests/support/tree_util.h"

namespace {

using treeutil::Kind;
using treeutil::TempDir;

bool LastIs(plat::Condition cond) { return plat::Is(plat::LastError(), cond); }

TEST(JoinPath, SeparatorRulesAndLimits) {
  struct Case {
    const wchar_t* dir;
    const wchar_t* name;
    int maxLen;
    const wchar_t* want;
  } cases[] = {
      {L"/", L"a", 100, L"/a"},
      {L"/dir", L"a", 100, L"/dir/a"},
      {L"/dir/", L"a", 100, L"/dir/a"},
      {L"", L"a", 100, L"a"},
      // A backslash is a name character, never a separator.
      {L"/dir\\", L"a", 100, L"/dir\\/a"},
      {L"/dir", L"name", 8, L"/dir/na"},  // the name is cut to fit with the terminator
      {L"/dir", L"name", 6, L"/dir/"},
      {L"/directory", L"name", 6, L"/dire"},  // the directory alone fills the buffer
      {L"/dir", L"name", 2147483647, L"/dir/name"},
  };
  for (const Case& c : cases) {
    wchar_t buf[64];
    wmemset(buf, L'#', 64);
    int len = JoinPath(buf, c.dir, c.name, c.maxLen);
    EXPECT_EQ(std::wstring(buf), c.want) << c.dir << " + " << c.name << " in " << c.maxLen;
    EXPECT_EQ(len, static_cast<int>(wcslen(c.want)));
    if (c.maxLen < 64) {
      for (int i = c.maxLen; i < 64; i++) ASSERT_EQ(buf[i], L'#') << "wrote past maxLen";
    }
  }
  // The directory may be the destination's own text (or null for the same meaning).
  wchar_t buf[32] = L"/base";
  EXPECT_EQ(JoinPath(buf, buf, L"x", 32), 7);
  EXPECT_EQ(JoinPath(buf, nullptr, L"y", 32), 9);
  EXPECT_EQ(std::wstring(buf), L"/base/x/y");
}

class CwdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* cwd = getcwd(nullptr, 0);
    saved_ = cwd;
    free(cwd);
    ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_.c_str()), 0); }
  TempDir tmp_;
  std::string saved_;
};

// ".." goes up from where the part before it leads, as the kernel goes: after a link, from the
// link's target. Where that part does not exist (or is no directory) ".." drops the component
// before it, and a path without ".." keeps its text, links included.
TEST_F(CwdTest, FullPathGoesUpFromWhereTheLinkLeads) {
  ASSERT_TRUE(treeutil::Build(tmp_.path(), {{"real/sub", Kind::Dir},
                                            {"link", Kind::Symlink, "real/sub"},
                                            {"up", Kind::Symlink, ".."},
                                            {"root", Kind::Symlink, "/"},
                                            {"dangling", Kind::Symlink, "nowhere"},
                                            {"loop", Kind::Symlink, "loop"},
                                            {"file", Kind::File, "x"}}));
  std::wstring cwd = tmp_.wpath();
  // Where links lead is told in the resolved form of the test directory.
  char* resolved = realpath(tmp_.path().c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  const std::wstring real = utf::Decode(resolved);
  free(resolved);
  const auto parentOf = [](const std::wstring& p) {
    const size_t slash = p.rfind(L'/');
    return slash == 0 ? std::wstring(L"/") : p.substr(0, slash);
  };
  const auto nameOf = [](const std::wstring& p) {
    return p == L"/" ? std::wstring() : p.substr(p.rfind(L'/') + 1);
  };
  const std::wstring grandParent = parentOf(parentOf(real));
  struct Case {
    std::wstring in, want, file;
  } cases[] = {
      {L"/a/./b//c/../d", L"/a/b/d", L"d"},
      {L"/a/b/", L"/a/b/", L""},
      {L"/a/b/.", L"/a/b", L"b"},
      {L"/a/b/..", L"/a", L"a"},
      {L"/../..", L"/", L""},
      {L"//", L"/", L""},
      {L"x", cwd + L"/x", L"x"},
      {L"./x/../y/", cwd + L"/y/", L""},
      {L"link/..", real + L"/real", L"real"},
      {L"link/../x/", real + L"/real/x/", L""},
      {L"link/.//../x", real + L"/real/x", L"x"},
      {cwd + L"/link/../x", real + L"/real/x", L"x"},
      {L"link/../..", real, nameOf(real)},
      {L"up/..", grandParent, nameOf(grandParent)},  // up leads to the parent
      {L"root/..", L"/", L""},
      // Without "..", links stay as written.
      {L"link", cwd + L"/link", L"link"},
      {L"link/x", cwd + L"/link/x", L"x"},
      // A part that does not exist, or is no directory, loses its last component.
      {L"link/new/../x", cwd + L"/link/x", L"x"},
      {L"dangling/../x", cwd + L"/x", L"x"},
      {L"file/../x", cwd + L"/x", L"x"},
      // Trailing dots and blanks are ordinary name characters.
      {L"/a/name. ", L"/a/name. ", L"name. "},
  };
  wchar_t small[4];
  EXPECT_EQ(FullPathName(L"/abcdef", small, 4, nullptr), 8);  // the size it needs
  EXPECT_EQ(FullPathName(L"", small, 4, nullptr), 0);
  EXPECT_TRUE(LastIs(plat::ERROR_INVALID_NAME));
  // A ".." after a link that leads round in a circle goes nowhere: the path fails, as the kernel
  // fails it.
  wchar_t buf[kMaxPathBuf];
  EXPECT_EQ(FullPathName(L"loop/x/..", buf, kMaxPathBuf, nullptr), 0);
  EXPECT_TRUE(LastIs(plat::ERROR_CANT_RESOLVE_FILENAME));
}

TEST(ParentDir, RootKeepsItsSeparatorAndDirectoriesHaveNoParentText) {
  struct Case {
    const wchar_t* in;
    bool ok;
    const wchar_t* want;
  } cases[] = {
      {L"/a", true, L"/"},         {L"/a/b", true, L"/a"},
      {L"/a/b/../c", true, L"/a"}, {L"/a/", false, L"/a/"},  // ends in a separator: unchanged
      {L"/", false, L"/"},
  };
  for (const Case& c : cases) {
    wchar_t buf[64];
    EXPECT_EQ(ParentDir(c.in, buf, 64), c.ok) << c.in;
    EXPECT_EQ(std::wstring(buf), c.want) << c.in;
  }
  // A full form that does not fit the caller's size fails and leaves the input, cut.
  wchar_t buf[5];
  EXPECT_FALSE(ParentDir(L"/abc/def", buf, 5));
  EXPECT_EQ(std::wstring(buf), L"/abc");
}

TEST(LongPathForms, HaveNoPrefixHere) {
  wchar_t buf[64];
  EXPECT_EQ(ToLongPath(L"/srv/share/f", buf), 0);
  EXPECT_EQ(std::wstring(buf), L"/srv/share/f");
  EXPECT_EQ(FromLongPath(buf, buf), 0);  // in place
  EXPECT_EQ(std::wstring(buf), L"/srv/share/f");
  // A text that looks like the other platform's prefix is just a relative name here.
  EXPECT_EQ(ToLongPath(L"\\\\?\\C:\\f", buf), 0);
  EXPECT_EQ(std::wstring(buf), L"\\\\?\\C:\\f");
}

TEST(MountTable, ParsesLinesWithOptionalFieldsAndEscapes) {
  plat::MountEntry e;
  ASSERT_TRUE(plat::ParseMountLine(
      "36 35 98:0 /mnt1 /mnt/my\\040disk\\134x rw,noatime master:1 shared:7 - ext3 "
      "/dev/root rw,errors=continue",
      &e));
  EXPECT_EQ(e.mountId, 36u);
  EXPECT_EQ(e.parentId, 35u);
  EXPECT_EQ(e.major, 98u);
  EXPECT_EQ(e.minor, 0u);
  EXPECT_EQ(e.root, "/mnt1");
  EXPECT_EQ(e.mountPoint, "/mnt/my disk\\x");
  EXPECT_EQ(e.options, "rw,noatime");
  EXPECT_EQ(e.fsType, "ext3");
  EXPECT_EQ(e.source, "/dev/root");
  EXPECT_EQ(e.superOptions, "rw,errors=continue");
  ASSERT_TRUE(plat::ParseMountLine("1 0 0:1 / / rw - rootfs rootfs rw", &e));
  EXPECT_EQ(e.mountPoint, "/");
  EXPECT_FALSE(plat::ParseMountLine("36 35 98:0 /mnt1 /mnt rw shared:1", &e));  // no "-"
  EXPECT_FALSE(plat::ParseMountLine("x 35 98:0 / / rw - ext4 /dev/a rw", &e));
  EXPECT_FALSE(plat::ParseMountLine("", &e));
  EXPECT_EQ(plat::UnescapeMountField("a\\011b\\012c\\\\d\\04"), "a\tb\nc\\\\d\\04");
}

// Mounts a small tmpfs at a directory whose name needs the mount table's escapes.
class MountedVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    point_ = tmp_.Sub("vol with blank\\and backslash");
    ASSERT_EQ(mkdir(point_.c_str(), 0755), 0);
    if (mount("twk-test", point_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(point_.c_str(), MNT_DETACH);
  }
  TempDir tmp_;
  std::string point_;
  bool mounted_ = false;
};

TEST_F(MountedVolume, PathRootIsTheMountPointOfTheNearestExistingAncestor) {
  ASSERT_TRUE(
      treeutil::Build(point_, {{"sub/file", Kind::File, "x"}, {"out", Kind::Symlink, "/"}}));
  std::wstring vol = utf::Decode(point_) + L"/";
  std::wstring outer;
  ASSERT_TRUE(PathRoot(tmp_.wpath(), &outer));
  struct Case {
    std::wstring path, want;
  } cases[] = {
      {utf::Decode(point_), vol},  // the mount point itself
      {vol, vol},
      {vol + L"sub/file", vol},
      {vol + L"sub/not/yet/made", vol},  // nearest existing ancestor
      {vol + L"sub/file/below", vol},    // below a file: still that volume's root
      {vol + L"sub" +
           [] {  // thousands of missing levels
             std::wstring deep;
             for (int i = 0; i < 16000; i++) deep += L"/a";
             return deep;
           }(),
       vol},
      {vol + L"out", vol},  // a link lives on the volume of its directory
      {vol + L"../vol with blank\\and backslash/sub", vol},
      {tmp_.wpath() + L"/other", outer},
  };
  for (const Case& c : cases) {
    std::wstring root;
    EXPECT_TRUE(PathRoot(c.path, &root)) << utf::Encode(c.path);
    EXPECT_EQ(root, c.want) << utf::Encode(c.path);
  }
  wchar_t buf[8];
  EXPECT_FALSE(PathRoot(vol.c_str(), buf, 8));  // does not fit
  EXPECT_EQ(buf[0], 0);

  plat::MountEntry m;
  ASSERT_TRUE(plat::MountOfPath(vol.c_str(), &m));
  EXPECT_EQ(m.fsType, "tmpfs");
  EXPECT_EQ(m.source, "twk-test");
}

TEST(PathRoot, OfTheRootDirectory) {
  std::wstring root;
  ASSERT_TRUE(PathRoot(L"/", &root));
  EXPECT_EQ(root, L"/");
  ASSERT_TRUE(PathRoot(L"/no-such-dir-for-twk/a/b", &root));
  EXPECT_EQ(root, L"/");
}

TEST(EnsureDir, OnlyADirectoryCounts) {
  TempDir tmp;
  ASSERT_TRUE(treeutil::Build(tmp.path(), {{"dir", Kind::Dir},
                                           {"file", Kind::File, "x"},
                                           {"dirlink", Kind::Symlink, "dir"},
                                           {"dangling", Kind::Symlink, "nowhere"}}));
  EXPECT_TRUE(EnsureDir(tmp.WSub("dir").c_str()));
  EXPECT_TRUE(EnsureDir(tmp.WSub("dirlink").c_str()));
  EXPECT_TRUE(EnsureDir(tmp.WSub("new").c_str()));
  EXPECT_EQ(plat::GetFileAttributesW(tmp.WSub("new").c_str()), plat::FILE_ATTRIBUTE_DIRECTORY);
  // A file in the way is a failure, not a directory that "exists".
  EXPECT_FALSE(EnsureDir(tmp.WSub("file").c_str()));
  EXPECT_TRUE(LastIs(plat::ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(EnsureDir(tmp.WSub("dangling").c_str()));
}

TEST(CreateDirTree, MakesEveryMissingLevel) {
  TempDir tmp;
  ASSERT_TRUE(treeutil::Build(tmp.path(), {{"file", Kind::File, "x"}}));
  EXPECT_TRUE(CreateDirTree(tmp.WSub("a/b/c").c_str()));
  EXPECT_TRUE(CreateDirTree(tmp.WSub("t/u/").c_str()));   // trailing separator
  EXPECT_TRUE(CreateDirTree(tmp.WSub("a/b/c").c_str()));  // all there already
  std::vector<treeutil::Entry> entries;
  ASSERT_TRUE(treeutil::Read(tmp.path(), &entries));
  EXPECT_EQ(treeutil::Paths(entries),
            (std::vector<std::string>{"a", "a/b", "a/b/c", "file", "t", "t/u"}));
  for (const auto& e : entries) {
    if (e.kind == Kind::Dir && !e.path.empty()) {
      EXPECT_EQ(e.mode, 0700u) << e.path;
    }
  }
  EXPECT_FALSE(CreateDirTree(tmp.WSub("file/x/y").c_str()));
  EXPECT_TRUE(LastIs(plat::ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(treeutil::Exists(tmp.Sub("file/x")));

  // Beyond the length that one system call takes.
  std::wstring deep = tmp.WSub("deep");
  for (int i = 0; i < 40; i++) deep += L"/" + std::wstring(120, L'a' + i % 26);
  EXPECT_TRUE(CreateDirTree(deep.c_str())) << plat::ErrorText(plat::LastError());
  EXPECT_EQ(plat::GetFileAttributesW(deep.c_str()), plat::FILE_ATTRIBUTE_DIRECTORY);
}

// The ladders as an ordinary user, where access is really denied (root passes every check).
class Ladder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  }
  void Own(const std::string& rel) {
    ASSERT_EQ(lchown(tmp_.Sub(rel).c_str(), treeutil::kNobody, treeutil::kNobody), 0);
  }
  uint32_t ModeOf(const std::string& rel) {
    struct stat st;
    return lstat(tmp_.Sub(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
  }
  // Runs fn as an ordinary user; fn returns 0 for success or a step number.
  int AsUser(const std::function<int()>& fn) {
    return treeutil::RunAs(treeutil::kNobody, treeutil::kNobody, fn);
  }
  TempDir tmp_;
};

TEST_F(Ladder, CreateFileClearsReadOnlyOnlyWhenAskedAndOwned) {
  ASSERT_TRUE(treeutil::Build(
      tmp_.path(), {{"mine", Kind::File, "x", 0444}, {"theirs", Kind::File, "x", 0444}}));
  Own("mine");
  auto open = [&](const char* rel, uint32_t flags) {
    plat::FileHandle h = CreateFileRetry(tmp_.WSub(rel).c_str(), plat::GENERIC_WRITE, 0,
                                         plat::OPEN_EXISTING, 0, flags);
    if (h == plat::INVALID_HANDLE_VALUE) return false;
    plat::CloseFileHandle(h);
    return true;
  };
  ASSERT_EQ(AsUser([&] {
              if (open("mine", 0)) return 1;
              if (!plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED)) return 2;
              // The access-list rungs never rewrite permissions.
              if (open("mine", retryInheritAcl | retryGrantUser)) return 3;
              if (!plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED)) return 4;
              if (open("theirs", retryClearAttributes | retryInheritAcl)) return 5;
              if (!plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED)) return 6;
              if (!open("mine", retryInheritAcl | retryClearAttributes)) return 7;
              return 0;
            }),
            0);
  EXPECT_EQ(ModeOf("mine"), 0644u);
  EXPECT_EQ(ModeOf("theirs"), 0444u);
}

TEST_F(Ladder, DeleteFollowsTheDirectorysPermissionNotTheFiles) {
  ASSERT_TRUE(treeutil::Build(
      tmp_.path(), {{"open/ro", Kind::File, "x", 0444}, {"locked/f", Kind::File, "x", 0644}}));
  Own("open");
  Own("locked");
  ASSERT_EQ(chmod(tmp_.Sub("locked").c_str(), 0555), 0);
  ASSERT_EQ(AsUser([&] {
              // A read-only file in a writable directory goes without any retry.
              if (!DeleteFileRetry(tmp_.WSub("open/ro").c_str(), 0)) return 1;
              if (DeleteFileRetry(tmp_.WSub("locked/f").c_str(), 0)) return 2;
              if (!plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED)) return 3;
              if (DeleteFileRetry(tmp_.WSub("locked/f").c_str(), retryInheritAcl | retryGrantUser))
                return 4;
              if (!plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED)) return 5;
              if (DeleteFileRetry(tmp_.WSub("missing").c_str(), 0x107)) return 6;
              if (!plat::Is(plat::LastError(), plat::ERROR_FILE_NOT_FOUND)) return 7;
              return 0;
            }),
            0);
  EXPECT_FALSE(treeutil::Exists(tmp_.Sub("open/ro")));
  EXPECT_TRUE(treeutil::Exists(tmp_.Sub("locked/f")));
  EXPECT_EQ(ModeOf("locked"), 0555u);
  EXPECT_EQ(ModeOf("locked/f"), 0644u);
}

TEST(RemoveDirRetry, FailsOnEntriesWithoutWaiting) {
  TempDir tmp;
  ASSERT_TRUE(treeutil::Build(
      tmp.path(),
      {{"full/f", Kind::File, "x"}, {"target", Kind::Dir}, {"link", Kind::Symlink, "target"}}));
  EXPECT_FALSE(RemoveDirRetry(tmp.WSub("full").c_str(), 0));
  EXPECT_TRUE(LastIs(plat::ERROR_DIR_NOT_EMPTY));
  // The access rungs do not act on a directory that has entries.
  EXPECT_FALSE(RemoveDirRetry(tmp.WSub("full").c_str(), retryClearAttributes | retryInheritAcl));
  EXPECT_TRUE(LastIs(plat::ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(RemoveDirRetry(tmp.WSub("link").c_str(), 0));
  EXPECT_TRUE(treeutil::Exists(tmp.Sub("target")));
  EXPECT_TRUE(treeutil::Exists(tmp.Sub("full/f")));
}

TEST(RemoveDirRetry, WaitsWhileSomeoneElseEmptiesTheDirectory) {
  TempDir tmp;
  std::vector<treeutil::Item> files;
  for (int i = 0; i < 5; i++) files.push_back({"busy/f" + std::to_string(i), Kind::File, "x"});
  ASSERT_TRUE(treeutil::Build(tmp.path(), files));
  // Someone else removes the entries one at a time while the ladder waits.
  std::atomic<bool> started{false};
  std::thread remover([&] {
    started = true;
    for (int i = 0; i < 5; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      unlink(tmp.Sub("busy/f" + std::to_string(i)).c_str());
    }
  });
  while (!started) std::this_thread::yield();
  bool removed = RemoveDirRetry(tmp.WSub("busy").c_str(), retryWaitEmpty);
  remover.join();
  EXPECT_TRUE(removed) << plat::ErrorText(plat::LastError());
  EXPECT_FALSE(treeutil::Exists(tmp.Sub("busy")));
}

TEST(RemoveDirRetry, GivesUpOnADirectoryThatStaysFull) {
  TempDir tmp;
  ASSERT_TRUE(treeutil::Build(tmp.path(), {{"full/f", Kind::File, "x"}}));
  EXPECT_FALSE(RemoveDirRetry(tmp.WSub("full").c_str(), retryWaitEmpty | retryClearAttributes));
  EXPECT_TRUE(LastIs(plat::ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(treeutil::Exists(tmp.Sub("full/f")));
}

TEST(ProgramPath, NamesThisTestBinary) {
  EXPECT_EQ(ProgramPath().substr(ProgramPath().rfind(L'/') + 1), L"paths_test");
  EXPECT_EQ(ProgramDir() + L"/paths_test", ProgramPath());
}

}  // namespace
