// The engine's job lifecycle, driven through its interface with stand-in read and write sides.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/notify_queue.h"
#include "engine/tarnwick.h"
#include "engine/throttle.h"
#include "foundation/path_array.h"
#include "foundation/utf.h"
#include "platform/clock.h"
#include "tests/support/resolve_mounts.h"

namespace {

std::wstring ErrorText(TransferStats& st) {
  std::lock_guard<std::mutex> lock(*st.errCs);
  return std::wstring(reinterpret_cast<const wchar_t*>(st.errBuf->Buf()),
                      st.errBuf->UsedSize() / sizeof(wchar_t));
}

// An engine whose read side waits until told to finish (or aborted) and whose write side
// records that it ran.
class StandInEngine : public Tarnwick {
 public:
  std::atomic<bool> finishRead{false};
  std::atomic<bool> writeRan{false};
  std::atomic<bool> writeEnded{false};
  std::atomic<int64_t> readLoops{0};

  // Prepares a job by hand, as registration would for a copy between two volumes.
  void Prepare(NotifyQueue* queue) {
    state.job = JobSpec{};
    state.job.bufSize = 64 << 20;
    state.job.notifyWnd = queue;
    notify = queue;
    state.errorMode = EM_NO_CONFIRM;
  }

  using Tarnwick::state;
  using Tarnwick::waitLevel;

