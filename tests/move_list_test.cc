// The move list on its own: which sources go, in which order, and which stay, driven by hand as
// the read and write sides would drive it, on real files.
#include "engine/move_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/tarnwick.h"
#include "foundation/file_time.h"
#include "foundation/utf.h"
#include "tests/support/tree_util.h"

namespace {

using treeutil::Exists;
using treeutil::Item;
using treeutil::Kind;

// An engine with empty thread bodies, set up as a Move job's start would leave it.
class MoveEngine : public Tarnwick {
 public:
  explicit MoveEngine(const std::string& dstBase, bool listingOnly = false) {
    state.job = JobSpec{};
    state.job.mode = JOB_MOVE;
    state.errorMode = EM_NO_CONFIRM | EM_IGNORE_ERRORS;
    state.isListingOnly = state.isListing = listingOnly;
    EXPECT_TRUE(reports.AllocBuffers());
    reqCv.Activate();
    const std::wstring base = utf::Decode(dstBase + "/");
    wmemcpy(dstPath.get(), base.c_str(), base.size() + 1);
    dstBaseLen = static_cast<int>(base.size());
  }
  TransferCounters& Counters() { return state.counters; }
  std::wstring ErrorText() {
    std::lock_guard<std::mutex> lock(reports.errCs);
    return std::wstring(reinterpret_cast<const wchar_t*>(reports.errBuf.Buf()),
                        reports.errBuf.UsedSize() / sizeof(wchar_t));
  }

 protected:
  void MainBody() override {}
};

// The scan's record of a source, as the read side makes it.
FileStat StatOf(const std::string& path, uint64_t fileId) {
  struct stat sb;
  EXPECT_EQ(lstat(path.c_str(), &sb), 0) << path;
  FileStat st;
  std::memset(static_cast<void*>(&st), 0, sizeof st);
  st.fileId = fileId;
  st.dev = sb.st_dev;
  st.ino = sb.st_ino;
  st.fileSize = S_ISDIR(sb.st_mode) ? 0 : sb.st_size;
  uint32_t ns = 0;
  st.mtime = FileTimeFromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, &ns);
  st.mtimeNs = static_cast<uint8_t>(ns);
  st.attr = S_ISDIR(sb.st_mode)   ? uint32_t{FA_DIRECTORY}
            : S_ISLNK(sb.st_mode) ? FA_REPARSE_POINT
                                  : 0u;
  return st;
}

class MoveListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(treeutil::Build(dir_.Sub("src"), {{"d/a.txt", Kind::File, "a"},
                                                  {"d/b.txt", Kind::File, "b"},
                                                  {"d/c.txt", Kind::File, "c"},
                                                  {"link", Kind::Symlink, "d/c.txt"}}));
    ASSERT_TRUE(treeutil::Build(dir_.Sub("dst"), {}));
  }
  // Adds src/<rel> under file id `id` (its base is src/).
  void Add(MoveList& list, const std::string& rel, uint64_t id, bool copied = false) {
    const std::wstring path = utf::Decode(Src(rel));
    list.Add(path.c_str(), static_cast<int>(utf::Decode(dir_.Sub("src/")).size()),
             StatOf(Src(rel), id), copied);
  }
  std::string Src(const std::string& rel) const { return dir_.Sub("src/" + rel); }

  treeutil::TempDir dir_{"movelist"};
};

TEST_F(MoveListTest, SerialRemovalTakesTheDecidedHeadAndStopsAtTheFirstUndecided) {
  MoveEngine engine(dir_.Sub("dst"));
  MoveList list(engine, 128 << 20);
  Add(list, "d/a.txt", 1);
  Add(list, "d/b.txt", 2);
  Add(list, "d/c.txt", 3);
  Add(list, "d", 4);
  list.SetResult(2, true);  // outcomes need not come in order
  list.SetResult(1, true);
  list.RemoveDecided();
  EXPECT_FALSE(Exists(Src("d/a.txt")));
  EXPECT_FALSE(Exists(Src("d/b.txt")));
  EXPECT_TRUE(Exists(Src("d/c.txt"))) << "its copy is still to come";

  list.SetResult(4, true);
  list.RemoveDecided();
  EXPECT_TRUE(Exists(Src("d"))) << "nothing passes an undecided entry";

  list.SetResult(3, false);
  list.Finish();
  EXPECT_TRUE(Exists(Src("d/c.txt"))) << "a failed copy keeps its source";
  EXPECT_TRUE(Exists(Src("d"))) << "and the directory holding it";
  EXPECT_EQ(engine.Counters().deleteFiles, 2);
  EXPECT_EQ(engine.Counters().delErrDirs, 0) << "the directory that stays is no new error";
  EXPECT_EQ(engine.ErrorText(), L"");
}

