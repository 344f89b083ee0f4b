// Extended attributes on real files: list, get, set, remove in the handle and path forms,
// links themselves versus their targets, values larger than a first guess, and paths longer
// than one system call takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/xattr.h"
#include "foundation/utf.h"
#include "tests/support/tree_util.h"

namespace {

// A path nested deeper than one system call takes: 5000+ bytes of 100-byte names.
std::string DeepRel() {
  // 52 names of 100 bytes with their slash give 5200 bytes, more than the 4096 that Linux takes in
  // one path.
  std::string p;
  for (int i = 0; i < 52; i++) p += std::string(99, static_cast<char>('a' + i % 26)) + "/";
  return p;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(ReadXattr, PathAndHandleFormsAgree) {
  treeutil::TempDir tree("read_xattr");
  ASSERT_TRUE(treeutil::WriteFile(tree.Sub("a.txt"), "data"));
  std::wstring file = tree.WSub("a.txt");
  // The bool says whether a link is followed to its target; for a plain file both values reach the
  // same attributes. This first write also probes the file system for user attributes.
  if (!plat::SetXattr(file.c_str(), true, "user.probe", "x", 1)) {
    GTEST_SKIP() << "the scratch file system keeps no user attributes";
  }
  std::string big(3000, 'v');  // more than a first guess, less than an ext4 block
  ASSERT_TRUE(plat::SetXattr(file.c_str(), true, "user.big", big.data(), big.size()));
  std::vector<std::string> names;
  ASSERT_TRUE(plat::ListXattrs(file.c_str(), false, &names));
  EXPECT_TRUE(Has(names, "user.probe"));
  EXPECT_TRUE(Has(names, "user.big"));

  // Read access is enough for the changes below, because Linux checks them against the permissions
  // of the file and not against the mode of the open handle.
  plat::FileHandle h =
      plat::CreateFileW(file.c_str(), plat::GENERIC_READ, 0, plat::OPEN_EXISTING, 0);
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
  std::string value;
  ASSERT_TRUE(plat::GetXattr(h, "user.big", &value));
  EXPECT_EQ(value, big);
  // XATTR_SET_CREATE demands that the attribute is new, so an existing one fails and keeps its
  // value. The error must be read before another call can replace it.
  EXPECT_FALSE(plat::SetXattr(h, "user.probe", "y", 1, plat::XATTR_SET_CREATE));
  EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(plat::RemoveXattr(h, "user.probe"));
  EXPECT_FALSE(plat::GetXattr(h, "user.probe", &value));
  // A missing attribute is reported with the same code as a missing file.
  EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_FILE_NOT_FOUND));
  plat::CloseFileHandle(h);

  // An empty value is a value.
  ASSERT_TRUE(plat::SetXattr(file.c_str(), true, "user.empty", "", 0));
  // The string was used for the 3000-byte value before, so the call must empty it and still return
  // success.
  ASSERT_TRUE(plat::GetXattr(file.c_str(), true, "user.empty", &value));
  EXPECT_TRUE(value.empty());
  EXPECT_TRUE(plat::RemoveXattr(file.c_str(), true, "user.empty"));
}

TEST(ReadXattr, LinkItselfIsNotItsTarget) {
  treeutil::TempDir tree("read_xattr");
  ASSERT_TRUE(treeutil::Build(tree.path(), {{"t.txt", treeutil::Kind::File, "x"},
                                            {"l", treeutil::Kind::Symlink, "t.txt"}}));
  std::wstring file = tree.WSub("t.txt");
  std::wstring link = tree.WSub("l");
  // Set through the link with following on, so the attribute lands on t.txt. The read through the
  // file's own name below confirms it, and the link's own list must not show it.
  if (!plat::SetXattr(link.c_str(), true, "user.via", "1", 1)) {
    GTEST_SKIP() << "the scratch file system keeps no user attributes";
  }
  std::string value;
  EXPECT_TRUE(plat::GetXattr(file.c_str(), false, "user.via", &value));
  std::vector<std::string> names;
  ASSERT_TRUE(plat::ListXattrs(link.c_str(), false, &names));
  EXPECT_FALSE(Has(names, "user.via"));
}

TEST(ReadXattr, PathsLongerThanOneCallTakes) {
  treeutil::TempDir tree("read_xattr");
  std::string deep = tree.Sub(DeepRel() + "f");
  ASSERT_TRUE(treeutil::Build(tree.path(), {{DeepRel() + "f", treeutil::Kind::File, "z"}}));
  std::wstring file = utf::Decode(deep);
  // The calls below use both link modes on the deep path, and set, get, list and remove each have
  // to cope with its length.
  if (!plat::SetXattr(file.c_str(), false, "user.deep", "ok", 2)) {
    GTEST_SKIP() << "the scratch file system keeps no user attributes";
  }
  std::string value;
  ASSERT_TRUE(plat::GetXattr(file.c_str(), true, "user.deep", &value));
  EXPECT_EQ(value, "ok");
  std::vector<std::string> names;
  ASSERT_TRUE(plat::ListXattrs(file.c_str(), true, &names));
  EXPECT_TRUE(Has(names, "user.deep"));
  EXPECT_TRUE(plat::RemoveXattr(file.c_str(), true, "user.deep"));
}

}  // namespace