 protected:
  void MainBody() override {
    while (!finishRead && !state.Aborted()) {
      Throttle();
      readLoops++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void WriteBody() override {
    writeRan = true;
    while (!finishRead && !state.Aborted())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writeEnded = true;
  }
};

struct Driver {
  std::atomic<int> ends{0};
  std::atomic<int> closes{0};
  std::atomic<bool> writeEndedAtEnd{false};
  StandInEngine* engine = nullptr;
  NotifyQueue queue{[this](const EngineEvent& event) {
    if (std::holds_alternative<CloseAsked>(event)) closes++;
    if (std::holds_alternative<JobEnded>(event)) {
      writeEndedAtEnd = engine->writeEnded.load();
      ends++;
    }
  }};
  void DispatchUntilEnd() {
    while (ends == 0) {
      queue.Dispatch();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.engine = &engine;
    engine.Prepare(&driver.queue);
  }
  Driver driver;  // outlives the engine, which may still post to it while ending
  StandInEngine engine;
};

TEST_F(Lifecycle, JobRunsEndsAfterItsWriteSideAndKeepsFinalFigures) {
  TransferStats st{};
  ASSERT_TRUE(engine.StartJob(&st));
  EXPECT_TRUE(engine.IsRunning());
  engine.finishRead = true;
  driver.DispatchUntilEnd();
  EXPECT_TRUE(engine.writeRan);
  EXPECT_TRUE(driver.writeEndedAtEnd) << "the end notice came before the write side finished";

  // After the end the clock is frozen.
  engine.GetStats(&st, true);
  uint32_t frozen = st.tickCount;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  engine.GetStats(&st, true);
  EXPECT_EQ(st.tickCount, frozen);
  EXPECT_TRUE(engine.EndJob());
  EXPECT_FALSE(engine.IsRunning());
  EXPECT_TRUE(engine.EndJob()) << "a second EndJob is harmless";
}

TEST_F(Lifecycle, SecondStartWithoutEndIsAnInternalErrorAndClosesTheDriver) {
  TransferStats st{};
  ASSERT_TRUE(engine.StartJob(&st));
  EXPECT_FALSE(engine.StartJob(nullptr));
  engine.GetStats(&st, false);
  EXPECT_NE(ErrorText(st).find(L"Internal error(Start(1/1/"), std::wstring::npos);
  EXPECT_TRUE(engine.state.Aborted());
  driver.DispatchUntilEnd();
  EXPECT_EQ(driver.closes, 1);
  engine.EndJob();
}

TEST_F(Lifecycle, AbortEndsTheJobInOrder) {
  ASSERT_TRUE(engine.StartJob());
  while (!engine.writeRan) std::this_thread::yield();
  engine.AbortJob(false);
  driver.DispatchUntilEnd();
  EXPECT_TRUE(driver.writeEndedAtEnd);
  TransferStats st{};
  engine.GetStats(&st, false);
  EXPECT_EQ(ErrorText(st), L" Aborted by User\n");
  engine.EndJob();
}

TEST_F(Lifecycle, SuspendedTimeIsNotJobTime) {
  ASSERT_TRUE(engine.StartJob());
  TransferStats st{};

  ASSERT_TRUE(engine.SuspendJob());
  EXPECT_FALSE(engine.SuspendJob());
  uint32_t startBefore = engine.state.startTick;
  uint32_t pausedAt = plat::TickCount();
  engine.GetStats(&st, false);
  uint32_t frozen = st.tickCount;
  // While suspended the read side makes no progress and the clock stands still.
  int64_t loops = engine.readLoops;
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  engine.GetStats(&st, false);
  EXPECT_EQ(st.tickCount, frozen);
  EXPECT_LE(engine.readLoops - loops, 1) << "the read side went on while suspended";
  uint32_t slept = plat::TickCount() - pausedAt;

  ASSERT_TRUE(engine.ResumeJob());
  EXPECT_FALSE(engine.ResumeJob());
  EXPECT_GE(engine.state.startTick - startBefore, slept) << "the pause was counted as job time";
  engine.finishRead = true;
  driver.DispatchUntilEnd();
  engine.EndJob();
}

// Throttle checks run on the test thread with a throttle state of its own.
class ThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCurrentThrottleState(&ts); }
  void TearDown() override { SetCurrentThrottleState(nullptr); }
  StandInEngine engine;
  ThrottleState ts;
};

TEST_F(ThrottleTest, LevelOneOnlySwitchesBackgroundMode) {
  engine.SetSpeed(1, false);
  engine.Throttle();
  EXPECT_TRUE(ts.lowPriority);
  EXPECT_EQ(ts.lastTick, 0) << "level 1 measures nothing";
  engine.SetSpeed(0, false);
  engine.Throttle();
  EXPECT_FALSE(ts.lowPriority);
}

TEST_F(ThrottleTest, Level95OnARotatingDiskSleepsItsCappedShare) {
  engine.SetSpeed(95, false);
  engine.Throttle();  // first call only measures
  ASSERT_NE(ts.lastTick, 0);
  // Pretend 100 ms of work since then: at 5 % share halved for a rotating disk the thread owes
  // 3,900 ms, of which one call pays at most 700.
  ts.lastTick -= 100;
  int64_t before = static_cast<int64_t>(plat::TickCount64());
  engine.Throttle();
  int64_t after = static_cast<int64_t>(plat::TickCount64());
  EXPECT_GE(after - before, 700);
  EXPECT_LE(ts.carry, 0);
  EXPECT_GE(ts.lastTick, before + 700);
}

TEST_F(ThrottleTest, OverpaidTimeIsCarriedToTheNextCall) {
  engine.SetSpeed(10, false);
  ts.traits = VT_SSD;
  ts.lastTick = static_cast<int64_t>(plat::TickCount64()) - 100;
  ts.carry = -1000;  // overpaid earlier: nothing is owed now
  engine.Throttle();
  EXPECT_LT(ts.carry, 0);
  EXPECT_GT(ts.carry, -1000) << "the work since the last call pays part of the overpayment";
}

TEST_F(ThrottleTest, AbortEndsAWaitAtTheSuspendLevel) {
  engine.SetSpeed(kSuspendWaitLevel, false);
  engine.Throttle();
  ts.lastTick -= 50;
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine.AbortJob(false);
  });
  engine.Throttle();  // returns only because of the abort
  aborter.join();
  EXPECT_TRUE(engine.state.Aborted());
}

}  // namespace

