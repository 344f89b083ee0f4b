// The request ring between the read side and the write side: reservation, hand-over, same-disk
// batching, release order, the check word, and aborts that free waiting threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tarnwick.h"
#include "engine/throttle.h"
#include "platform/clock.h"
#include "platform/debug_log.h"

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;

// An engine with empty thread bodies whose ring is set up by hand, as the job start would.
class RingEngine : public Tarnwick {
 public:
  void SetUpRing(uint64_t size, bool sameDrive, uint32_t align = 4096,
                 uint32_t memAlignment = 4096) {
    state.job = JobSpec{};
    state.job.maxOvlNum = 8;
    state.job.maxOvlSize = 4 * kMiB;
    state.errorMode = EM_NO_CONFIRM;
    ASSERT_TRUE(reports.AllocBuffers());
    ASSERT_TRUE(mainBuf.AllocBuf(size, size));
    allocPos = releasePos = mainBuf.Buf();
    reqSeq = 1;
    isSameDrive = sameDrive;
    ioAlignUnit = align;
    memAlign = memAlignment;
    maxReadSize = 4 * kMiB;
    reqCv.Activate();
  }

  std::wstring ErrorText() {
    std::lock_guard<std::mutex> lock(reports.errCs);
    return std::wstring(reinterpret_cast<const wchar_t*>(reports.errBuf.Buf()),
                        reports.errBuf.UsedSize() / sizeof(wchar_t));
  }

  uint8_t* Start() { return mainBuf.Buf(); }
  int64_t Offset(const void* p) { return static_cast<const uint8_t*>(p) - mainBuf.Buf(); }

  // Under the lock: reserve and send, as a producer that needs no room to wait for.
  Request* Reserve(int64_t wantData, int64_t fileSize = 0, int32_t reqSize = RequestSize(16)) {
    CondVar::Guard lock(reqCv);
    return AllocReqBuf(reqSize, wantData, fileSize, nullptr);
  }
  bool Send(Request* req, int32_t cmd = REQ_FILE) {
    CondVar::Guard lock(reqCv);
    return SendRequest(cmd, req);
  }
  // Under the lock: the write side takes the next request and gives it straight back.
  Request* FetchAndRelease() {
    CondVar::Guard lock(reqCv);
    Request* req = FetchWriteReq();
    if (req) ReleaseReq(req);
    return req;
  }

  using Tarnwick::allocPos;
  using Tarnwick::AllocReqBuf;
  using Tarnwick::ChangeToWriteModeCore;
  using Tarnwick::curWriteReq;
  using Tarnwick::digestList;
  using Tarnwick::doneList;
  using Tarnwick::FetchWriteReq;
  using Tarnwick::heldList;
  using Tarnwick::isSameDrive;
  using Tarnwick::lastInQueue;
  using Tarnwick::mainBuf;
  using Tarnwick::maxReadSize;
  using Tarnwick::nearEnd;
  using Tarnwick::releasePos;
  using Tarnwick::ReleaseReq;
  using Tarnwick::reqCv;
  using Tarnwick::reqSeq;
  using Tarnwick::SendReq;
  using Tarnwick::SendRequest;
  using Tarnwick::state;
  using Tarnwick::verifyFlushState;
  using Tarnwick::WaitForConsumeQueue;
  using Tarnwick::waitLevel;
  using Tarnwick::writeList;

 protected:
  void MainBody() override {}
  void WriteBody() override {}
};

