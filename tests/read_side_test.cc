// The read side end to end on real trees: the request stream of a copy, file bytes, the
// overwrite rules, names, links, special files, hard links, unreadable files, direct reads and
// deep paths. The write side is a recording stand-in (tests/read_engine.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "engine/ext_data.h"
#include "tests/read_engine.h"
#include "tests/support/tree_util.h"

namespace {

using treeutil::Kind;

// Each test builds a scratch tree, runs a ReadJob over it and checks what the job left behind: the
// recorded requests in engine.seen, the file contents that Files() gives by path, the counters
// from C() and the error text. Where a copy decision depends on times, SetMtime fixes them after
// building and before the run. A destination with a trailing slash puts the source directory
// itself below it, so names start with src/; without the slash they start at its entries.
// CompareTimesTable alone uses no files and calls the decision function directly.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // The cast keeps the low byte of each generator value. The same seed gives the same bytes on
  // every run, so a failure can be repeated.
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW makes this work on a link itself,
// even one whose target does not exist. A failed ASSERT leaves only this helper, so the calling
// test goes on with the failure recorded.
void SetMtime(const std::string& path, int64_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ReadSide, SmallTreeGivesOrderedRequestsAndTheSourceBytes) {
  treeutil::TempDir tmp("read_side");
  // The odd 777 bytes make the last piece of the file a partial one.
  const std::string big = RandomBytes(3 * 1024 * 1024 + 777, 1);
  ASSERT_TRUE(treeutil::Build(tmp.Sub("src"), {{"a.txt", Kind::File, "hello"},
                                               {"empty.txt", Kind::File, ""},
                                               {"sub/b.bin", Kind::File, big},
                                               {"sub/deeper/c.txt", Kind::File, "see"},
                                               {"emptydir", Kind::Dir}}));
  ReadJob job;
  ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst") + L"/", ReadJob::DefaultSpec()))
      << utf::Encode(job.errors);
  const std::vector<int> cmds = job.engine.Commands();
  // Guards the fixed indexes below: cmds[0], cmds[1] and, further down, seen[2].
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], REQ_SOURCE);
  EXPECT_EQ(cmds[1], REQ_START);
  EXPECT_EQ(cmds.back(), REQ_END);
  EXPECT_EQ(job.engine.Count(REQ_END), 1);
  // Every created directory is left again: src, sub, deeper, emptydir.
  EXPECT_EQ(job.engine.Count(REQ_MKDIR), 4);
  // Each descent needs its own return, or the recorded names after it would belong to the wrong
  // level.
  EXPECT_EQ(job.engine.Count(REQ_RETURN_PARENT), 4);
  const SeenRequest* first = job.engine.Find(REQ_MKDIR, L"src");
  ASSERT_NE(first, nullptr);
  // Find returns a pointer into seen, so comparing addresses proves the position as well as the
  // presence of the request.
  EXPECT_EQ(&job.engine.seen[2], first) << "the source directory comes first";

  auto files = job.engine.Files();
  EXPECT_EQ(files[L"src/a.txt"], "hello");
  EXPECT_EQ(files[L"src/empty.txt"], "");
  // Compared inside EXPECT_TRUE, a mismatch prints this short message and not megabytes of random
  // bytes.
  EXPECT_TRUE(files[L"src/sub/b.bin"] == big) << "content differs";
  EXPECT_EQ(files[L"src/sub/deeper/c.txt"], "see");
  EXPECT_EQ(files.size(), 4u);
  EXPECT_GT(job.engine.Count(REQ_DATA), 0) << "a 3 MiB file comes in several pieces";
  EXPECT_EQ(job.C().readFiles, 4);
  EXPECT_EQ(job.C().readDirs, 4);
  // The 8 bytes are "hello" (5) and "see" (3); the empty file adds nothing. The total is 3146505 +
  // 8 = 3146513.
  EXPECT_EQ(job.C().readTrans, static_cast<int64_t>(big.size() + 8));
  EXPECT_EQ(job.C().readErrFiles, 0);
  EXPECT_TRUE(job.errors.empty()) << utf::Encode(job.errors);
}

