// The platform calls of the write side on real files: creating a destination over whatever
// holds its name, renames that never replace, removing trees without following links, sizing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/file_meta.h"
#include "tests/support/tree_util.h"

namespace {

using treeutil::Kind;

std::wstring W(const std::string& s) { return utf::Decode(s); }

struct stat Lstat(const std::string& path) {
  struct stat sb{};
  lstat(path.c_str(), &sb);
  return sb;
}

// Whatever holds the name, the result is a new, empty regular file of mode 0600, and nothing
// outside the name is touched.
TEST(WriteMeta, CreateDestFileReplacesWhatHoldsTheName) {
  treeutil::TempDir dir;
  const std::string outside = dir.Sub("outside.txt");
  ASSERT_TRUE(treeutil::WriteFile(outside, "outside"));
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"a file", [](const std::string& p) { treeutil::WriteFile(p, "old content", 0444); }},
      {"a link to a file outside", [&](const std::string& p) { symlink(outside.c_str(), p.c_str()); }},
      {"a dangling link", [](const std::string& p) { symlink("/nonexistent/x", p.c_str()); }},
      {"a FIFO (would block an open)", [](const std::string& p) { mkfifo(p.c_str(), 0644); }},
  };
  // The hint that the name is probably free changes nothing of the outcome.
  for (bool likelyNew : {false, true}) {
    for (const Case& c : cases) {
      const std::string path = dir.Sub("target");
      unlink(path.c_str());
      c.make(path);
      plat::DestFile df;
      ASSERT_TRUE(plat::CreateDestFile(W(path).c_str(), false, 0, 0, &df, likelyNew))
          << c.what << " likelyNew=" << likelyNew;
      // Blocking again: a write that would have to wait is not refused.
      EXPECT_EQ(fcntl(df.handle, F_GETFL) & O_NONBLOCK, 0) << c.what;
      ASSERT_TRUE(plat::WriteAt(df.handle, reinterpret_cast<const uint8_t*>("new"), 3, 0));
      plat::CloseFileHandle(df.handle);
      struct stat sb = Lstat(path);
      EXPECT_TRUE(S_ISREG(sb.st_mode)) << c.what;
      EXPECT_EQ(sb.st_size, 3) << c.what;
      std::string data;
      treeutil::ReadFile(outside, &data);
      EXPECT_EQ(data, "outside") << c.what;
    }
    // The source itself under another name is refused and left whole; so is a directory.
    const std::string alias = dir.Sub("alias.txt");
    unlink(alias.c_str());
    ASSERT_EQ(link(outside.c_str(), alias.c_str()), 0);
    struct stat src = Lstat(outside);
    plat::DestFile df;
    EXPECT_FALSE(
        plat::CreateDestFile(W(alias).c_str(), true, src.st_dev, src.st_ino, &df, likelyNew));
    EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED));
    EXPECT_EQ(Lstat(outside).st_size, 7);
    mkdir(dir.Sub("d").c_str(), 0755);
    EXPECT_FALSE(plat::CreateDestFile(W(dir.Sub("d")).c_str(), false, 0, 0, &df, likelyNew));
  }
}

TEST(WriteMeta, RenameNeverReplaces) {
  treeutil::TempDir dir;
  ASSERT_TRUE(treeutil::Build(dir.path(), {{"a", Kind::File, "a"}, {"b", Kind::File, "b"}}));
  EXPECT_FALSE(plat::RenameNoReplace(W(dir.Sub("a")).c_str(), W(dir.Sub("b")).c_str()));
  EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_ALREADY_EXISTS));
  std::string data;
  treeutil::ReadFile(dir.Sub("b"), &data);
  EXPECT_EQ(data, "b");
  EXPECT_TRUE(plat::RenameNoReplace(W(dir.Sub("a")).c_str(), W(dir.Sub("c")).c_str()));
  EXPECT_FALSE(treeutil::Exists(dir.Sub("a")));
}

TEST(WriteMeta, RemoveTreeNeverFollowsLinksAndNamesWhatItCouldNotRemove) {
  treeutil::TempDir dir;
  const std::string keep = dir.Sub("keep");
  ASSERT_TRUE(treeutil::Build(keep, {{"k.txt", Kind::File, "k"}}));
  ASSERT_TRUE(treeutil::Build(dir.Sub("tree"), {{"a/b/c.txt", Kind::File, "1234"},
                                                {"a/link", Kind::Symlink, keep},
                                                {"fifo", Kind::Fifo}}));
  plat::RemovedCounts counts;
  ASSERT_TRUE(plat::RemoveTree(W(dir.Sub("tree")).c_str(), &counts));
  EXPECT_FALSE(treeutil::Exists(dir.Sub("tree")));
  EXPECT_TRUE(treeutil::Exists(keep + "/k.txt"));
  EXPECT_EQ(counts.files, 3);
  EXPECT_EQ(counts.dirs, 3);
  EXPECT_EQ(counts.bytes, 4);

  // A directory the user may not change stops the removal, and the entry is named.
  ASSERT_TRUE(treeutil::Build(dir.Sub("locked"), {{"sub/x.txt", Kind::File, "x"}}));
  ASSERT_EQ(chmod(dir.Sub("locked/sub").c_str(), 0555), 0);
  auto removeLocked = [&] {
    std::wstring failed;
    plat::RemovedCounts partial;
    if (plat::RemoveTree(W(dir.Sub("locked")).c_str(), &partial, &failed)) return 1;
    return failed == W(dir.Sub("locked/sub/x.txt")) ? 0 : 2;
  };
  if (geteuid() == 0) {
    // Root removes anything: the refusal needs a plain user owning the tree.
    chmod(dir.path().c_str(), 0755);
    for (const char* p : {"locked", "locked/sub", "locked/sub/x.txt"})
      ASSERT_EQ(chown(dir.Sub(p).c_str(), treeutil::kNobody, treeutil::kNobody), 0);
    EXPECT_EQ(treeutil::RunAs(treeutil::kNobody, treeutil::kNobody, removeLocked), 0);
  } else {
    EXPECT_EQ(removeLocked(), 0);
  }
  EXPECT_TRUE(treeutil::Exists(dir.Sub("locked/sub/x.txt")));
  chmod(dir.Sub("locked/sub").c_str(), 0755);
}

// Sizing without reserving keeps holes; reserving allocates (where the file system can).
TEST(WriteMeta, ExtendFileWithAndWithoutReserving) {
  treeutil::TempDir dir;
  for (bool allocate : {false, true}) {
    const std::string path = dir.Sub(allocate ? "reserved" : "holes");
    plat::DestFile df;
    ASSERT_TRUE(plat::CreateDestFile(W(path).c_str(), false, 0, 0, &df));
    ASSERT_TRUE(plat::ExtendFile(df.handle, 8 << 20, allocate));
    plat::CloseFileHandle(df.handle);
    struct stat sb = Lstat(path);
    EXPECT_EQ(sb.st_size, 8 << 20);
    if (allocate) EXPECT_GE(sb.st_blocks * 512, 8 << 20);
    else EXPECT_EQ(sb.st_blocks, 0);
  }
}

}  // namespace
