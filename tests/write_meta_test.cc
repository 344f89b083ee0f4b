// The platform calls of the write side on real files: a destination file written out of sight
// and put in place of whatever holds its name, leftovers of interrupted runs, renames that never
// replace, removing trees without following links, sizing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <functional>
#include <string>
#include <vector>

#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/file_meta.h"
#include "tests/support/tree_util.h"

namespace {

using treeutil::Kind;

std::wstring W(const std::string& s) { return utf::Decode(s); }

struct stat Lstat(const std::string& path) {
  struct stat sb {};
  lstat(path.c_str(), &sb);
  return sb;
}

int OpenDir(const std::string& path) { return open(path.c_str(), O_RDONLY | O_DIRECTORY); }

// The names in a directory, "." and ".." left out.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<treeutil::Entry> entries;
  treeutil::Read(dir, &entries, nullptr, {false, false});
  std::vector<std::string> names;
  for (const auto& e : entries)
    if (!e.path.empty() && e.path.find('/') == std::string::npos) names.push_back(e.path);
  return names;
}

// Whatever holds the name, it is untouched while the new file is written, and afterwards the
// name is the new file; nothing outside the name is touched and no other name is left.
TEST(WriteMeta, DestFileReplacesWhatHoldsTheNameWhenCommitted) {
  treeutil::TempDir top;
  const std::string outside = top.Sub("outside.txt");
  ASSERT_TRUE(treeutil::WriteFile(outside, "outside"));
  const std::string dir = top.Sub("d");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"a file", [](const std::string& p) { treeutil::WriteFile(p, "old content", 0444); }},
      {"a hard link of a file outside",
       [&](const std::string& p) { link(outside.c_str(), p.c_str()); }},
      {"a link to a file outside",
       [&](const std::string& p) { symlink(outside.c_str(), p.c_str()); }},
      {"a dangling link", [](const std::string& p) { symlink("/nonexistent/x", p.c_str()); }},
      {"a FIFO (would block an open)", [](const std::string& p) { mkfifo(p.c_str(), 0644); }},
  };
  const int dirFd = OpenDir(dir);
  ASSERT_GE(dirFd, 0);
  for (const Case& c : cases) {
    const std::string path = dir + "/target";
    unlink(path.c_str());
    c.make(path);
    struct stat before = Lstat(path);
    plat::DestFile df;
    ASSERT_TRUE(plat::CreateDestFile(dirFd, L"file", false, &df)) << c.what;
    ASSERT_TRUE(plat::WriteAt(df.handle, reinterpret_cast<const uint8_t*>("new"), 3, 0));
    struct stat during = Lstat(path);
    EXPECT_EQ(during.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(during.st_size, before.st_size) << c.what;
    ASSERT_TRUE(plat::CommitDestFile(dirFd, L"target", 0, 0, &df)) << c.what;
    plat::CloseFileHandle(df.handle);
    struct stat sb = Lstat(path);
    EXPECT_TRUE(S_ISREG(sb.st_mode)) << c.what;
    EXPECT_EQ(sb.st_size, 3) << c.what;
    EXPECT_EQ(sb.st_mode & 07777, 0600u) << c.what;
    std::string data;
    treeutil::ReadFile(outside, &data);
    EXPECT_EQ(data, "outside") << c.what;
    EXPECT_EQ(Names(dir), std::vector<std::string>{"target"}) << c.what;
  }
  close(dirFd);
}

