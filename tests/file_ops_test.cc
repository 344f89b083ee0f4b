// File-system calls of the platform layer on real files: attributes, creation and removal,
// opening rules (links, special files, directories), listings, and paths longer than one
// system call accepts.
#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "tests/support/tree_util.h"

namespace {

using treeutil::Item;
using treeutil::Kind;
using treeutil::TempDir;

// Asks about the latest recorded error, so a check must directly follow the call it is about;
// another plat call in between could replace the condition.
bool LastIs(plat::Condition cond) { return plat::Is(plat::LastError(), cond); }

// Builds one object of each kind and compares the whole attribute word, not single bits. A
// read-only file must therefore report READONLY without NORMAL, and a link to a directory must
// carry both the reparse and the directory bit.
TEST(FileAttributes, EachKindOfObject) {
  TempDir tmp;
  ASSERT_TRUE(treeutil::Build(tmp.path(), {
                                              {"file", Kind::File, "x"},
                                              {"ro", Kind::File, "x", 0444},
                                              {"dir", Kind::Dir},
                                              {"fifo", Kind::Fifo},
                                              {"link-file", Kind::Symlink, "file"},
                                              {"link-dir", Kind::Symlink, "dir"},
                                              {"dangling", Kind::Symlink, "nowhere"},
                                          }));
  struct Case {
    const char* name;
    uint32_t attributes;
  } cases[] = {
      {"file", plat::FILE_ATTRIBUTE_NORMAL},
      {"ro", plat::FILE_ATTRIBUTE_READONLY},
      {"dir", plat::FILE_ATTRIBUTE_DIRECTORY},
      {"fifo", plat::FILE_ATTRIBUTE_NORMAL},
      {"link-file", plat::FILE_ATTRIBUTE_REPARSE_POINT},
      {"link-dir", plat::FILE_ATTRIBUTE_REPARSE_POINT | plat::FILE_ATTRIBUTE_DIRECTORY},
      // A dangling link exists: it can be listed, copied and deleted.
      {"dangling", plat::FILE_ATTRIBUTE_REPARSE_POINT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plat::GetFileAttributesW(tmp.WSub(c.name).c_str()), c.attributes) << c.name;
  }
  // The two failures differ in where the path breaks. For "missing" the directory is there and
  // only the last name is absent, which gives file-not-found. For "file/below" a regular file
  // stands where a directory is needed, which gives path-not-found.
  EXPECT_EQ(plat::GetFileAttributesW(tmp.WSub("missing").c_str()), plat::INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(LastIs(plat::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(plat::GetFileAttributesW(tmp.WSub("file/below").c_str()),
            plat::INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(LastIs(plat::ERROR_PATH_NOT_FOUND));
}

// Works through one directory, "d", in a fixed order: it is created, then each refused call is
// tried on it while it still exists, and only then is it removed.
TEST(FileOps, CreateAndRemoveReportWin32Conditions) {
  TempDir tmp;
  ASSERT_TRUE(treeutil::Build(
      tmp.path(),
      {{"full/f", Kind::File, "x"}, {"target", Kind::Dir}, {"link", Kind::Symlink, "target"}}));
  std::wstring dir = tmp.WSub("d");
  ASSERT_TRUE(plat::CreateDirectoryW(dir.c_str(), 0750));
  struct stat st;
  // lstat does not follow links, so S_ISDIR here means that a real directory was made under that
  // name.
  ASSERT_EQ(lstat(tmp.Sub("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask may take bits away, so exactly 0750 cannot be demanded. A result of 0700 passes,
  // while 0755 would leave 0005 after the mask and fail.
  EXPECT_EQ(st.st_mode & 07777 & ~0750u, 0u);  // no bit beyond the ones asked for

  EXPECT_FALSE(plat::CreateDirectoryW(dir.c_str()));
  EXPECT_TRUE(LastIs(plat::ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(plat::DeleteFileW(dir.c_str()));
  EXPECT_TRUE(LastIs(plat::ERROR_ACCESS_DENIED));
  // "full" still holds the file "f", so the removal must fail and leave the content alone;
  // removing a directory is not recursive.
  EXPECT_FALSE(plat::RemoveDirectoryW(tmp.WSub("full").c_str()));
  EXPECT_TRUE(LastIs(plat::ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(plat::RemoveDirectoryW(dir.c_str()));
  EXPECT_FALSE(treeutil::Exists(tmp.Sub("d")));

  // A link to a directory goes as a link; what it leads to stays.
  EXPECT_TRUE(plat::RemoveDirectoryW(tmp.WSub("link").c_str()));
  EXPECT_FALSE(treeutil::Exists(tmp.Sub("link")));
  EXPECT_TRUE(treeutil::Exists(tmp.Sub("target")));
}

// Needs a user who may give files away, since the chown calls are asserted. "mine" and "dir" go to
// kNobody, while "theirs" stays with the user running the test, and then the calls are made as
// kNobody.
TEST(FileOps, ClearReadOnlyAddsOwnerWriteOnlyForTheOwner) {
  TempDir tmp;
  ASSERT_TRUE(treeutil::Build(tmp.path(), {{"mine", Kind::File, "x", 0444},
                                           {"theirs", Kind::File, "x", 0444},
                                           {"dir", Kind::Dir, "", 0500},
                                           {"link", Kind::Symlink, "mine"}}));
  ASSERT_EQ(chown(tmp.Sub("mine").c_str(), treeutil::kNobody, treeutil::kNobody), 0);
  ASSERT_EQ(chown(tmp.Sub("dir").c_str(), treeutil::kNobody, treeutil::kNobody), 0);
  // The other user must be able to search the temporary directory, or every call below would fail
  // on the path rather than on the ownership of the object.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  // Each step returns its own number, so a wrong rc tells which call misbehaved; 0 means that all
  // of them answered as expected. Step 3 reads the error left by step 2 and has to stay right
  // behind it.
  int rc = treeutil::RunAs(treeutil::kNobody, treeutil::kNobody, [&] {
    if (!plat::ClearReadOnly(tmp.WSub("mine").c_str())) return 1;
    if (plat::ClearReadOnly(tmp.WSub("theirs").c_str())) return 2;
    if (!plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED)) return 3;
    if (!plat::ClearReadOnly(tmp.WSub("dir").c_str())) return 4;
    // Links have no permissions of their own and are never followed for a change.
    if (plat::ClearReadOnly(tmp.WSub("link").c_str())) return 5;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::vector<treeutil::Entry> entries;
  ASSERT_TRUE(treeutil::Read(tmp.path(), &entries));
  // Only the owner's write bit (0200) is added and the other bits stay: 0444 becomes 0644 and 0500
  // becomes 0700. "theirs" keeps 0444 because a mode can be changed only by the owner or a
  // privileged user.
  for (const auto& e : entries) {
    if (e.path == "mine") {
      EXPECT_EQ(e.mode, 0644u);
    } else if (e.path == "theirs") {
      EXPECT_EQ(e.mode, 0444u);
    } else if (e.path == "dir") {
      EXPECT_EQ(e.mode, 0700u);
    }
  }
}

// CREATE_ALWAYS on a name that is a link has to replace the link with a new regular file.
// Following it would empty "outside" and write the new bytes there.
TEST(CreateFile, CreatingNeverWritesThroughALink) {
  TempDir tmp;
  ASSERT_TRUE(treeutil::Build(
      tmp.path(), {{"outside", Kind::File, "precious"}, {"link", Kind::Symlink, "outside"}}));
  plat::FileHandle h =
      plat::CreateFileW(tmp.WSub("link").c_str(), plat::GENERIC_WRITE, 0, plat::CREATE_ALWAYS, 0);
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
  // A FileHandle holds a file descriptor, so after a cast it can be given to plain system calls
  // such as write, fcntl and fstat.
  ASSERT_EQ(write(static_cast<int>(h), "new", 3), 3);
  EXPECT_TRUE(plat::CloseFileHandle(h));
  std::string data;
  ASSERT_TRUE(treeutil::ReadFile(tmp.Sub("outside"), &data));
  EXPECT_EQ(data, "precious");
  std::vector<treeutil::Entry> entries;
  ASSERT_TRUE(treeutil::Read(tmp.path(), &entries));
  // Two objects were built but three entries are expected, with "link" at index 1, so these
  // indexes are not positions in the Build list.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].path, "link");
  EXPECT_EQ(entries[1].kind, Kind::File);
  EXPECT_EQ(entries[1].data, "new");
  // The new file is open to its owner only. The mode is compared exactly, so extra group or other
  // bits would fail the test.
  EXPECT_EQ(entries[1].mode, 0600u);
}

// Runs through combinations of access, disposition and flags. The same "dir" is refused without
// FILE_FLAG_BACKUP_SEMANTICS and opened with it, and "new" does not exist beforehand, so
// OPEN_ALWAYS has to create it.
TEST(CreateFile, DispositionsAndObjectKinds) {
  TempDir tmp;
  ASSERT_TRUE(treeutil::Build(tmp.path(), {{"file", Kind::File, "abc"},
                                           {"fifo", Kind::Fifo},
                                           {"dir", Kind::Dir},
                                           {"link", Kind::Symlink, "file"}}));
  struct Case {
    const char* name;
    uint32_t access, disposition, flags;
    bool ok;
    // Looked at only when the open fails; in rows with ok set, ERROR_SUCCESS just fills the field.
    plat::Condition error;
  } cases[] = {
      {"file", plat::GENERIC_READ, plat::OPEN_EXISTING, 0, true, plat::ERROR_SUCCESS},
      {"file", plat::GENERIC_WRITE, plat::CREATE_NEW, 0, false, plat::ERROR_FILE_EXISTS},
      {"missing", plat::GENERIC_READ, plat::OPEN_EXISTING, 0, false, plat::ERROR_FILE_NOT_FOUND},
      // A FIFO would block the open until a writer came; it is refused at once instead.
      {"fifo", plat::GENERIC_READ, plat::OPEN_EXISTING, 0, false, plat::ERROR_NOT_SUPPORTED},
      {"dir", plat::GENERIC_READ, plat::OPEN_EXISTING, 0, false, plat::ERROR_ACCESS_DENIED},
      {"dir", plat::GENERIC_READ, plat::OPEN_EXISTING, plat::FILE_FLAG_BACKUP_SEMANTICS, true,
       plat::ERROR_SUCCESS},
      {"link", 0, plat::OPEN_EXISTING, plat::FILE_FLAG_OPEN_REPARSE_POINT, true,
       plat::ERROR_SUCCESS},
      {"new", plat::GENERIC_WRITE, plat::OPEN_ALWAYS, plat::FILE_FLAG_NO_BUFFERING, true,
       plat::ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    plat::FileHandle h =
        plat::CreateFileW(tmp.WSub(c.name).c_str(), c.access, 0, c.disposition, c.flags);
    // This compares success with the expectation in both directions, so an open that should have
    // been refused is reported too. Such a handle still goes through the checks below and is
    // closed.
    EXPECT_EQ(h != plat::INVALID_HANDLE_VALUE, c.ok) << c.name << " " << c.disposition;
    if (h == plat::INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(LastIs(c.error)) << c.name << ": " << plat::ErrorText(plat::LastError());
      continue;
    }
    // No handle leaks into programs that the process starts.
    EXPECT_TRUE(fcntl(static_cast<int>(h), F_GETFD) & FD_CLOEXEC) << c.name;
    // If opening uses O_NONBLOCK to keep from waiting on a FIFO, the flag must be gone from the
    // handle the caller gets, whose reads and writes are expected to be ordinary blocking ones.
    EXPECT_FALSE(fcntl(static_cast<int>(h), F_GETFL) & O_NONBLOCK) << c.name;
    EXPECT_TRUE(plat::CloseFileHandle(h));
  }
  // The link was opened itself, not its target.
  struct stat st;
  // Access 0 asks for neither reading nor writing. On Linux a descriptor can stand for a link
  // itself only when opened with O_PATH, which permits fstat but no reads or writes, so the object
  // is identified through fstat.
  plat::FileHandle h = plat::CreateFileW(tmp.WSub("link").c_str(), 0, 0, plat::OPEN_EXISTING,
                                         plat::FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
  ASSERT_EQ(fstat(static_cast<int>(h), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  plat::CloseFileHandle(h);
}

// Names travel from bytes to wide characters and back. Bytes that are not valid UTF-8 must survive
// this, or a file with such a name could be listed but not opened or deleted.
TEST(ListDirectory, NamesRoundTripByteForByte) {
  TempDir tmp;
  const std::string odd = "caf\xc3\xa9-\xff\xfe-raw";  // UTF-8, then bytes that are not
  // The backslash and the colon are ordinary name characters here. Treating either as a separator
  // would make the third name unreachable.
  ASSERT_TRUE(treeutil::Build(
      tmp.path(),
      {{odd, Kind::File, "1"}, {"sub", Kind::Dir}, {"back\\slash:colon", Kind::File, "2"}}));
  std::vector<plat::DirEntry> entries;
  ASSERT_TRUE(plat::ListDirectory(tmp.wpath().c_str(), &entries));
  // Exactly the three objects built: the "." and ".." entries that a directory read yields must
  // not be passed on.
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(utf::Encode(e.name));
    uint32_t want =
        names.back() == "sub" ? plat::FILE_ATTRIBUTE_DIRECTORY : plat::FILE_ATTRIBUTE_NORMAL;
    EXPECT_EQ(e.attributes, want) << names.back();
    // The wide name reaches the same object again.
    EXPECT_NE(plat::GetFileAttributesW((tmp.wpath() + L"/" + e.name).c_str()),
              plat::INVALID_FILE_ATTRIBUTES);
  }
  // The order of a directory read is up to the file system, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"back\\slash:colon", odd, "sub"}));

  EXPECT_FALSE(plat::ListDirectory(tmp.WSub("missing").c_str(), &entries));
  EXPECT_TRUE(LastIs(plat::ERROR_FILE_NOT_FOUND));
}

// A tree whose deepest path is far longer than one system call takes: built, listed and
// removed through the path helpers, checked against the independent tree reader.
class DeepTree : public ::testing::Test {
 protected:
  // A level name has 158 characters for one-digit numbers and 159 for two-digit ones, below the
  // usual limit of 255 for one component. The 90 levels with their separators add up to 14,390
  // characters, more than three times the 4,096 of one Linux path.
  static constexpr int kLevels = 90;
  static std::string Level(int i) {
    return "level-" + std::to_string(i) + "-" + std::string(150, 'x');
  }

  // Carries two forms of each path: the full wide path for the calls, and the encoded path
  // relative to the root for comparison. It returns void because ASSERT_TRUE needs that; a failed
  // assertion leaves only the current level of the recursion. The tree has no links, so the
  // directory bit alone decides where to descend.
  void ListRecursive(const std::wstring& dir, const std::string& rel,
                     std::vector<std::string>* out) {
    std::vector<plat::DirEntry> entries;
    ASSERT_TRUE(plat::ListDirectory(dir.c_str(), &entries))
        << plat::ErrorText(plat::LastError()) << " at depth " << dir.size();
    for (const auto& e : entries) {
      std::string path = rel.empty() ? utf::Encode(e.name) : rel + "/" + utf::Encode(e.name);
      out->push_back(path);
      if (e.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) {
        ListRecursive(dir + L"/" + e.name, path, out);
      }
    }
  }

  // Empties a directory before removing it, because only an empty directory can be removed. The
  // listing is complete before the first deletion, so deleting does not disturb a directory read
  // in progress. The first failure ends the whole walk, and the test then prints the last error.
  bool RemoveRecursive(const std::wstring& dir) {
    std::vector<plat::DirEntry> entries;
    if (!plat::ListDirectory(dir.c_str(), &entries)) return false;
    for (const auto& e : entries) {
      std::wstring path = dir + L"/" + e.name;
      bool ok = (e.attributes & plat::FILE_ATTRIBUTE_DIRECTORY)
                    ? RemoveRecursive(path)
                    : DeleteFileRetry(path.c_str(), retryClearAttributes);
      if (!ok) return false;
    }
    return RemoveDirRetry(dir.c_str(), retryWaitEmpty);
  }

  TempDir tmp_;
};

TEST_F(DeepTree, CreateListAndRemoveBeyondThePathLimit) {
  std::wstring root = tmp_.WSub("deep");
  std::wstring path = root;
  std::vector<std::string> want;
  std::string rel;
  // Every level at once, then one file per level.
  for (int i = 0; i < kLevels; i++) path += L"/" + utf::Decode(Level(i));
  // The root "deep" was not made beforehand, so this one call has to create it along with all 90
  // levels below it.
  ASSERT_TRUE(CreateDirTree(path.c_str())) << plat::ErrorText(plat::LastError());
  std::wstring dir = root;
  for (int i = 0; i < kLevels; i++) {
    // The wide path and the encoded relative path grow in step, so the list of wanted names
    // describes the same objects that the calls create.
    dir += L"/" + utf::Decode(Level(i));
    rel += (rel.empty() ? "" : "/") + Level(i);
    want.push_back(rel);
    std::wstring file = dir + L"/file-" + std::to_wstring(i);
    // CREATE_NEW fails if the name exists, so each success also shows that the long path led to a
    // fresh place and not to a directory already filled.
    plat::FileHandle h = CreateFileRetry(file.c_str(), plat::GENERIC_WRITE, 0, plat::CREATE_NEW, 0,
                                         retryClearAttributes);
    ASSERT_NE(h, plat::INVALID_HANDLE_VALUE) << plat::ErrorText(plat::LastError());
    std::string body = "content " + std::to_string(i);
    ASSERT_EQ(write(static_cast<int>(h), body.data(), body.size()),
              static_cast<ssize_t>(body.size()));
    plat::CloseFileHandle(h);
    want.push_back(rel + "/file-" + std::to_string(i));
  }
  // Guards the test itself: with shorter names or fewer levels the path could fit into one system
  // call, and the checks would no longer reach the long-path handling.
  ASSERT_GT(utf::Encode(path).size(), 3 * 4096u);
  EXPECT_EQ(plat::GetFileAttributesW(path.c_str()), plat::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(plat::GetFileAttributesW((path + L"/file-" + std::to_wstring(kLevels - 1)).c_str()),
            plat::FILE_ATTRIBUTE_NORMAL);
  // ".." inside a long path resolves as it would in a short one.
  std::wstring up =
      path + L"/../" + utf::Decode(Level(kLevels - 1)) + L"/file-" + std::to_wstring(kLevels - 1);
  EXPECT_EQ(plat::GetFileAttributesW(up.c_str()), plat::FILE_ATTRIBUTE_NORMAL);

  // The independent reader sees exactly what was made, with the right contents.
  std::vector<treeutil::Entry> entries;
  std::string err;
  ASSERT_TRUE(treeutil::Read(tmp_.Sub("deep"), &entries, &err)) << err;
  std::vector<std::string> sortedWant = want;
  std::sort(sortedWant.begin(), sortedWant.end());
  EXPECT_EQ(treeutil::Paths(entries), sortedWant);
  for (const auto& e : entries) {
    // Directory names do not contain "/file-", so only files get the content check. The six
    // characters of "/file-" are skipped: a path ending in "/file-17" leaves "17" and must hold
    // "content 17".
    size_t f = e.path.rfind("/file-");
    if (f != std::string::npos) {
      EXPECT_EQ(e.data, "content " + e.path.substr(f + 6));
    }
  }

  std::vector<std::string> listed;
  ListRecursive(root, "", &listed);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, sortedWant);

  ASSERT_TRUE(RemoveRecursive(root)) << plat::ErrorText(plat::LastError());
  EXPECT_FALSE(treeutil::Exists(tmp_.Sub("deep")));
}

// A long path can be walked in pieces cut at its separators, but a single name of 5,000 characters
// cannot be cut. Both the query and the creation must report it as too long rather than as
// missing.
TEST(LongPaths, ComponentLongerThanAnyCallIsRefused) {
  TempDir tmp;
  std::wstring path = tmp.wpath() + L"/" + std::wstring(5000, L'n');
  EXPECT_EQ(plat::GetFileAttributesW(path.c_str()), plat::INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(LastIs(plat::ERROR_FILENAME_EXCED_RANGE));
  EXPECT_FALSE(plat::CreateDirectoryW(path.c_str()));
  EXPECT_TRUE(LastIs(plat::ERROR_FILENAME_EXCED_RANGE));
}

TEST(LongPaths, MissingPieceReportsNotFound) {
  TempDir tmp;
  std::wstring path = tmp.wpath();
  // Thirty components of 200 characters and their separators make 6,030 characters, beyond the
  // 4,096 of one call, while each name alone is of legal length. The very first one is already
  // missing, and the result is still file-not-found, as for a short path.
  for (int i = 0; i < 30; i++) path += L"/" + std::wstring(200, L'a' + (i % 26));
  EXPECT_EQ(plat::GetFileAttributesW(path.c_str()), plat::INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(LastIs(plat::ERROR_FILE_NOT_FOUND));
}

}  // namespace
