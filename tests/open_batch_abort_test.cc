// The open batch at an abort. The open workers stop at an abort, so opens still queued for them
// are never served: the read thread must not wait for them (a throttled job keeps such opens
// queued, and Ctrl+C then cost ten half-second rounds of waiting).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/read_side.h"
#include "tests/read_engine.h"
#include "tests/support/tree_util.h"

// Reaches the open batch of a read side the way its read thread does.
struct ReadSideProbe {
  ReadSide& side;

  void StartWorkers() { side.StartOpenWorkers(); }
  void StopWorkers() { side.StopOpenWorkers(); }
  // Adds the files (records with content) to the batch and queues their opens for the
  // workers, as the scan of a directory does.
  void QueueOpens(const std::vector<FileStat*>& stats, const std::vector<std::wstring>& paths) {
    for (size_t i = 0; i < stats.size(); i++) {
      const wchar_t* text = side.StorePath(paths[i].c_str(), static_cast<int>(paths[i].size()));
      ASSERT_NE(text, nullptr);
      CondVar::Guard lock(side.openCv);
      const int index = side.batchCount++;
      side.batch[index] = ReadSide::BatchEntry{};
      side.batch[index].stat = stats[i];
      side.batch[index].path = text;
      side.QueueOpenLocked(index);
    }
  }
  bool WaitForOpens() { return side.WaitForOpens(); }
  size_t QueuedOpens() {
    CondVar::Guard lock(side.openCv);
    return side.openReqQueue.size() - side.openReqHead;
  }
  void CloseBatch() { side.CloseBatch(); }
};

namespace {

TEST(OpenBatch, AnAbortDropsTheOpensQueuedForTheWorkers) {
  treeutil::TempDir dir("openabort");
  constexpr int kFiles = 9;  // the batch of a throttled job
  std::vector<FileStat> stats(kFiles);
  std::vector<FileStat*> records;
  std::vector<std::wstring> paths;
  for (int i = 0; i < kFiles; i++) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(treeutil::WriteFile(dir.Sub(name), "content"));
    stats[i] = FileStat{};
    stats[i].hFile = stats[i].hOvl = -1;
    stats[i].fileSize = 7;
    stats[i].mode = 0100644;
    records.push_back(&stats[i]);
    paths.push_back(dir.WSub(name));
  }

  ReadTestEngine engine;
  JobSpec js = ReadJob::DefaultSpec();
  js.maxOpenFiles = 1;
  engine.state.job = js;
  ASSERT_TRUE(engine.side.AllocBuffers());
  ReadSideProbe probe{engine.side};
  probe.StartWorkers();
  engine.AbortJob(false);  // from here on the worker takes no open
  probe.QueueOpens(records, paths);

  EXPECT_FALSE(probe.WaitForOpens()) << "the wait must end because of the abort";
  EXPECT_EQ(probe.QueuedOpens(), 0u) << "queued opens are dropped";
  EXPECT_EQ(engine.side.OpenWaitTimeouts(), 0) << "the read thread waited for opens nobody serves";
  for (const FileStat& st : stats) EXPECT_EQ(st.hFile, -1) << "nothing is opened after the abort";

  probe.CloseBatch();
  probe.StopWorkers();
  engine.side.FreeBuffers();
}

}  // namespace