// The source itself under the name, and a directory, are refused and left whole; a discarded
// file leaves nothing.
TEST(WriteMeta, DestFileNeverReplacesTheSourceOrADirectory) {
  treeutil::TempDir dir;
  const std::string source = dir.Sub("source.txt");
  ASSERT_TRUE(treeutil::WriteFile(source, "source"));
  ASSERT_EQ(link(source.c_str(), dir.Sub("alias.txt").c_str()), 0);
  ASSERT_EQ(mkdir(dir.Sub("sub").c_str(), 0755), 0);
  struct stat src = Lstat(source);
  const int dirFd = OpenDir(dir.path());
  for (const wchar_t* name : {L"alias.txt", L"sub"}) {
    plat::DestFile df;
    ASSERT_TRUE(plat::CreateDestFile(dirFd, L"file", false, &df));
    ASSERT_TRUE(plat::WriteAt(df.handle, reinterpret_cast<const uint8_t*>("new"), 3, 0));
    EXPECT_FALSE(plat::CommitDestFile(dirFd, name, src.st_dev, src.st_ino, &df));
    EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED));
    plat::DiscardDestFile(dirFd, &df);
  }
  close(dirFd);
  EXPECT_EQ(Lstat(dir.Sub("alias.txt")).st_ino, src.st_ino);
  EXPECT_EQ(Lstat(source).st_size, 6);
  EXPECT_TRUE(S_ISDIR(Lstat(dir.Sub("sub")).st_mode));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"alias.txt", "source.txt", "sub"}));
}

// Leftovers of interrupted runs go; a temporary file a live writer holds stays, and so does
// every name of another form, and a name of the form on a file it was not made for: a user's
// own, or a copy of a leftover.
TEST(WriteMeta, RemoveDestLeftoversTakesOnlyAbandonedTemporaryFiles) {
  treeutil::TempDir dir;
  // A temporary file bears the name its device and inode number give it.
  auto makeLeftover = [&](const std::string& content) {
    const std::string first = dir.Sub("being-made");
    EXPECT_TRUE(treeutil::WriteFile(first, content));
    const struct stat st = Lstat(first);
    const std::string name = utf::Encode(plat::DestTempNameOf(st.st_dev, st.st_ino));
    EXPECT_EQ(rename(first.c_str(), dir.Sub(name).c_str()), 0);
    return name;
  };
  const std::string left = makeLeftover("partial");
  const std::string held = makeLeftover("being written");
  const std::string copied = makeLeftover("copied away");
  ASSERT_TRUE(treeutil::WriteFile(dir.Sub("copy"), "copied away"));
  ASSERT_EQ(rename(dir.Sub("copy").c_str(), dir.Sub(copied).c_str()), 0);  // another inode now
  const std::vector<std::string> users = {".twk-part~0123456789abcdef", ".twk-part~0123",
                                          ".twk-part~0123456789abcdef0",
                                          "x.twk-part~0123456789abcdef", "user.txt"};
  for (const std::string& n : users) ASSERT_TRUE(treeutil::WriteFile(dir.Sub(n), "user"));
  ASSERT_EQ(mkdir(dir.Sub(".twk-part~aaaaaaaaaaaaaaaa").c_str(), 0755), 0);  // not a file
  int writer = open(dir.Sub(held).c_str(), O_RDONLY);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);

  const int dirFd = OpenDir(dir.path());
  EXPECT_TRUE(plat::IsDestLeftover(dirFd, W(left).c_str()));
  for (const std::string& n : users) EXPECT_FALSE(plat::IsDestLeftover(dirFd, W(n).c_str())) << n;
  EXPECT_FALSE(plat::IsDestLeftover(dirFd, W(copied).c_str()));
  int64_t removed = 0;
  EXPECT_TRUE(plat::RemoveDestLeftovers(dirFd, &removed));
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(treeutil::Exists(dir.Sub(left)));
  EXPECT_TRUE(treeutil::Exists(dir.Sub(held)));
  EXPECT_TRUE(treeutil::Exists(dir.Sub(copied)));
  EXPECT_TRUE(treeutil::Exists(dir.Sub(".twk-part~aaaaaaaaaaaaaaaa")));
  for (const std::string& n : users) EXPECT_TRUE(treeutil::Exists(dir.Sub(n))) << n;
  close(writer);
  close(dirFd);
}