namespace {

// Registration checks, on real directories.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/twk-reg-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = utf::Decode(templ);
    src = dir + L"/src";
    dst = dir + L"/dst/";
    ASSERT_EQ(mkdir((std::string(templ) + "/src").c_str(), 0700), 0);
    job.bufSize = 64 << 20;
    job.errorMode = EM_NO_CONFIRM;
  }
  void TearDown() override {
    engine.EndJob();
    std::string cmd = "rm -rf '" + utf::Encode(dir) + "'";
    (void)!system(cmd.c_str());
  }
  bool Register() {
    PathArray srcs, dsts, none;
    srcs.AddPath(src.c_str());
    if (job.mode != JOB_DELETE) dsts.AddPath(dst.c_str());
    return engine.RegisterJob(job, srcs, dsts, none, none).accepted;
  }
  std::wstring Errors() {
    TransferStats st{};
    engine.GetStats(&st, false);
    return ErrorText(st);
  }

  std::wstring dir, src, dst;
  JobSpec job;
  StandInEngine engine;
};

TEST_F(Registration, BufferTooSmallForTheAsynchronousPieces) {
  struct Case {
    int64_t bufSize;
    int64_t maxOvlSize;
    int32_t maxOvlNum;
    const wchar_t* expected;  // nullptr: accepted
  } cases[] = {
      {511 << 10, 1 << 20, 1, L"Too small Main Buffer.\n need 3MB or over : \n"},
      {16 << 20, 1 << 20, 8, L"Too small Main Buffer.\n need 17MB or over : \n"},
      {17 << 20, 1 << 20, 8, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufSize);
    job.bufSize = c.bufSize, job.maxOvlSize = c.maxOvlSize, job.maxOvlNum = c.maxOvlNum;
    engine.EndJob();
    bool ok = Register();
    EXPECT_EQ(ok, c.expected == nullptr) << utf::Encode(Errors());
    // The error text of a job is emptied only when a job starts: look at its last line.
    if (c.expected) {
      EXPECT_TRUE(Errors().ends_with(c.expected)) << utf::Encode(Errors());
    }
  }
}

TEST_F(Registration, FollowingLinksIsRefusedForMoveAndDelete) {
  job.flags = JF_FOLLOW_REPARSE;
  for (int32_t mode : {JOB_MOVE, JOB_DELETE}) {
    job.mode = mode;
    engine.EndJob();
    EXPECT_FALSE(Register());
    EXPECT_TRUE(Errors().ends_with(L"Illegal Flags (junction/symlink) : \n"));
  }
  job.mode = JOB_COPY;
  engine.EndJob();
  EXPECT_TRUE(Register()) << utf::Encode(Errors());
}

TEST_F(Registration, DeletionFirstOnlyForSync) {
  job.flags = JF_DEL_BEFORE_COPY;
  job.mode = JOB_COPY;
  ASSERT_TRUE(Register());
  EXPECT_EQ(engine.state.isDeletePass, 0);
  EXPECT_EQ(engine.state.job.flags & JF_DEL_BEFORE_COPY, 0u);
  engine.EndJob();
  job.mode = JOB_SYNC;
  ASSERT_TRUE(Register());
  EXPECT_EQ(engine.state.isDeletePass, 1);
}

// Reading and writing take turns there, so one processor does: on a disk that gains from turns,
// or when the job says it is one disk.
TEST_F(Registration, OneProcessorWhenEverySourceIsOnTheDestinationDisk) {
  job.cpuAffinity = 2;
  ASSERT_TRUE(Register());
  EXPECT_EQ(engine.state.job.cpuAffinity, DiskTakesTurns(utf::Encode(src)) ? 1 : 2);
  engine.EndJob();
  job.cpuAffinity = 2;
  job.flags |= JF_FIX_SAMEDISK;
  ASSERT_TRUE(Register());
  EXPECT_EQ(engine.state.job.cpuAffinity, 1);
}

}  // namespace