// The overwrite decision as a table: allowances between volume kinds, the one-hour allowance,
// the modes.
TEST(ReadSide, CompareTimesTable) {
  constexpr int64_t s = 10000000;                 // one second
  // A multiple of s, so cutting base + 4 * s / 10 down to whole seconds gives base again. The rows
  // about whole seconds depend on this.
  constexpr int64_t base = 133000000000000000LL;  // a whole second
  // One row of the table. In expect, 1 means copy, 0 means keep the destination and -1 means the
  // mode is not known.
  struct Case {
    const char* what;
    int32_t mode;
    uint32_t srcTraits, dstTraits;
    // As the rows show, 1 forgives an hour's difference for a FAT destination but not between two
    // NTFS volumes, and 2 forgives it for POSIX volumes too.
    int32_t graceMode;
    // In the same 100-ns units as the times: 10000 is 1 ms. That alone would not cover the 1.5 s
    // of the ntfs to fat row, so the 2 s there must come from the volume kinds.
    int64_t grace;
    int64_t srcTime, dstTime;
    int64_t srcSize, dstSize;
    int expect;
    // Zero by default, so only the last rows set them. They count only where both sides keep
    // nanoseconds: 50 ns apart means a copy between POSIX volumes, but not towards NTFS, nor with
    // a grace of 1 unit (100 ns).
    uint8_t srcNs = 0, dstNs = 0;  // below the 100-ns unit
  };
  // Traits are bit flags; a remote destination here is a POSIX one with one more bit.
  const uint32_t posix = VT_POSIX, ntfs = VT_NTFS, fat = VT_FAT, remote = VT_POSIX | VT_REMOTE;
  // Two rows need care. A source 2.4 s ahead of a whole-second destination still differs by 2 s
  // after cutting, so it is copied, while 0.4 s vanishes. In the saturating row the grace is
  // already INT64_MAX, so a sum that wrapped to a negative value could make the source look newer;
  // the expected 0 rules that out.
  const Case cases[] = {
      {"equal", OW_SIZE_DATE, posix, posix, 0, 0, base, base, 5, 5, 0},
      {"size differs", OW_SIZE_DATE, posix, posix, 0, 0, base, base, 5, 6, 1},
      {"1.5 s apart, ntfs to fat: 2 s allowance", OW_SIZE_DATE, ntfs, fat, 0, 10000, base,
       base + 15 * s / 10, 5, 5, 0},
      {"1.5 s apart, two local ntfs, no allowance", OW_SIZE_DATE, ntfs, ntfs, 0, 0, base,
       base + 15 * s / 10, 5, 5, 1},
      {"fat destination one hour behind, auto", OW_SIZE_DATE, ntfs, fat, 1, 10000, base,
       base - 3600 * s, 5, 5, 0},
      {"ntfs destination one hour behind, auto", OW_SIZE_DATE, ntfs, ntfs, 1, 0, base,
       base - 3600 * s, 5, 5, 1},
      {"one hour ahead, always", OW_SIZE_DATE, posix, posix, 2, 0, base, base + 3600 * s, 5, 5, 0},
      {"posix dst keeps whole seconds", OW_SIZE_DATE, posix, posix, 0, 0, base + 4 * s / 10, base,
       5, 5, 0},
      {"posix dst keeps whole seconds, 2 s off", OW_SIZE_DATE, posix, posix, 0, 0,
       base + 24 * s / 10, base, 5, 5, 1},
      {"remote: whole seconds get 2 s", OW_SIZE_DATE, posix, remote, 0, 10000, base,
       base + 19 * s / 10, 5, 5, 0},
      {"newer: source older", OW_NEWER, posix, posix, 0, 0, base, base + s, 5, 9, 0},
      {"newer: equal times", OW_NEWER, posix, posix, 0, 0, base, base, 5, 9, 0},
      {"newer: source newer", OW_NEWER, posix, posix, 0, 0, base + s, base, 5, 5, 1},
      {"never", OW_NO_OVERWRITE, posix, posix, 0, 0, base + 99 * s, base, 1, 2, 0},
      {"always", OW_ALWAYS, posix, posix, 0, 0, base, base, 5, 5, 1},
      {"saturating sums", OW_NEWER, posix, posix, 2, INT64_MAX, INT64_MAX - 1, 0, 5, 5, 0},
      {"unknown mode", 4, posix, posix, 0, 0, base, base, 5, 5, -1},
      {"50 ns apart, both keep nanoseconds", OW_SIZE_DATE, posix, posix, 0, 0, base, base, 5, 5, 1,
       50, 0},
      {"equal to the nanosecond", OW_SIZE_DATE, posix, posix, 0, 0, base, base, 5, 5, 0, 50, 50},
      {"50 ns apart, ntfs destination", OW_SIZE_DATE, posix, ntfs, 0, 0, base, base, 5, 5, 0, 50,
       0},
      {"50 ns apart, an allowance", OW_SIZE_DATE, posix, posix, 0, 1, base, base, 5, 5, 0, 50, 0},
      {"newer by 50 ns", OW_NEWER, posix, posix, 0, 0, base, base, 5, 5, 1, 50, 0},
      {"older by 50 ns", OW_NEWER, posix, posix, 0, 0, base, base, 5, 5, 0, 0, 50},
  };
  for (const Case& c : cases) {
    TimeRule rule;
    rule.overwrite = c.mode;
    rule.srcTraits = c.srcTraits;
    rule.dstTraits = c.dstTraits;
    rule.dstGraceMode = c.graceMode;
    rule.grace = c.grace;
    // Zeroed first, so the two sides differ only in the fields a row sets.
    FileStat src{}, dst{};
    src.mtime = c.srcTime;
    dst.mtime = c.dstTime;
    src.fileSize = c.srcSize;
    dst.fileSize = c.dstSize;
    src.mtimeNs = c.srcNs;
    dst.mtimeNs = c.dstNs;
    EXPECT_EQ(CompareTimesRule(rule, src, dst), c.expect) << c.what;
  }
}