// Calls on an entry of an open directory act on the entry itself: a link at the name, or on
// the way of a hard link's source path, is never followed.
TEST(WriteMeta, EntryCallsNeverFollowALink) {
  treeutil::TempDir top;
  ASSERT_TRUE(treeutil::Build(top.Sub("outside"), {{"f", Kind::File, "outside"}}));
  ASSERT_TRUE(treeutil::Build(
      top.Sub("d"), {{"real/f", Kind::File, "inside"}, {"link", Kind::Symlink, "../outside"}}));
  const struct stat outside = Lstat(top.Sub("outside"));
  const int dirFd = OpenDir(top.Sub("d"));
  EXPECT_FALSE(plat::CreateHardLinkAt(dirFd, L"via-link", dirFd, L"link/f"));
  EXPECT_TRUE(plat::CreateHardLinkAt(dirFd, L"via-real", dirFd, L"real/f"));
  EXPECT_FALSE(plat::SetEntryMode(dirFd, L"link", 0700));
  EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED));
  plat::TimeSpec t{1000000000, 0, false};
  EXPECT_TRUE(plat::SetEntryTimes(dirFd, L"link", t, t));
  plat::FileInfo info;
  ASSERT_TRUE(plat::GetEntryInfo(dirFd, L"link", &info));
  EXPECT_EQ(info.attributes, plat::FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(plat::OpenDirAt(dirFd, L"link"), plat::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(plat::RemoveDirectoryAt(dirFd, L"link"));  // the link goes, its target stays
  close(dirFd);

  const struct stat after = Lstat(top.Sub("outside"));
  EXPECT_EQ(after.st_mode, outside.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, outside.st_mtim.tv_sec);
  EXPECT_FALSE(treeutil::Exists(top.Sub("d/via-link")));
  EXPECT_EQ(Lstat(top.Sub("d/via-real")).st_ino, Lstat(top.Sub("d/real/f")).st_ino);
  EXPECT_FALSE(treeutil::Exists(top.Sub("d/link")));
  EXPECT_TRUE(treeutil::Exists(top.Sub("outside/f")));
}

// What OpenDirBelow answers for each kind of path below top, as text ("" when all is as it
// should be): a directory of directories opens, a link at any name or a file on the way does
// not, nor does a "..".
std::string OpenDirBelowFindings(const std::string& top) {
  if (!treeutil::Build(top, {{"a/b/c", Kind::Dir},
                             {"a/b/file", Kind::File, "f"},
                             {"a/link", Kind::Symlink, top + "/a/b"}})) {
    return "the tree was not built";
  }
  const int base = OpenDir(top);
  std::string findings;
  const auto opens = [&](const wchar_t* rel, const std::string& expected) {
    const plat::FileHandle dir = plat::OpenDirBelow(base, rel);
    struct stat got = {};
    struct stat want = {};
    if (dir == plat::INVALID_HANDLE_VALUE || fstat(static_cast<int>(dir), &got) != 0 ||
        lstat(expected.c_str(), &want) != 0 || got.st_ino != want.st_ino) {
      findings += utf::Encode(rel) + " did not open " + expected + "\n";
    }
    if (dir != plat::INVALID_HANDLE_VALUE) plat::CloseFileHandle(dir);
  };
  const auto refuses = [&](const wchar_t* rel, plat::Condition cond) {
    const plat::FileHandle dir = plat::OpenDirBelow(base, rel);
    if (dir != plat::INVALID_HANDLE_VALUE) {
      findings += utf::Encode(rel) + " opened\n";
      plat::CloseFileHandle(dir);
    } else if (!plat::Is(plat::LastError(), cond)) {
      findings += utf::Encode(rel) + " failed with another error\n";
    }
  };
  opens(L"a/b/c", top + "/a/b/c");
  opens(L"a/b/", top + "/a/b");
  opens(L"", top);
  refuses(L"a/link", plat::ERROR_PATH_NOT_FOUND);
  refuses(L"a/link/c", plat::ERROR_PATH_NOT_FOUND);
  refuses(L"a/b/file", plat::ERROR_PATH_NOT_FOUND);
  refuses(L"a/b/../b", plat::ERROR_INVALID_NAME);
  refuses(L"a/missing", plat::ERROR_FILE_NOT_FOUND);
  close(base);
  return findings;
}

TEST(WriteMeta, OpenDirBelowNeverFollowsALink) {
  treeutil::TempDir top;
  EXPECT_EQ(OpenDirBelowFindings(top.Sub("t")), "");
}

// Where the kernel lacks the call that resolves a whole path below a directory (here a filter
// answers it as missing, in a child process), the walk name by name answers the same.
TEST(WriteMeta, OpenDirBelowAnswersTheSameWithoutTheKernelsCall) {
  treeutil::TempDir top;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    std::string findings;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      findings = "the filter was not installed";
    } else if (syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS) {
      findings = "the filter did not take the call away";
    } else {
      findings = OpenDirBelowFindings(top.Sub("t"));
    }
    const ssize_t n = write(pipeFds[1], findings.data(), findings.size());
    _exit(n == static_cast<ssize_t>(findings.size()) ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string findings;
  char buf[512];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) findings.append(buf, n);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(findings, "");
}