TEST_F(MoveListTest, AFailureIsFinalAndAnOutcomeMayComeBeforeItsEntry) {
  MoveEngine engine(dir_.Sub("dst"));
  MoveList list(engine, 128 << 20);
  list.SetResult(9, true);  // a directory finished before the read side added it
  list.SetResult(1, false);
  list.SetResult(1, true);  // e.g. the read side saw a failure, the write side a success
  Add(list, "d/a.txt", 1);
  Add(list, "link", 9);
  Add(list, "d/b.txt", 2, /*copied=*/true);  // already equal at the destination
  list.Finish();
  EXPECT_TRUE(Exists(Src("d/a.txt")));
  EXPECT_FALSE(Exists(Src("link")));
  EXPECT_TRUE(Exists(Src("d/c.txt"))) << "a link is removed as a link";
  EXPECT_FALSE(Exists(Src("d/b.txt")));
}

TEST_F(MoveListTest, ASourceChangedAfterItsCopyIsKeptAndReported) {
  MoveEngine engine(dir_.Sub("dst"));
  MoveList list(engine, 128 << 20);
  Add(list, "d/a.txt", 1);
  Add(list, "d/b.txt", 2);
  ASSERT_TRUE(treeutil::WriteFile(Src("d/a.txt"), "A"));  // same size, new time
  ASSERT_EQ(unlink(Src("d/b.txt").c_str()), 0);           // replaced by another file
  ASSERT_TRUE(treeutil::WriteFile(Src("d/b.txt"), "b"));
  list.SetResult(1, true);
  list.SetResult(2, true);
  list.Finish();
  EXPECT_TRUE(Exists(Src("d/a.txt")));
  EXPECT_TRUE(Exists(Src("d/b.txt")));
  EXPECT_EQ(engine.Counters().delErrFiles, 2);
  EXPECT_NE(engine.ErrorText().find(L"Not deleted: the source changed after it was copied : " +
                                    utf::Decode(Src("d/a.txt"))),
            std::wstring::npos)
      << utf::Encode(engine.ErrorText());
}

// A list past its room is drained where the read side has sent everything: every outcome is in
// then, and an entry still undecided will never get one, so it stays.
TEST_F(MoveListTest, AFullListIsDrainedAndUndecidedEntriesStay) {
  MoveEngine engine(dir_.Sub("dst"));
  MoveList list(engine, /*roomBytes=*/1);
  Add(list, "d/a.txt", 1);
  Add(list, "d/b.txt", 2);
  list.SetResult(2, true);
  list.DrainIfFull();
  EXPECT_TRUE(Exists(Src("d/a.txt")));
  EXPECT_FALSE(Exists(Src("d/b.txt")));
  list.SetResult(1, true);  // too late: the entry has left the list
  list.Finish();
  EXPECT_TRUE(Exists(Src("d/a.txt")));
}

TEST_F(MoveListTest, AListingRunCountsAndListsButRemovesNothing) {
  MoveEngine engine(dir_.Sub("dst"), /*listingOnly=*/true);
  MoveList list(engine, 128 << 20);
  Add(list, "d/a.txt", 1);
  Add(list, "d", 2);
  list.SetResult(1, true);
  list.SetResult(2, true);
  list.Finish();
  EXPECT_TRUE(Exists(Src("d/a.txt")));
  EXPECT_EQ(engine.Counters().deleteFiles, 1);
  EXPECT_EQ(engine.Counters().deleteDirs, 1);
}

}  // namespace
