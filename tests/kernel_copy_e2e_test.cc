// Copies whose source and destination share a file system are made inside the kernel: where
// the file system can share blocks, the copy takes none of its own. Wherever a copy is made
// (on the source's file system or on another one, where the bytes go through the program) it
// is whole, with the source's times to the nanosecond and its permission bits. Small files
// of one directory are written side by side, and the job still reads as if they were written
// one after another: the same listing in the same order, hard links to them, directories
// finished after their contents, and a failing file reported without a partial copy.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/coord_mounts.h"
#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using progrun::Outcome;
using treeutil::Kind;

constexpr size_t kMiB = 1 << 20;

// Whether every extent of the file shares its blocks with another file (false without any).
bool AllBlocksShared(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr uint32_t kMaxExtents = 256;
  std::vector<uint8_t> buf(sizeof(fiemap) + kMaxExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buf.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kMaxExtents;
  bool shared = ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents > 0;
  for (uint32_t i = 0; shared && i < map->fm_mapped_extents; i++) {
    shared = (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
  }
  close(fd);
  return shared;
}

// Source files of sizes around the page, the direct-I/O threshold and several pieces, with
// modes and modification times (nanoseconds included) that a careless copy would lose.
struct SourceFile {
  const char* name;
  size_t size;
  uint32_t mode;
  int64_t mtimeNs;
};
const SourceFile kSources[] = {
    {"empty", 0, 0644, 1'600'000'000'123'456'789},
    {"one.txt", 1, 0600, 1'600'000'001'000'000'001},
    {"page.bin", 4095, 0755, 1'600'000'002'999'999'999},
    {"pieces.bin", 65537, 0444, 1'600'000'003'000'000'100},
    {"large.bin", 9 * kMiB + 4097, 0640, 1'600'000'004'500'000'000},
};

bool BuildSources(const std::string& root) {
  std::vector<treeutil::Item> items;
  unsigned seed = 1;
  for (const SourceFile& f : kSources) {
    items.push_back({f.name, Kind::File, jobtest::Pattern(f.size, seed++), f.mode});
  }
  if (!treeutil::Build(root, items)) return false;
  for (const SourceFile& f : kSources) {
    const timespec times[2] = {{f.mtimeNs / 1'000'000'000, f.mtimeNs % 1'000'000'000},
                               {f.mtimeNs / 1'000'000'000, f.mtimeNs % 1'000'000'000}};
    if (utimensat(AT_FDCWD, (root + "/" + f.name).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
  }
  return true;
}

TEST_F(JobTest, CopiesOnOneAndAcrossFileSystemsAreWholeWithTimesAndModes) {
  ASSERT_TRUE(BuildSources(Sub("src")));
  ScopedMount other;
  const bool haveOther = RunningAsRoot() && other.MountTmpfs(Sub("other"), "size=64m");
  struct Case {
    const char* what;
    std::string dst;
  };
  std::vector<Case> cases = {{"the source's file system", Sub("dst")}};
  if (haveOther) cases.push_back({"another file system", Sub("other/dst")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + c.dst + "/"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    treeutil::CompareOptions options;
    options.mtime = true;
    EXPECT_EQ(treeutil::CompareTrees(Sub("src"), c.dst + "/src", options), "");
  }
  if (!haveOther) GTEST_SKIP() << "another file system needs root to mount a tmpfs";
}

// More small files than the read side may hand over open at once: it waits for a batch of them
// to come back and goes on, and every file arrives whole and is counted once.
TEST_F(JobTest, MoreFilesThanMayBeHandedOverAtOnceAreAllCopied) {
  std::vector<treeutil::Item> items;
  for (int i = 0; i < 900; i++) {
    items.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i), Kind::File,
                     jobtest::Pattern(1 + i * 7 % 9000, 50 + i), 0600u + (i % 2) * 044});
  }
  ASSERT_TRUE(treeutil::Build(Sub("src"), items));
  Outcome r = Twk({"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("TotalFiles = 900 (5)\n"), std::string::npos) << r.out;
  treeutil::CompareOptions options;
  options.mtime = true;
  EXPECT_EQ(treeutil::CompareTrees(Sub("src"), Sub("dst/src"), options), "");
}

// The lines of a job's file log (named in its output) between its header and the blank line
// after it.
std::vector<std::string> ListingLines(const std::string& out) {
  const size_t at = out.find("<FileLog> ");
  if (at == std::string::npos) return {};
  const size_t end = out.find('\n', at);
  std::istringstream in(progrun::ReadAll(out.substr(at + 10, end - at - 10)));
  std::vector<std::string> lines;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("-----", 0) == 0) inside = true;
    else if (inside && line.empty()) break;
    else if (inside) lines.push_back(line);
  }
  return lines;
}

// Directories of hundreds of small files (more than are written side by side at once), with
// second names of some of them: the copy lists every entry in the order a listing run gives,
// links the second names to the copies, and gives each directory its time after its files.
TEST_F(JobTest, SmallFilesWrittenSideBySideKeepTheOrderTheLinksAndTheDirectoryTimes) {
  std::vector<treeutil::Item> items;
  for (int i = 0; i < 700; i++) {
    const std::string dir = i < 600 ? "d/" : "d/sub/";
    items.push_back({dir + "f" + std::to_string(i), Kind::File,
                     jobtest::Pattern(1 + i * 13 % 7000, 100 + i), 0600u + (i % 3) * 040});
  }
  ASSERT_TRUE(treeutil::Build(Sub("src"), items));
  for (int i : {5, 300, 650}) {
    const std::string dir = i < 600 ? "/d/" : "/d/sub/";
    const std::string name = Sub("src") + dir + "f" + std::to_string(i);
    ASSERT_EQ(link(name.c_str(), (name + ".link").c_str()), 0);
  }
  for (const char* dir : {"src/d/sub", "src/d", "src"}) {
    const timespec times[2] = {{1'500'000'000, 7}, {1'500'000'000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, Sub(dir).c_str(), times, 0), 0);
  }
  const std::vector<std::string> job = {"--cmd=diff", "--linkdest", "--force_start", Sub("src"),
                                        "--to=" + Sub("dst") + "/"};
  std::vector<std::string> listingRun = job;
  listingRun.insert(listingRun.begin() + 1, "--listing");
  Outcome planned = Twk(listingRun);
  ASSERT_EQ(planned.exitCode, 0) << planned.out << planned.err;
  Outcome r = Twk(job);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(ListingLines(r.out), ListingLines(planned.out));
  EXPECT_EQ(ListingLines(r.out).size(), 4u + 703u);  // four directories, 703 names
  treeutil::CompareOptions options;
  options.mtime = true;
  options.root = true;
  EXPECT_EQ(treeutil::CompareTrees(Sub("src"), Sub("dst/src"), options), "");
  struct stat a, b;
  ASSERT_EQ(stat(Sub("dst/src/d/f300").c_str(), &a), 0);
  ASSERT_EQ(stat(Sub("dst/src/d/f300.link").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "the second name is a copy of its own";
}

// A volume that fills up while small files are being written side by side: the job stops and
// fails, every file that has its name is whole, and no temporary file is left behind.
TEST_F(JobTest, AVolumeFillingUpUnderSmallFilesLeavesOnlyWholeCopies) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting needs root";
  ScopedMount vol;
  ASSERT_TRUE(vol.MountTmpfs(Sub("vol"), "size=4m"));
  std::vector<treeutil::Item> items;
  for (int i = 0; i < 300; i++) {
    items.push_back({"f" + std::to_string(i), Kind::File, jobtest::Pattern(8192, 500 + i)});
  }
  ASSERT_TRUE(treeutil::Build(Sub("vol/src"), items));
  Outcome r = Twk({"--cmd=diff", "--force_start", Sub("vol/src"), "--to=" + Sub("vol/dst") + "/"});
  EXPECT_EQ(r.exitCode, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("(No space left on device"), std::string::npos) << r.out;
  // The files still waiting when the job stopped are not counted as failed: only those that
  // failed (reported) or were being written when it stopped (at most one per worker, two).
  int reported = 0;
  for (size_t at = 0; (at = r.out.find("(No space left on device", at)) != std::string::npos;
       at++) {
    reported++;
  }
  const size_t counted = r.out.find("ErrFiles : ");
  ASSERT_NE(counted, std::string::npos) << r.out;
  EXPECT_LE(std::stoi(r.out.substr(counted + 11)), reported + 2) << r.out;
  std::vector<treeutil::Entry> copies;
  treeutil::Read(Sub("vol/dst/src"), &copies);
  EXPECT_FALSE(copies.empty());
  for (const treeutil::Entry& copy : copies) {
    if (copy.path.empty()) continue;
    EXPECT_EQ(copy.path.rfind("f", 0), 0u) << "left behind: " << copy.path;
    EXPECT_EQ(progrun::ReadAll(Sub("vol/dst/src/" + copy.path)),
              progrun::ReadAll(Sub("vol/src/" + copy.path)))
        << copy.path;
  }
}

TEST_F(JobTest, CopiesOnABlockSharingFileSystemTakeNoBlocksOfTheirOwn) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting needs root";
  ScopedMount cow;
  if (!cow.MountImage(Sub("cow.img"), 160, "btrfs", Sub("cow"))) {
    GTEST_SKIP() << "a btrfs image cannot be mounted here";
  }
  const std::string data = jobtest::Pattern(4 * kMiB + 12345, 9);
  ASSERT_TRUE(treeutil::Build(Sub("cow/src"), {{"big.bin", Kind::File, data, 0640}}));
  Outcome r = Twk({"--cmd=diff", "--force_start", Sub("cow/src"), "--to=" + Sub("cow/dst") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(progrun::ReadAll(Sub("cow/dst/src/big.bin")), data);
  EXPECT_TRUE(AllBlocksShared(Sub("cow/dst/src/big.bin")))
      << "the copy has blocks of its own: its bytes went through the program";
  treeutil::CompareOptions options;
  options.mtime = true;
  EXPECT_EQ(treeutil::CompareTrees(Sub("cow/src"), Sub("cow/dst/src"), options), "");
}

// On a file system that cannot share blocks a copy inside the kernel would pass every byte through
// new page-cache pages; a large file is read and written directly instead, so that copying it
// neither pays for those pages nor pushes what the cache held out of memory.
TEST_F(JobTest, LargeCopiesWhereBlocksCannotBeSharedLeaveThePageCacheAlone) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting needs root";
  ScopedMount ext4;
  if (!ext4.MountImage(Sub("ext4.img"), 64, "ext4", Sub("ext4"))) {
    GTEST_SKIP() << "an ext4 image cannot be mounted here";
  }
  const std::string data = jobtest::Pattern(9 * kMiB + 4097, 5);
  ASSERT_TRUE(treeutil::Build(Sub("ext4/src"), {{"big.bin", Kind::File, data, 0640}}));
  Outcome r =
      Twk({"--cmd=diff", "--force_start", Sub("ext4/src"), "--to=" + Sub("ext4/dst") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const int64_t cached = treeutil::CachedPages(Sub("ext4/dst/src/big.bin"));
  EXPECT_GE(cached, 0);
  EXPECT_LT(cached, 16) << "the copy went through the page cache";
  EXPECT_EQ(progrun::ReadAll(Sub("ext4/dst/src/big.bin")), data);
  treeutil::CompareOptions options;
  options.mtime = true;
  EXPECT_EQ(treeutil::CompareTrees(Sub("ext4/src"), Sub("ext4/dst/src"), options), "");
}

}  // namespace