// A link's size is the length of its target text: a link whose target got longer is copied
// like a file that did, one whose target kept its length is not.
TEST(ReadSide, OverwriteModesOnRealFiles) {
  treeutil::TempDir tmp("read_side");
  // Contents differ from the destination's everywhere, even for "same". Only size and time can
  // make a file count as unchanged, which shows that the decision never compares bytes. For a link
  // the third field is its target text.
  ASSERT_TRUE(treeutil::Build(tmp.Sub("src"), {{"same", Kind::File, "12345"},
                                               {"older", Kind::File, "12345"},
                                               {"newer", Kind::File, "12345"},
                                               {"resized", Kind::File, "123456"},
                                               {"fresh", Kind::File, "x"},
                                               {"link_same", Kind::Symlink, "12345"},
                                               {"link_resized", Kind::Symlink, "123456"}}));
  // Built below dst/src because the job's destination ends in a slash. "fresh" is left out here on
  // purpose: with no counterpart it must be copied in every mode, even OW_NO_OVERWRITE.
  ASSERT_TRUE(treeutil::Build(tmp.Sub("dst/src"), {{"same", Kind::File, "abcde"},
                                                   {"older", Kind::File, "abcde"},
                                                   {"newer", Kind::File, "abcde"},
                                                   {"resized", Kind::File, "abcde"},
                                                   {"link_same", Kind::Symlink, "abcde"},
                                                   {"link_resized", Kind::Symlink, "abcde"}}));
  const int64_t t = 1700000000;
  for (const char* n : {"same", "resized", "link_same", "link_resized"}) {
    SetMtime(tmp.Sub(std::string("src/") + n), t, 0);
    SetMtime(tmp.Sub(std::string("dst/src/") + n), t, 0);
  }
  SetMtime(tmp.Sub("src/older"), t, 0);
  // 100 seconds is far beyond the 2-second allowances of some volume kinds, so the result does not
  // depend on where the scratch directory lies.
  SetMtime(tmp.Sub("dst/src/older"), t + 100, 0);
  SetMtime(tmp.Sub("src/newer"), t + 100, 0);
  SetMtime(tmp.Sub("dst/src/newer"), t, 0);

  struct Mode {
    int32_t overwrite;
    std::vector<std::wstring> copied;
  };
  // OW_SIZE_DATE takes "older" as well, since it asks only whether the times differ. OW_NEWER
  // leaves "resized" alone: its size differs but its time does not.
  const Mode modes[] = {
      {OW_NO_OVERWRITE, {L"src/fresh"}},
      {OW_SIZE_DATE,
       {L"src/fresh", L"src/link_resized", L"src/newer", L"src/older", L"src/resized"}},
      {OW_NEWER, {L"src/fresh", L"src/newer"}},
      {OW_ALWAYS,
       {L"src/fresh", L"src/link_resized", L"src/link_same", L"src/newer", L"src/older",
        L"src/resized", L"src/same"}},
  };
  // All modes can share one pair of trees because the recording write side leaves the destination
  // as it was; a real copy would change what the next mode sees.
  for (const Mode& m : modes) {
    ReadJob job;
    JobSpec js = ReadJob::DefaultSpec();
    js.overwrite = m.overwrite;
    ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst") + L"/", js));
    std::vector<std::wstring> copied;
    for (const auto& [name, data] : job.engine.Files()) copied.push_back(name);
    // The vectors are compared element by element, so the lists above must name the files in the
    // order in which Files() yields them.
    EXPECT_EQ(copied, m.copied) << "overwrite mode " << m.overwrite;
    // Seven source entries, links included. OW_NEWER copies two, so five are skipped and two are
    // read.
    EXPECT_EQ(job.C().skipFiles, static_cast<int64_t>(7 - m.copied.size()));
    // Nothing was opened for the files that were kept.
    EXPECT_EQ(job.C().readFiles, static_cast<int64_t>(m.copied.size()));
  }
}