TEST(WriteMeta, RenameNeverReplaces) {
  treeutil::TempDir dir;
  ASSERT_TRUE(treeutil::Build(dir.path(), {{"a", Kind::File, "a"}, {"b", Kind::File, "b"}}));
  plat::FileHandle at = plat::OpenDirectory(W(dir.path()).c_str());
  ASSERT_NE(at, plat::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(plat::RenameNoReplaceAt(at, L"a", L"b"));
  EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_ALREADY_EXISTS));
  std::string data;
  treeutil::ReadFile(dir.Sub("b"), &data);
  EXPECT_EQ(data, "b");
  EXPECT_TRUE(plat::RenameNoReplaceAt(at, L"a", L"c"));
  EXPECT_FALSE(treeutil::Exists(dir.Sub("a")));
  plat::CloseFileHandle(at);
}

TEST(WriteMeta, RemoveTreeNeverFollowsLinksAndNamesWhatItCouldNotRemove) {
  treeutil::TempDir dir;
  const std::string keep = dir.Sub("keep");
  ASSERT_TRUE(treeutil::Build(keep, {{"k.txt", Kind::File, "k"}}));
  ASSERT_TRUE(treeutil::Build(
      dir.Sub("tree"),
      {{"a/b/c.txt", Kind::File, "1234"}, {"a/link", Kind::Symlink, keep}, {"fifo", Kind::Fifo}}));
  // Removes the entry `name` of the test directory.
  auto removeTree = [&](const wchar_t* name, plat::RemovedCounts* counts, std::wstring* failed) {
    plat::FileHandle at = plat::OpenDirectory(W(dir.path()).c_str());
    const std::wstring shown = W(dir.path()) + L"/" + name;
    bool ok = at != plat::INVALID_HANDLE_VALUE &&
              plat::RemoveTreeAt(at, name, shown.c_str(), counts, failed);
    plat::CloseFileHandle(at);
    return ok;
  };
  plat::RemovedCounts counts;
  ASSERT_TRUE(removeTree(L"tree", &counts, nullptr));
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
    if (removeTree(L"locked", &partial, &failed)) return 1;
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
    plat::DestFile df;
    const int dirFd = OpenDir(dir.path());
    ASSERT_TRUE(plat::CreateDestFile(dirFd, L"file", false, &df));
    ASSERT_TRUE(plat::ExtendFile(df.handle, 8 << 20, allocate));
    struct stat sb {};
    fstat(static_cast<int>(df.handle), &sb);
    plat::DiscardDestFile(dirFd, &df);
    close(dirFd);
    EXPECT_EQ(sb.st_size, 8 << 20);
    if (allocate) EXPECT_GE(sb.st_blocks * 512, 8 << 20);
    else EXPECT_EQ(sb.st_blocks, 0);
  }
}

}  // namespace