// Runs `call` on a thread of its own and tells whether it had to wait on the request condition
// before it returned. The first time it is seen waiting, `unblock` runs with the request lock
// held. Decided by the condition's waiter count, never by time.
bool RunAndSeeIfItWaits(RingEngine& e, const std::function<void()>& call,
                        const std::function<void()>& unblock) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  bool waited = false;
  for (;;) {
    {
      CondVar::Guard lock(e.reqCv);
      if (done) break;
      if (!waited && e.reqCv.Waiters() > 0) {
        waited = true;
        unblock();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  t.join();
  return waited;
}

void Abort(RingEngine& e) { e.state.isAbort = 1; }

// Debug lines seen while a test runs.
std::mutex debugMu;
std::vector<std::string> debugLines;
void CollectDebugLine(const char* line, size_t len) {
  std::lock_guard<std::mutex> lock(debugMu);
  debugLines.emplace_back(line, len);
}
int CountDebugLines(const char* text) {
  std::lock_guard<std::mutex> lock(debugMu);
  int n = 0;
  for (const std::string& line : debugLines)
    if (line.find(text) != std::string::npos) n++;
  return n;
}
struct DebugCapture {
  DebugCapture() {
    std::lock_guard<std::mutex> lock(debugMu);
    debugLines.clear();
    SetDebugSink(CollectDebugLine);
  }
  ~DebugCapture() { SetDebugSink(nullptr); }
};

// ---------------------------------------------------------------------------------------------
// Producer and consumer moving a large amount of data through the ring.

struct Payload {
  uint64_t index;  // the producer's count, so the request's seq is index + 2
  uint32_t dataSize;
  uint32_t magic;
};
constexpr uint32_t kPayloadMagic = 0x52494E47;

uint64_t PatternWord(uint64_t seq, uint64_t i) {
  return seq * 0x9E3779B97F4A7C15ULL + i * 0xD6E8FEB86659FD93ULL + 1;
}

struct StreamCase {
  const char* name;
  bool sameDrive;
  uint32_t ioAlign;
  uint32_t memAlign;
  int64_t totalBytes;
};

class RingStream : public ::testing::TestWithParam<StreamCase> {};

// The producer reserves up to three requests before it sends them (as overlapped reads do),
// asks for data areas of every size up to 3 MiB (more than the 2 MiB chunk limit, so areas are
// cut, shortened at the end of the ring and placed at its start), fills each with a pattern of
// its sequence number and now and then waits for the write side to catch up. The consumer
// checks order, payload and pattern, gives requests back in three ways (by the next fetch, at
// once, or later from doneList in shuffled order) and, in same-disk mode, records batches.
TEST_P(RingStream, EveryRequestArrivesOnceInOrderWithItsData) {
  const StreamCase& c = GetParam();
  DebugCapture capture;
  RingEngine e;
  const int64_t ringSize = 16 * kMiB;
  e.SetUpRing(ringSize, c.sameDrive, c.ioAlign, c.memAlign);
  e.maxReadSize = 2 * kMiB;

  std::vector<uint64_t> waitSeqs;  // last seq sent before each WaitForConsumeQueue
  int64_t producedRequests = 0, shortened = 0, placedAtStart = 0;

  struct Batch {
    uint64_t firstSeq, lastSeq;
    int64_t bytes;
  };
  std::vector<Batch> batches;
  int64_t consumed = 0, consumedBytes = 0, seqErrors = 0, dataErrors = 0, layoutErrors = 0;
  int64_t midBatchSends = 0;

  std::thread consumer([&] {
    std::mt19937_64 rng(7);
    std::vector<Request*> kept;  // processed, but their data must stay valid a while longer
    CondVar::Guard lock(e.reqCv);
    uint64_t expectSeq = 2;
    uint64_t batchSeq = 0;
    for (;;) {
      bool newBatch = e.writeList.Empty();
      if (newBatch) {
        // Nothing queued: finish the kept requests before waiting, as the write side does.
        std::shuffle(kept.begin(), kept.end(), rng);
        for (Request* r : kept) e.ReleaseReq(r);
        kept.clear();
        if (!e.doneList.Empty()) layoutErrors++;  // something was not given back
      }
      Request* req = e.FetchWriteReq();
      if (!req) break;
      if (c.sameDrive) {
        // The first fetch opens a batch too: the read side may have filled the ring and handed
        // it over before this thread first looked.
        if (newBatch || batches.empty()) {
          batchSeq = e.reqSeq;
          batches.push_back({req->seq, req->seq, 0});
        } else if (e.reqSeq != batchSeq) {
          midBatchSends++;  // the read side sent while the write side was still emptying
        }
        batches.back().lastSeq = req->seq;
      }
      if (req->seq != expectSeq) seqErrors++;
      expectSeq = req->seq + 1;
      int32_t cmd = req->cmd;
      Payload p;
      std::memcpy(&p, req->stat, sizeof p);
      uint8_t* from = req->buf ? req->buf : reinterpret_cast<uint8_t*>(req);
      uint8_t* to = reinterpret_cast<uint8_t*>(req) + (req->reqSize + 7) / 8 * 8;
      if (c.sameDrive) batches.back().bytes += to - from;
      if (from < e.Start() || to > e.Start() + ringSize || p.magic != kPayloadMagic ||
          p.index + 2 != req->seq || p.dataSize != req->dataSize || req->dataSize > req->bufSize ||
          (req->buf && (e.Offset(req->buf) % c.memAlign != 0 || req->bufSize % c.ioAlign != 0 ||
                        req->buf + req->bufSize != reinterpret_cast<uint8_t*>(req))))
        layoutErrors++;

      // The data is read without the lock, as the write side's I/O does.
      e.reqCv.UnLock();
      const uint64_t* words = reinterpret_cast<const uint64_t*>(req->buf);
      for (uint64_t i = 0; i < req->dataSize / 8; i++)
        if (words[i] != PatternWord(req->seq, i)) {
          dataErrors++;
          break;
        }
      e.reqCv.Lock();
      consumed++;
      consumedBytes += req->dataSize;

      switch (rng() % 4) {
        case 0: e.ReleaseReq(req); break;
        case 1:
          if (kept.size() < 4) {
            e.doneList.PushHead(req);
            e.curWriteReq = nullptr;
            kept.push_back(req);
          }
          break;
        default: break;  // the next fetch gives it back
      }
      if (cmd == REQ_END) break;
    }
    for (Request* r : kept) e.ReleaseReq(r);
    if (e.curWriteReq) e.ReleaseReq(e.curWriteReq);
  });

  std::mt19937_64 rng(c.totalBytes ^ (c.sameDrive ? 1 : 2));
  int64_t producedBytes = 0;
  auto produce = [&] {
    uint64_t index = 0;
    std::deque<Request*> unsent;
    auto sendAll = [&] {
      CondVar::Guard lock(e.reqCv);
      bool ok = true;
      for (Request* r : unsent) ok &= e.SendRequest(REQ_FILE, r);
      unsent.clear();
      return ok;
    };
    while (producedBytes < c.totalBytes) {
      int64_t want = rng() % 10 == 0 ? 0 : 1 + static_cast<int64_t>(rng() % (3 * kMiB));
      int64_t fileSize = rng() % 3 == 0 ? static_cast<int64_t>(rng() % (40 * kMiB)) : 0;
      Request* req;
      {
        CondVar::Guard lock(e.reqCv);
        // An odd header length: the ring must round it the same way when it gives it back.
        req = e.AllocReqBuf(RequestSize(sizeof(Payload) + 5), want, fileSize, nullptr);
      }
      ASSERT_NE(req, nullptr);
      if (req->buf == e.Start() || (!req->buf && reinterpret_cast<uint8_t*>(req) == e.Start()))
        placedAtStart++;
      if (want != 0 && fileSize == 0 && req->bufSize < std::min<int64_t>(want, 2 * kMiB))
        shortened++;
      uint64_t seq = index + 2;  // one producer, sending in reservation order
      uint32_t dataSize = req->bufSize;
      if (dataSize && rng() % 2) dataSize = static_cast<uint32_t>(rng() % dataSize) & ~7u;
      uint64_t* words = reinterpret_cast<uint64_t*>(req->buf);
      for (uint64_t i = 0; i < dataSize / 8; i++) words[i] = PatternWord(seq, i);
      req->dataSize = dataSize;
      Payload p{index, dataSize, kPayloadMagic};
      std::memcpy(req->stat, &p, sizeof p);
      unsent.push_back(req);
      index++;
      producedRequests++;
      producedBytes += dataSize;
      if (unsent.size() >= 1 + rng() % 3) {
        ASSERT_TRUE(sendAll());
      }
      if (rng() % 150 == 0) {
        ASSERT_TRUE(sendAll());
        {
          CondVar::Guard lock(e.reqCv);
          waitSeqs.push_back(e.reqSeq);
        }
        e.WaitForConsumeQueue();
      }
    }
    ASSERT_TRUE(sendAll());
    Payload endPayload{index, 0, kPayloadMagic};
    Request* endReq = e.Reserve(0, 0, RequestSize(sizeof(Payload) + 5));
    ASSERT_NE(endReq, nullptr);
    ASSERT_TRUE(e.SendReq(REQ_END, endReq, &endPayload, sizeof endPayload));
    producedRequests++;
    {
      CondVar::Guard lock(e.reqCv);
      waitSeqs.push_back(e.reqSeq);
    }
    e.WaitForConsumeQueue();
  };
  produce();
  if (HasFatalFailure()) Abort(e);  // let the consumer go
  consumer.join();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(consumed, producedRequests);
  EXPECT_EQ(consumedBytes, producedBytes);
  EXPECT_EQ(seqErrors, 0);
  EXPECT_EQ(dataErrors, 0) << "a data area was overwritten while in flight";
  EXPECT_EQ(layoutErrors, 0);
  // How often each happens depends on how the two threads interleave on a loaded machine; the
  // exact rules have tests of their own.
  EXPECT_GT(placedAtStart, 0) << "the ring should have wrapped";
  EXPECT_GT(shortened, 0) << "data areas at the end of the ring should have been shortened";
  EXPECT_TRUE(e.ErrorText().empty()) << std::string(e.ErrorText().begin(), e.ErrorText().end());
  {
    CondVar::Guard lock(e.reqCv);
    EXPECT_EQ(e.allocPos, e.Start());
    EXPECT_EQ(e.releasePos, e.Start());
    EXPECT_TRUE(e.writeList.Empty() && e.heldList.Empty() && e.doneList.Empty());
  }
  EXPECT_EQ(CountDebugLines("WaitForConsumeQueue\n"), static_cast<int>(waitSeqs.size()));

  if (c.sameDrive) {
    EXPECT_EQ(midBatchSends, 0) << "the write side saw requests while the read side went on";
    // A batch that did not end at a WaitForConsumeQueue ended because the ring ran full.
    int fullBatches = 0;
    for (const Batch& b : batches) {
      bool endedByWait = std::find(waitSeqs.begin(), waitSeqs.end(), b.lastSeq) != waitSeqs.end();
      if (endedByWait) continue;
      fullBatches++;
      // A full ring less what a full ring may leave unused: the tail skipped at the wrap (under
      // 1 MiB + a unit), the gap too small for the next request (under 2 MiB + a unit) and the
      // producer's own unsent reservations (at most two of 2 MiB): at least half the ring.
      EXPECT_GE(b.bytes, ringSize / 2) << "batch " << b.firstSeq << ".." << b.lastSeq;
    }
    EXPECT_GT(fullBatches, 20);
    EXPECT_GE(CountDebugLines("ChangeToWriteModeCore in AllocReqBuf\n"), fullBatches);
    EXPECT_LE(static_cast<int>(batches.size()),
              CountDebugLines("ChangeToWriteModeCore in AllocReqBuf\n") +
                  static_cast<int>(waitSeqs.size()));
  } else {
    EXPECT_EQ(CountDebugLines("ChangeToWriteModeCore in AllocReqBuf\n"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ring, RingStream,
                         ::testing::Values(StreamCase{"OtherDisk", false, 4096, 4096, 1 << 30},
                                           StreamCase{"OtherDiskSmallUnits", false, 512, 512,
                                                      1 << 30},
                                           StreamCase{"SameDisk", true, 512, 4096, 1 << 30}),
                         [](const ::testing::TestParamInfo<StreamCase>& param) {
                           return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Placement at the end of the ring.

// A request larger than the free tail, with at least 1 MiB + one unit still free there, gets a
// data area shortened to a multiple of 256 KiB at once; with less it goes to the start.
TEST(RingPlacement, ShortensTheDataAreaOrWrapsByTheFreeTail) {
  struct Case {
    int64_t firstData;  // data area of the request in flight at the start of the ring
    int64_t want;
    bool wraps;
    int64_t expectBufSize;
  };
  const int64_t hdr = RequestSize(16);
  const Case cases[] = {
      // 8 MiB ring, first request 6 MiB: the tail is 2 MiB - 4 KiB.
      {6 * kMiB, 3 * kMiB, false, 1792 * kKiB},
      // First request 6.5 MiB: tail 1.5 MiB - 4 KiB, still more than 1 MiB + 4 KiB.
      {6 * kMiB + 512 * kKiB, 3 * kMiB, false, 1280 * kKiB},
      // A request that fits the tail is not shortened.
      {6 * kMiB, 1 * kMiB, false, 1 * kMiB},
      // Exactly 1 MiB + 4 KiB free: still shortened.
      {7 * kMiB - 8 * kKiB, 2 * kMiB, false, 1 * kMiB},
      // 1 MiB free: too short, the request goes to the start and waits for the first one.
      {7 * kMiB - 4 * kKiB, 2 * kMiB, true, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstData);
    RingEngine e;
    e.SetUpRing(8 * kMiB, false);
    e.maxReadSize = 8 * kMiB;
    Request* first = e.Reserve(c.firstData);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(e.Send(first));
    Request* second = nullptr;
    bool waited = RunAndSeeIfItWaits(
        e, [&] { second = e.Reserve(c.want); },
        [&] {
          // Only a wrapped request has to wait: the write side gives the first one back.
          Request* r = e.FetchWriteReq();
          ASSERT_EQ(r, first);
          e.ReleaseReq(r);
        });
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(waited, c.wraps);
    EXPECT_EQ(second->bufSize, c.expectBufSize);
    if (c.wraps) {
      EXPECT_EQ(second->buf, e.Start());
    } else {
      EXPECT_EQ(e.Offset(second->buf), (c.firstData + hdr + 4095) / 4096 * 4096);
      EXPECT_LE(e.Offset(second) + hdr, 8 * kMiB);
    }
    EXPECT_TRUE(e.ErrorText().empty());
  }
}

// With the tail too short the request goes to the start and waits until the write side has
// given back enough from the front; it never touches the requests still in flight.
TEST(RingPlacement, WrapWaitsForReleaseFromTheFront) {
  RingEngine e;
  e.SetUpRing(8 * kMiB, false);
  e.maxReadSize = 8 * kMiB;
  Request* a1 = e.Reserve(3 * kMiB);
  Request* a2 = e.Reserve(4 * kMiB + 512 * kKiB);
  ASSERT_TRUE(e.Send(a1));
  ASSERT_TRUE(e.Send(a2));
  Request* b = nullptr;
  int64_t freeAfter = 0;
  bool waited = RunAndSeeIfItWaits(
      e,
      [&] {
        CondVar::Guard lock(e.reqCv);
        b = e.AllocReqBuf(RequestSize(16), 2 * kMiB, 0, &freeAfter);
      },
      [&] {
        Request* r = e.FetchWriteReq();
        ASSERT_EQ(r, a1);
        e.ReleaseReq(r);
        EXPECT_EQ(e.releasePos, reinterpret_cast<uint8_t*>(a1) + (RequestSize(16) + 7) / 8 * 8);
      });
  EXPECT_TRUE(waited);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->buf, e.Start());
  EXPECT_EQ(b->bufSize, 2 * kMiB);
  EXPECT_LT(reinterpret_cast<uint8_t*>(b) + RequestSize(16), a2->buf)
      << "overlaps a request in flight";
  // The ring is wrapped now: the free space is what lies between the two positions.
  EXPECT_EQ(freeAfter, e.releasePos - e.allocPos);
  // a2 still arrives intact and in order.
  Request* r = e.FetchAndRelease();
  EXPECT_EQ(r, a2);
}

// When nothing is in flight the reservation succeeds at once, wherever it goes: at the start of
// an emptied ring, or wrapped in front of a request the producer reserved but has not sent.
TEST(RingPlacement, ImmediateWhenEveryListIsEmpty) {
  RingEngine e;
  e.SetUpRing(8 * kMiB, false);
  e.maxReadSize = 8 * kMiB;

  // Everything given back: the ring is empty and both positions are at the start again.
  ASSERT_TRUE(e.Send(e.Reserve(5 * kMiB)));
  ASSERT_TRUE(e.Send(e.Reserve(2 * kMiB)));
  e.FetchAndRelease();
  EXPECT_NE(e.releasePos, e.Start());
  e.FetchAndRelease();
  EXPECT_EQ(e.allocPos, e.Start());
  EXPECT_EQ(e.releasePos, e.Start());
  Request* r = nullptr;
  EXPECT_FALSE(RunAndSeeIfItWaits(
      e, [&] { r = e.Reserve(1 * kMiB); }, [&] { Abort(e); }));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->buf, e.Start());
  ASSERT_TRUE(e.Send(r));
  e.FetchAndRelease();

  // A sent-and-released request at the front, an unsent reservation behind it up to near
  // the end: the next one wraps to the start and does not wait.
  ASSERT_TRUE(e.Send(e.Reserve(3 * kMiB)));
  Request* unsent = e.Reserve(4 * kMiB + 768 * kKiB);
  e.FetchAndRelease();
  EXPECT_TRUE(e.writeList.Empty() && e.doneList.Empty() && e.curWriteReq == nullptr);
  Request* b = nullptr;
  EXPECT_FALSE(RunAndSeeIfItWaits(
      e, [&] { b = e.Reserve(2 * kMiB); }, [&] { Abort(e); }));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->buf, e.Start());
  EXPECT_LT(reinterpret_cast<uint8_t*>(b) + RequestSize(16), unsent->buf);
  EXPECT_FALSE(e.state.Aborted());
}

// The data area follows the chunk limit, the slow-down and the split of medium-sized files into
// about as many pieces as reads may be in flight.
TEST(RingPlacement, DataAreaSizeFollowsLimitSlowDownAndOverlappedPieces) {
  struct Case {
    const char* what;
    int64_t fileSize;
    int32_t maxOvlNum;
    int64_t maxOvlSize;
    uint32_t waitLevel;
    uint64_t flags;
    int64_t expect;
  };
  const Case cases[] = {
      {"10 MiB in 8 reads of at most 4 MiB: 1.25 MiB each, so 1 MiB", 10 * kMiB, 8, 4 * kMiB, 0, 0,
       1 * kMiB},
      {"1 MiB in 8: 128 KiB each, at least 256 KiB", 1 * kMiB, 8, 4 * kMiB, 0, 0, 256 * kKiB},
      {"small files are not split", 512 * kKiB - 1, 8, 4 * kMiB, 0, 0, 4 * kMiB},
      {"large files read in whole chunks", 32 * kMiB, 8, 4 * kMiB, 0, 0, 4 * kMiB},
      {"no overlapped reads, no split", 10 * kMiB, 1, 4 * kMiB, 0, 0, 4 * kMiB},
      {"at most 20 pieces: 40 MiB / 20 = 2 MiB", 40 * kMiB, 32, 4 * kMiB, 0, 0, 2 * kMiB},
      {"3 MiB in 2: 1.5 MiB each, so 1 MiB", 3 * kMiB, 2, 4 * kMiB, 0, 0, 1 * kMiB},
      {"slow-down at level 10: 1 MiB", 0, 8, 4 * kMiB, 10, JF_AUTOSLOW_IO, 1 * kMiB},
      {"slow-down above level 10: 256 KiB", 0, 8, 4 * kMiB, 11, JF_AUTOSLOW_IO, 256 * kKiB},
      {"throttled without slow-down: full chunks", 0, 8, 4 * kMiB, 50, 0, 4 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RingEngine e;
    e.SetUpRing(32 * kMiB, false);
    e.state.job.maxOvlNum = c.maxOvlNum;
    e.state.job.maxOvlSize = c.maxOvlSize;
    e.state.job.flags = c.flags;
    e.waitLevel = c.waitLevel;
    e.maxReadSize = 4 * kMiB;
    Request* r = e.Reserve(16 * kMiB, c.fileSize);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->bufSize, c.expect);
    EXPECT_EQ(r->dataSize, 0u);
    EXPECT_EQ(r->flag, 0);
  }
}

// The request's own fields and the ring's outputs.
TEST(RingPlacement, LayoutNearEndAndFreeSpace) {
  RingEngine e;
  e.SetUpRing(8 * kMiB, true, 512, 4096);
  e.maxReadSize = 8 * kMiB;
  int64_t freeOut = -1;
  Request* r;
  {
    CondVar::Guard lock(e.reqCv);
    r = e.AllocReqBuf(RequestSize(13), 5000, 0, &freeOut);
  }
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->buf, e.Start());
  EXPECT_EQ(r->bufSize, 5120u);  // 5000 rounded up to 512
  EXPECT_EQ(reinterpret_cast<uint8_t*>(r), e.Start() + 5120);
  EXPECT_EQ(r->reqSize, RequestSize(13));
  EXPECT_EQ(e.allocPos, e.Start() + 5120 + (RequestSize(13) + 7) / 8 * 8);
  EXPECT_EQ(freeOut, 8 * kMiB - e.Offset(e.allocPos));
  EXPECT_FALSE(e.nearEnd);

  // Without data the header follows right behind, unaligned to memAlign.
  Request* h = e.Reserve(0);
  EXPECT_EQ(h->buf, nullptr);
  EXPECT_EQ(h->bufSize, 0u);
  EXPECT_EQ(e.Offset(h), 5120 + (RequestSize(13) + 7) / 8 * 8);

  // Same-disk mode: less than 1.25 MiB left behind the request sets nearEnd.
  Request* big = e.Reserve(6 * kMiB + 768 * kKiB);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(e.nearEnd);
  e.isSameDrive = false;
  Request* small = e.Reserve(4096);
  ASSERT_NE(small, nullptr);
  EXPECT_FALSE(e.nearEnd) << "only same-disk mode hands files over early";
}

// A request larger than the whole ring cannot be placed: a fatal internal error, not a hang.
TEST(RingPlacement, RequestLargerThanTheRingIsAnInternalError) {
  RingEngine e;
  e.SetUpRing(2 * kMiB, false);
  ASSERT_TRUE(e.Send(e.Reserve(64 * kKiB)));  // something in flight, so a wait would never end
  Request* r = e.Reserve(0, 0, static_cast<int32_t>(3 * kMiB));
  EXPECT_EQ(r, nullptr);
  EXPECT_TRUE(e.state.Aborted());
  EXPECT_NE(e.ErrorText().find(L"Internal Error(ring position)"), std::wstring::npos);
}

// ---------------------------------------------------------------------------------------------
// Hand-over and release.

TEST(RingHandOver, SameDiskRequestsWaitUntilTheRingIsFullOrTheReadSideWaits) {
  DebugCapture capture;
  RingEngine e;
  e.SetUpRing(8 * kMiB, true);
  e.maxReadSize = 8 * kMiB;
  // Seven 1 MiB requests fill the ring up to its last MiB; the write side sees none of them.
  std::vector<Request*> sent;
  for (int i = 0; i < 7; i++) {
    Request* r = e.Reserve(kMiB);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(e.Send(r));
    sent.push_back(r);
  }
  EXPECT_EQ(e.heldList.count, 7);
  EXPECT_EQ(e.writeList.count, 0);

  // The eighth does not fit: the read side hands the held requests over and waits until the
  // write side has emptied the ring.
  Request* eighth = nullptr;
  int64_t handedOver = -1;
  std::vector<Request*> fetched;
  bool waited = RunAndSeeIfItWaits(
      e, [&] { eighth = e.Reserve(kMiB); },
      [&] {
        handedOver = e.writeList.count;
        EXPECT_EQ(e.heldList.count, 0);
        while (!e.writeList.Empty()) {
          fetched.push_back(e.FetchWriteReq());
          EXPECT_EQ(e.lastInQueue, e.writeList.Empty());
        }
        e.ReleaseReq(e.curWriteReq);
      });
  EXPECT_TRUE(waited);
  EXPECT_EQ(handedOver, 7);
  EXPECT_EQ(fetched, sent);
  ASSERT_NE(eighth, nullptr);
  EXPECT_EQ(eighth->buf, e.Start());
  EXPECT_EQ(CountDebugLines("ChangeToWriteModeCore in AllocReqBuf\n"), 1);

  // WaitForConsumeQueue hands over what is held and returns once it is all written.
  ASSERT_TRUE(e.Send(eighth));
  ASSERT_TRUE(e.SendReq(REQ_RETURN_PARENT, nullptr, nullptr, 0));
  EXPECT_EQ(e.heldList.count, 2);
  std::vector<int32_t> cmds;
  waited = RunAndSeeIfItWaits(
      e, [&] { e.WaitForConsumeQueue(); },
      [&] {
        while (Request* r = e.writeList.Empty() ? nullptr : e.FetchWriteReq())
          cmds.push_back(r->cmd);
        e.ReleaseReq(e.curWriteReq);
      });
  EXPECT_TRUE(waited);
  EXPECT_EQ(cmds, (std::vector<int32_t>{REQ_FILE, REQ_RETURN_PARENT}));
  EXPECT_EQ(CountDebugLines("WaitForConsumeQueue\n"), 1);
  EXPECT_EQ(e.allocPos, e.Start());
  EXPECT_EQ(e.releasePos, e.Start());
}

TEST(RingHandOver, RequestsGoToTheListOfTheirStage) {
  struct Case {
    const char* what;
    bool sameDrive;
    uint32_t verifyFlags;
    bool listingOnly;
    RequestList RingEngine::*list;
  };
  const Case cases[] = {
      {"other disk: straight to the write side", false, 0, false, &RingEngine::writeList},
      {"same disk: held", true, 0, false, &RingEngine::heldList},
      {"verify: source digests first", true, VF_VERIFY, false, &RingEngine::digestList},
      {"digest only: source digests first", false, VF_DIGEST_ONLY, false, &RingEngine::digestList},
      {"listing only: no digests", false, VF_VERIFY, true, &RingEngine::writeList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RingEngine e;
    e.SetUpRing(4 * kMiB, c.sameDrive);
    e.state.job.verifyFlags = c.verifyFlags;
    e.state.isListingOnly = c.listingOnly;
    const int32_t payload[2] = {3, 1};
    ASSERT_TRUE(e.SendReq(REQ_SOURCE, nullptr, payload, sizeof payload));
    RequestList& list = e.*c.list;
    ASSERT_EQ(list.count, 1);
    Request* r = list.tail;
    EXPECT_EQ(r->cmd, REQ_SOURCE);
    EXPECT_EQ(r->seq, 2u);
    EXPECT_EQ(r->bufSize, 0u);
    EXPECT_EQ(r->reqSize, RequestSize(sizeof payload));
    EXPECT_EQ(std::memcmp(r->stat, payload, sizeof payload), 0);
    EXPECT_EQ(e.writeList.count + e.heldList.count + e.digestList.count, 1);
  }
}

// Space goes back in the order it was reserved, whatever order the write side finishes in.
TEST(RingHandOver, KeptRequestsGoBackInReservationOrder) {
  RingEngine e;
  e.SetUpRing(8 * kMiB, false);
  Request* r[4];
  for (Request*& x : r) {
    x = e.Reserve(kMiB, 0, RequestSize(13));
    ASSERT_TRUE(e.Send(x));
  }
  CondVar::Guard lock(e.reqCv);
  auto end = [](Request* x) {
    return reinterpret_cast<uint8_t*>(x) + (RequestSize(13) + 7) / 8 * 8;
  };
  // r0 and r1 stay valid after processing (writes in flight); r2 is being processed.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(e.FetchWriteReq(), r[i]);
    e.doneList.PushHead(r[i]);
    e.curWriteReq = nullptr;
  }
  ASSERT_EQ(e.FetchWriteReq(), r[2]);
  uint8_t* before = e.releasePos;
  e.ReleaseReq(r[1]);  // r0 is still needed: nothing goes back yet
  EXPECT_EQ(e.releasePos, before);
  e.ReleaseReq(r[2]);
  EXPECT_EQ(e.releasePos, before);
  EXPECT_EQ(e.curWriteReq, nullptr);
  e.ReleaseReq(r[0]);  // now all three go back
  EXPECT_EQ(e.releasePos, end(r[2]));
  EXPECT_TRUE(e.doneList.Empty());
  // The fetch gives back the request it replaces.
  ASSERT_EQ(e.FetchWriteReq(), r[3]);
  e.ReleaseReq(r[3]);
  EXPECT_EQ(e.releasePos, e.Start()) << "an emptied ring starts over";
  EXPECT_EQ(e.allocPos, e.Start());
  EXPECT_TRUE(e.ErrorText().empty());

  // Giving a request back twice is an internal fault.
  e.reqCv.UnLock();
  Request* x = e.Reserve(kMiB);
  ASSERT_TRUE(e.Send(x));
  e.reqCv.Lock();
  ASSERT_EQ(e.FetchWriteReq(), x);
  e.ReleaseReq(x);
  e.ReleaseReq(x);
  EXPECT_TRUE(e.state.Aborted());
  e.reqCv.UnLock();
  EXPECT_NE(e.ErrorText().find(L"Internal Error(release)"), std::wstring::npos);
  e.reqCv.Lock();
}

// ---------------------------------------------------------------------------------------------
// The check word.

TEST(RingCheckWord, SendingARequestTwiceStopsTheJob) {
  RingEngine e;
  e.SetUpRing(4 * kMiB, false);
  Request* r = e.Reserve(64 * kKiB);
  ASSERT_TRUE(e.Send(r, REQ_FILE));
  EXPECT_FALSE(e.Send(r, REQ_DATA));
  EXPECT_TRUE(e.state.Aborted());
  EXPECT_NE(e.ErrorText().find(L"Internal Error(seed) : "), std::wstring::npos)
      << std::string(e.ErrorText().begin(), e.ErrorText().end());
  // The request keeps the number and command it was first sent with, and is queued once.
  EXPECT_EQ(e.writeList.count, 1);
  EXPECT_EQ(r->seq, 2u);
  EXPECT_EQ(r->cmd, REQ_FILE);
  EXPECT_EQ(e.reqSeq, 2u);
}

TEST(RingCheckWord, DamagedRequestIsRefusedByTheWriteSide) {
  RingEngine e;
  e.SetUpRing(4 * kMiB, false);
  Request* r = e.Reserve(0);
  ASSERT_TRUE(e.Send(r));
  r->check ^= 1;
  EXPECT_EQ(e.FetchAndRelease(), nullptr);
  EXPECT_TRUE(e.state.Aborted());
  EXPECT_NE(e.ErrorText().find(L"Internal Error(canaryw)"), std::wstring::npos);
}

// ---------------------------------------------------------------------------------------------
// Aborts.

TEST(RingAbort, AbortReleasesEveryWaiter) {
  // A producer waiting for room gets no request: the space is still in use.
  {
    RingEngine e;
    e.SetUpRing(4 * kMiB, false);
    e.maxReadSize = 4 * kMiB;
    ASSERT_TRUE(e.Send(e.Reserve(3 * kMiB)));
    Request* r = reinterpret_cast<Request*>(1);
    EXPECT_TRUE(RunAndSeeIfItWaits(
        e, [&] { r = e.Reserve(2 * kMiB); }, [&] { Abort(e); }));
    EXPECT_EQ(r, nullptr);
  }
  // A write side waiting for requests.
  {
    RingEngine e;
    e.SetUpRing(4 * kMiB, false);
    Request* r = reinterpret_cast<Request*>(1);
    EXPECT_TRUE(RunAndSeeIfItWaits(
        e,
        [&] {
          CondVar::Guard lock(e.reqCv);
          r = e.FetchWriteReq();
        },
        [&] { Abort(e); }));
    EXPECT_EQ(r, nullptr);
  }
  // A read side waiting for the write side to empty the ring.
  struct Case {
    const char* what;
    bool sameDrive;
    bool core;  // ChangeToWriteModeCore itself rather than WaitForConsumeQueue
  };
  for (const Case& c : {Case{"WaitForConsumeQueue, other disk", false, false},
                        Case{"WaitForConsumeQueue, same disk", true, false},
                        Case{"ChangeToWriteModeCore", true, true}}) {
    SCOPED_TRACE(c.what);
    RingEngine e;
    e.SetUpRing(4 * kMiB, c.sameDrive);
    ASSERT_TRUE(e.Send(e.Reserve(kMiB)));
    bool result = true;
    EXPECT_TRUE(RunAndSeeIfItWaits(
        e,
        [&] {
          if (!c.core) return e.WaitForConsumeQueue();
          CondVar::Guard lock(e.reqCv);
          result = e.ChangeToWriteModeCore();
        },
        [&] { Abort(e); }));
    EXPECT_FALSE(result && c.core);
    EXPECT_FALSE(e.Send(e.Reserve(0))) << "nothing is sent once the job is aborted";
  }
}

// Waiting for the other side does not count as working time for the speed throttle.
TEST(RingAbort, WaitingTimeIsTakenOutOfTheThrottleMeasurement) {
  for (uint32_t level : {0u, 50u}) {
    SCOPED_TRACE(level);
    RingEngine e;
    e.SetUpRing(4 * kMiB, false);
    e.waitLevel = level;
    int64_t before = 0, after = 0;
    EXPECT_TRUE(RunAndSeeIfItWaits(
        e,
        [&] {
          ThrottleState throttle;
          throttle.lastTick = static_cast<int64_t>(plat::TickCount64());
          before = throttle.lastTick;
          SetCurrentThrottleState(&throttle);
          {
            CondVar::Guard lock(e.reqCv);
            e.FetchWriteReq();
          }
          SetCurrentThrottleState(nullptr);
          after = throttle.lastTick;
        },
        [&] {
          // The waiter cannot leave its wait while this holds the lock.
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          Abort(e);
        }));
    if (level == 0) EXPECT_EQ(after, before);
    else EXPECT_GE(after - before, 25);
  }
}

}  // namespace