// A directory's counterpart must still be found after its earlier siblings were descended into
// (each descent lists its own destination directory).
TEST(ReadSide, UnchangedTreeIsSkippedAtEveryDepth) {
  treeutil::TempDir tmp("read_side");
  std::vector<treeutil::Item> tree;
  std::vector<std::string> files;
  // Six sibling directories with two files each, 12 in all. In each of them g lies beside a
  // subdirectory that leads two levels down to f.
  for (int i = 0; i < 6; i++) {
    std::string d = "d" + std::to_string(i);
    files.push_back(d + "/sub/deeper/f");
    files.push_back(d + "/g");
  }
  for (const std::string& f : files) tree.push_back({f, Kind::File, "same bytes"});
  ASSERT_TRUE(treeutil::Build(tmp.Sub("src"), tree));
  ASSERT_TRUE(treeutil::Build(tmp.Sub("dst/src"), tree));
  for (const std::string& f : files) {
    SetMtime(tmp.Sub("src/" + f), 1700000000, 0);
    SetMtime(tmp.Sub("dst/src/" + f), 1700000000, 0);
  }
  ReadJob job;
  ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst") + L"/", ReadJob::DefaultSpec()));
  // A counterpart looked up in the wrong destination listing would count as missing, and its file
  // would show up here as a copy.
  EXPECT_TRUE(job.engine.Files().empty());
  EXPECT_EQ(job.C().skipFiles, static_cast<int64_t>(files.size()));
  EXPECT_EQ(job.C().readFiles, 0);
}

TEST(ReadSide, NamesDifferingInCaseAreDifferentFiles) {
  treeutil::TempDir tmp("read_side");
  // Both contents are five bytes long, so size cannot tell the two files apart; only the exact
  // name can.
  ASSERT_TRUE(treeutil::Build(
      tmp.Sub("src"), {{"Read.me", Kind::File, "upper"}, {"read.me", Kind::File, "lower"}}));
  ASSERT_TRUE(treeutil::Build(tmp.Sub("dst"), {{"read.me", Kind::File, "lower"}}));
  SetMtime(tmp.Sub("src/read.me"), 1700000000, 0);
  SetMtime(tmp.Sub("dst/read.me"), 1700000000, 0);
  ReadJob job;
  ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst"), ReadJob::DefaultSpec()));
  auto files = job.engine.Files();
  // Must stop the test on failure, because the next line dereferences begin().
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, L"Read.me");
  // The destination's read.me already belongs to the source file of that exact name, so it must
  // not be renamed to suit Read.me.
  EXPECT_EQ(job.engine.Count(REQ_CASE_RENAME), 0);
  EXPECT_EQ(job.C().skipFiles, 1);
}

TEST(ReadSide, LinksAreCopiedAsLinksAndSpecialFilesAreNeverOpened) {
  treeutil::TempDir tmp("read_side");
  ASSERT_TRUE(treeutil::Build(tmp.Sub("src"), {{"f.txt", Kind::File, "target"},
                                               {"d/inner.txt", Kind::File, "in"},
                                               {"to_file", Kind::Symlink, "f.txt"},
                                               {"to_dir", Kind::Symlink, "d"},
                                               {"dangling", Kind::Symlink, "nowhere"}}));
  // A plain open of a FIFO for reading blocks until a writer appears, and none ever does here. A
  // job that opened the pipe could therefore not finish normally.
  ASSERT_EQ(mkfifo(tmp.Sub("src/pipe").c_str(), 0644), 0);
  for (bool follow : {false, true}) {
    ReadJob job;
    JobSpec js = ReadJob::DefaultSpec();
    if (follow) js.flags |= JF_FOLLOW_REPARSE;
    ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst"), js)) << "a FIFO was opened";
    auto files = job.engine.Files();
    const SeenRequest* pipe = job.engine.Find(REQ_FILE, L"pipe");
    ASSERT_NE(pipe, nullptr);
    // The FIFO is known by the type bits of its mode alone; size and data stay empty, whether
    // links are followed or not.
    EXPECT_TRUE(S_ISFIFO(pipe->mode));
    EXPECT_EQ(pipe->fileSize, 0);
    EXPECT_EQ(pipe->data, "");
    if (!follow) {
      const SeenRequest* lf = job.engine.Find(REQ_FILE, L"to_file");
      ASSERT_NE(lf, nullptr);
      EXPECT_TRUE(lf->attr & FA_REPARSE_POINT);
      EXPECT_EQ(lf->data, "f.txt");
      EXPECT_EQ(files[L"dangling"], "nowhere");
      const SeenRequest* ld = job.engine.Find(REQ_MKDIR, L"to_dir");
      ASSERT_NE(ld, nullptr);
      // Masking and comparing demands both bits; testing the masked value for non-zero would pass
      // with just one of them.
      EXPECT_EQ(ld->attr & (FA_REPARSE_POINT | FA_DIRECTORY), FA_REPARSE_POINT | FA_DIRECTORY);
      EXPECT_EQ(ld->data, "d");
      EXPECT_EQ(files.count(L"to_dir/inner.txt"), 0u) << "a link is not descended";
      // The link to_dir gets a REQ_MKDIR without a matching return, since it is never entered. The
      // source directory gets none either, as the destination has no trailing slash.
      EXPECT_EQ(job.engine.Count(REQ_RETURN_PARENT), 1) << "only d is entered and left";
    } else {
      EXPECT_EQ(files[L"to_file"], "target");
      // When links are followed, to_dir is entered like a real directory, and the file appears
      // under the link's name.
      EXPECT_EQ(files[L"to_dir/inner.txt"], "in");
      EXPECT_EQ(files[L"dangling"], "nowhere") << "a dangling link stays a link";
    }
  }
}

TEST(ReadSide, HardLinksAfterTheFirstNameAreLinkRequests) {
  treeutil::TempDir tmp("read_side");
  ASSERT_TRUE(treeutil::Build(tmp.Sub("src"),
                              {{"a/one", Kind::File, "shared"}, {"solo", Kind::File, "alone"}}));
  // Gives the inode of a/one a second name in the parent directory, so the two names are met in
  // different directories of the scan.
  ASSERT_EQ(link(tmp.Sub("src/a/one").c_str(), tmp.Sub("src/two").c_str()), 0);
  for (bool restore : {true, false}) {
    ReadJob job;
    JobSpec js = ReadJob::DefaultSpec();
    if (restore) js.flags |= JF_RESTORE_HARDLINK;
    ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst"), js));
    auto files = job.engine.Files();
    if (restore) {
      EXPECT_EQ(job.engine.Count(REQ_HARDLINK), 1);
      const SeenRequest* h = nullptr;
      for (const SeenRequest& r : job.engine.seen) {
        if (r.cmd == REQ_HARDLINK) h = &r;
      }
      ASSERT_NE(h, nullptr);
      // Files come before subdirectories, so "two" is the first name seen.
      EXPECT_EQ(h->name, L"one");
      EXPECT_EQ(h->linkTarget, L"two");
      // The content travels once, under the first name; the second name must carry no data of its
      // own.
      EXPECT_EQ(files.count(L"a/one"), 0u);
    } else {
      EXPECT_EQ(job.engine.Count(REQ_HARDLINK), 0);
      EXPECT_EQ(files[L"a/one"], "shared");
    }
    EXPECT_EQ(files[L"two"], "shared");
  }
}

TEST(ReadSide, NonUtf8AndDeepPathsAreScanned) {
  treeutil::TempDir tmp("read_side");
  std::string deep;
  // 45 components of 99 characters and a slash make 4500 characters. That is over Linux's PATH_MAX
  // of 4096, though each name is within the 255-byte limit, so the leaf cannot be reached by
  // passing its full path to one system call.
  for (int i = 0; i < 45; i++) deep += std::string(99, static_cast<char>('a' + i % 26)) + "/";
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The hex escape ends at the n, which is not
  // a hex digit.
  const std::string odd = "bad\xff\xfename";
  ASSERT_TRUE(treeutil::Build(
      tmp.Sub("src"), {{odd, Kind::File, "bytes"}, {deep + "leaf.txt", Kind::File, "deep"}}));
  ReadJob job;
  ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst"), ReadJob::DefaultSpec()));
  auto files = job.engine.Files();
  // The key goes through the same utf::Decode as other names, so this also shows that the invalid
  // bytes reach the request in that decoded form.
  EXPECT_EQ(files[utf::Decode(odd)], "bytes");
  EXPECT_EQ(files[utf::Decode(deep + "leaf.txt")], "deep");
  EXPECT_EQ(job.C().readErrDirs, 0);
  EXPECT_TRUE(job.errors.empty()) << utf::Encode(job.errors);
}

TEST(ReadSide, SkipEmptyDirWithFiltersCreatesOnlyWhatHoldsSelectedFiles) {
  treeutil::TempDir tmp("read_side");
  ASSERT_TRUE(treeutil::Build(tmp.Sub("src"), {{"keep/a.txt", Kind::File, "a"},
                                               {"nothing/b.bin", Kind::File, "b"},
                                               {"nothing/deeper/c.bin", Kind::File, "c"}}));
  ReadJob job;
  JobSpec js = ReadJob::DefaultSpec();
  js.flags |= JF_SKIP_EMPTYDIR;
  ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst"), js, {L"*.txt"}));
  EXPECT_NE(job.engine.Find(REQ_MKDIR, L"keep"), nullptr);
  EXPECT_EQ(job.engine.Find(REQ_MKDIR, L"nothing"), nullptr);
  EXPECT_EQ(job.engine.Find(REQ_MKDIR, L"nothing/deeper"), nullptr);
  // The two directories are nothing and nothing/deeper; the two files filtered out are b.bin and
  // c.bin.
  EXPECT_EQ(job.C().skipDirs, 2);
  EXPECT_EQ(job.C().filterSkipCopy, 2);
  // A skipped directory must send neither request. A return without its REQ_MKDIR would take the
  // write side one level too high.
  EXPECT_EQ(job.engine.Count(REQ_MKDIR), job.engine.Count(REQ_RETURN_PARENT));
}

TEST(ReadSide, SyncDeletesUnmatchedDestinationEntriesTheFilterSelects) {
  treeutil::TempDir tmp("read_side");
  ASSERT_TRUE(treeutil::Build(tmp.Sub("src"), {{"a.txt", Kind::File, "a"}}));
  ASSERT_TRUE(treeutil::Build(tmp.Sub("dst"), {{"a.txt", Kind::File, "a"},
                                               {"extra.txt", Kind::File, "x"},
                                               {"kept.log", Kind::File, "x"},
                                               {"olddir/z.txt", Kind::File, "z"}}));
  ReadJob job;
  JobSpec js = ReadJob::DefaultSpec();
  js.mode = JOB_SYNC;
  // The first list holds the include filters, empty here, and the second the exclude filters. An
  // excluded destination entry is protected from deletion, not just left out of the copy.
  ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst"), js, {}, {L"*.log"}));
  EXPECT_NE(job.engine.Find(REQ_DELETE, L"extra.txt"), nullptr);
  // A directory is emptied and removed by the read side itself, where the filters can see it.
  EXPECT_EQ(job.engine.Find(REQ_DELETE, L"olddir"), nullptr);
  // Checked on the disk itself, because this deletion really happens during the run, whereas
  // extra.txt is only a recorded request.
  EXPECT_FALSE(treeutil::Exists(tmp.Sub("dst/olddir")));
  EXPECT_EQ(job.engine.Find(REQ_DELETE, L"kept.log"), nullptr);
  EXPECT_EQ(job.engine.Find(REQ_DELETE, L"a.txt"), nullptr);
  EXPECT_EQ(job.C().filterSkipSyncDel, 1);
}

// An unreadable file, as an ordinary user: reported, counted, and the job goes on.
TEST(ReadSide, UnreadableFileIsAReadErrorAndTheJobGoesOn) {
  // Root can read a file whatever its mode bits say, so the job has to run as another user, and
  // only root can switch to one.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an ordinary user";
  treeutil::TempDir tmp("read_side");
  // The other user must be able to pass through the scratch directory, or the whole job would fail
  // instead of the one file.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(treeutil::Build(
      tmp.Sub("src"), {{"locked", Kind::File, "secret", 0}, {"open.txt", Kind::File, "fine"}}));
  ASSERT_EQ(chmod(tmp.Sub("src/locked").c_str(), 0), 0);
  ASSERT_EQ(chown(tmp.Sub("src").c_str(), treeutil::kNobody, treeutil::kNobody), 0);
  ASSERT_EQ(chown(tmp.Sub("src/open.txt").c_str(), treeutil::kNobody, treeutil::kNobody), 0);
  ASSERT_TRUE(treeutil::Build(tmp.Sub("dst"), {}));
  ASSERT_EQ(chown(tmp.Sub("dst").c_str(), treeutil::kNobody, treeutil::kNobody), 0);
  const std::wstring src = tmp.WSub("src"), dst = tmp.WSub("dst");
  // The checks run under the other user's identity and report by exit code: 10 means the job
  // itself failed, 11 to 15 name the check that did not hold, and 0 is success.
  const int rc = treeutil::RunAs(treeutil::kNobody, treeutil::kNobody, [&]() -> int {
    ReadJob job;
    if (!job.Run({src}, dst, ReadJob::DefaultSpec())) return 10;
    auto files = job.engine.Files();
    if (job.C().readErrFiles != 1) return 11;
    // The size of the unread file still counts as error bytes: "secret" has 6.
    if (job.C().readErrTrans != 6) return 12;
    if (files[L"open.txt"] != "fine") return 13;
    if (files.count(L"locked")) return 14;
    if (job.errors.find(L"OpenFile") == std::wstring::npos) return 15;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Large files bypass the page cache where the volume allows it, with several reads in flight.
TEST(ReadSide, LargeFilesAreReadDirectWithSeveralReadsInFlight) {
  // Two places that usually lie on different kinds of file system; one that is missing or not
  // writable is passed over.
  for (const char* where : {"/var/tmp", "/dev/shm"}) {
    if (access(where, W_OK) != 0) continue;
    // Set only around the construction of TempDir, so that this scratch tree lands in the chosen
    // place.
    setenv("TMPDIR", where, 1);
    treeutil::TempDir tmp("read_side");
    unsetenv("TMPDIR");
    // One page and one byte over 9 MiB, so the file ends at no block boundary and its last read
    // comes up short.
    const std::string big = RandomBytes(9 * 1024 * 1024 + 4097, 7);
    ASSERT_TRUE(treeutil::Build(tmp.Sub("src"), {{"big.bin", Kind::File, big}}));
    ReadJob job;
    ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst"), ReadJob::DefaultSpec())) << where;
    EXPECT_TRUE(job.engine.Files()[L"big.bin"] == big) << where << ": content differs";
    EXPECT_GT(job.engine.side.MaxReadsInFlight(), 1) << where;
    // A probe: the open fails where the file system refuses O_DIRECT. Direct reads are demanded
    // only if it succeeds, while several reads in flight are expected in either case.
    int fd = open(tmp.Sub("src/big.bin").c_str(), O_RDONLY | O_DIRECT);
    if (fd >= 0) {
      close(fd);
      EXPECT_GT(job.engine.side.DirectReads(), 0) << where << " takes direct reads";
    }
  }
}

TEST(ReadSide, FileWithStreamsAndSecurityDataSendsThemAfterItsContent) {
  treeutil::TempDir tmp("read_side");
  ASSERT_TRUE(treeutil::Build(tmp.Sub("src"),
                              {{"f.txt", Kind::File, "content"}, {"plain.txt", Kind::File, "p"}}));
  // The length 5 leaves out the terminating zero, so the stream data below must be exactly
  // "hello".
  if (setxattr(tmp.Sub("src/f.txt").c_str(), "user.note", "hello", 5, 0) != 0) {
    GTEST_SKIP() << "the scratch file system keeps no user attributes";
  }
  ReadJob job;
  JobSpec js = ReadJob::DefaultSpec();
  js.flags |= JF_WITH_ACL | JF_WITH_ALTSTREAM;
  ASSERT_TRUE(job.Run({tmp.WSub("src")}, tmp.WSub("dst"), js)) << utf::Encode(job.errors);
  // Can be asked only after the run, which is when srcTraits describes the source volume.
  if (!(job.engine.srcTraits & VT_STREAMS) || !(job.engine.srcTraits & VT_ACL)) {
    GTEST_SKIP() << "the scratch volume keeps no access lists or user attributes";
  }
  std::vector<int> order;
  bool inFile = false;
  // Collects the commands from the REQ_FILE_EXT of f.txt up to its REQ_EXT_END. The end is pushed
  // before inFile is cleared, so it belongs to the list, while the group of plain.txt stays out.
  for (const SeenRequest& r : job.engine.seen) {
    if (r.cmd == REQ_FILE_EXT) inFile = r.name == L"f.txt";
    if (inFile) order.push_back(r.cmd);
    if (r.cmd == REQ_EXT_END) inFile = false;
  }
  EXPECT_EQ(order, (std::vector<int>{REQ_FILE_EXT, REQ_ALTSTREAM, REQ_ACL, REQ_EXT_END}));
  const SeenRequest* stream = nullptr;
  const SeenRequest* acl = nullptr;
  for (const SeenRequest& r : job.engine.seen) {
    if (r.cmd == REQ_ALTSTREAM) stream = &r;
    // Takes the first access list, whichever file it belongs to. This process created both files,
    // so the owner checked below is the same.
    if (r.cmd == REQ_ACL && !acl) acl = &r;
  }
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->name, L"user.note");
  EXPECT_EQ(stream->data, "hello");
  ASSERT_NE(acl, nullptr);
  SecurityData sd;
  ASSERT_TRUE(DecodeSecurityData(reinterpret_cast<const uint8_t*>(acl->data.data()),
                                 acl->data.size(), &sd));
  EXPECT_EQ(sd.uid, geteuid());
  EXPECT_EQ(job.engine.Files()[L"f.txt"], "content");
  // plain.txt counts too: it has no user attribute, but its security data is sent as well.
  EXPECT_EQ(job.C().readExtFiles, 2);
}

}  // namespace
