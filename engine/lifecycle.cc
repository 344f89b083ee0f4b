// The life of the engine object and of one job in it: construction, registration, buffers,
// threads, the end of a job, and the driver's controls (stats, suspend, resume).
#include "engine/tarnwick.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "engine/job_kind.h"
#include "engine/notify_queue.h"
#include "engine/throttle.h"
#include "foundation/text_format.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/process_info.h"

namespace {

constexpr uint64_t kListingOnlyMainBuf = 128 * 1024;
constexpr int kJoinSliceMs = 1000;

}  // namespace

Tarnwick::Tarnwick()
    : srcPath(new wchar_t[kPathBufLen]()),
      dstPath(new wchar_t[kPathBufLen]()),
      confirmPath(new wchar_t[kPathBufLen]()) {
  hasBackupPriv = plat::HasCapability(plat::Capability::DacReadSearch);
  hasSecurityPriv = plat::HasCapability(plat::Capability::SysAdmin);
  mainBuf.SetExcludeFromDump(true);
  registry.Open();
  drives.SetRegistry(&registry);
  registry.SetDriveGroups(&drives);
}

Tarnwick::~Tarnwick() {
  // EndJob unregisters through the registry, so it has to run before Close.
  EndJob();
  registry.Close();
}

void Tarnwick::FatalError(const wchar_t* message, const wchar_t* path) {
  ConfirmErr(message, path, CEF_STOP | CEF_NOSYSMSG);
}

// ---- Buffers.

bool Tarnwick::AllocJobBuffers() {
  const JobSpec& js = state.job;
  if (!reports.AllocBuffers()) return false;
  if (JobKindOf(js.mode).writeThread) {
    uint64_t size = kListingOnlyMainBuf;
    if (!state.isListingOnly) {
      int64_t perBatch = static_cast<int64_t>(js.maxOvlNum) * js.maxOvlSize;
      // Adds 4096 bytes per full batch, plus 16384: with bufSize 32 MiB and 8 operations of 1 MiB,
      // a batch is 8 MiB, so the size is 33554432 + 4 * 4096 + 16384 = 33587200. The max()
      // prevents a division by zero.
      size = js.bufSize + 4096 * (js.bufSize / std::max<int64_t>(perBatch, 1)) + 16384;
    }
    if (!mainBuf.AllocBuf(size, size)) {
      ConfirmErr(L"Can't alloc memory(mainBuf)", nullptr, CEF_STOP | CEF_NOSYSMSG);
      return false;
    }
  }
  allocPos = releasePos = mainBuf.Buf();
  return AllocSideBuffers();
}

void Tarnwick::FreeJobBuffers() {
  FreeSideBuffers();
  if (mainBuf.Buf()) mainBuf.FreeBuf();
  allocPos = releasePos = nullptr;
  reports.FreeListBuffer();
}

// ---- Threads.

void Tarnwick::WaitAtGate(int level) {
  std::unique_lock<std::mutex> lock(gate.mu);
  // An abort also ends the wait, so the caller must test Aborted() before it works. With the level
  // at 1 the main thread goes on, while the write thread, which waits for 2, sleeps on.
  gate.cv.wait(lock, [&] { return gate.opened >= level || state.Aborted(); });
}

void Tarnwick::OpenGate(int level) {
  std::lock_guard<std::mutex> lock(gate.mu);
  gate.opened = std::max(gate.opened, level);
  gate.cv.notify_all();
}

void Tarnwick::RunMainThread() {
  WaitAtGate(1);
  if (assignedCpu[0] >= 0) plat::PinCurrentThreadToProcessor(static_cast<uint32_t>(assignedCpu[0]));
  ThrottleState throttle;
  throttle.traits = srcTraits;
  // The state lives on this thread's stack, so the pointer is cleared again before the function
  // returns.
  SetCurrentThrottleState(&throttle);
  {
    CondVar::Guard lock(reqCv);
    runningCount++;
  }
  if (!state.Aborted()) MainBody();
  // Both helpers are joined before endTick is stamped and JobEnded is posted, so the final time
  // covers their work. runningCount still includes this thread when the driver hears of the end;
  // until it drops, StartJob refuses a new job.
  CloseWorkThreads();
  state.endTick = plat::TickCount();
  if (notify) notify->Post(JobEnded{});
  {
    CondVar::Guard lock(reqCv);
    runningCount--;
  }
  SetCurrentThrottleState(nullptr);
}

void Tarnwick::RunWriteThread() {
  WaitAtGate(2);
  ThrottleState throttle;
  throttle.traits = dstTraits;
  SetCurrentThrottleState(&throttle);
  {
    CondVar::Guard lock(reqCv);
    runningCount++;
  }
  if (!state.Aborted()) WriteBody();
  {
    CondVar::Guard lock(reqCv);
    runningCount--;
  }
  SetCurrentThrottleState(nullptr);
}

// Repeats the wake-ups before each wait of up to kJoinSliceMs, so a thread that fell asleep after
// one round is woken by the next. Returns at once when the thread does not exist, which EndJob
// relies on after a start that failed half-way.
void Tarnwick::JoinInSlices(plat::Thread& thread, bool wakeRequestWaiters) {
  while (thread.Exists()) {
    if (wakeRequestWaiters) {
      {
        CondVar::Guard lock(reqCv);
        reqCv.NotifyAll();
      }
      CondVar::Guard lock(sourcesCv);
      sourcesCv.NotifyAll();
    }
    {
      // A thread that has not passed its start gate yet must see the abort too.
      std::lock_guard<std::mutex> lock(gate.mu);
      gate.cv.notify_all();
    }
    thread.TimedJoin(kJoinSliceMs);
  }
}

void Tarnwick::CloseWorkThreads() {
  DebugPrintW(L"CloseWorkThreads(%x)\n", plat::CurrentTid());
  JoinInSlices(digestThread, true);
  JoinInSlices(writeThread, false);
}

bool Tarnwick::StartJob(TransferStats* stats) {
  int running;
  {
    CondVar::Guard lock(reqCv);
    running = runningCount;
  }
  // Threads left from an earlier job refuse the start before any job state is reset; EndJob has to
  // join them first.
  if (mainThread.Exists() || writeThread.Exists() || digestThread.Exists() || running != 0) {
    ConfirmErr(
        TempFormatW(L"Internal error(Start(%d/%d/%d))", 1, writeThread.Exists() ? 1 : 0, running),
        nullptr, CEF_STOP | CEF_NOSYSMSG);
    if (notify) notify->Post(CloseAsked{});
    return false;
  }
  state.preCounters = TransferCounters{};
  state.counters = TransferCounters{};
  state.curCounters = state.isPreSearch ? &state.preCounters : &state.counters;
  reqSeq = 1;
  // EndJob leaves isAbort set; if it stayed so, the new threads would pass the gate and skip their
  // bodies.
  state.isAbort = 0;
  state.isSuspended = 0;
  pauseRequested = false;
  state.endTick = 0;
  state.execStartTick = 0;
  curWriteReq = nullptr;
  nearEnd = lastInQueue = false;
  verifyFlushState = srcDigestReq = heldCopyCount = 0;
  reqCv.Activate();
  sourcesCv.Activate();
  sourcesOut = 0;
  writeList.Clear(), heldList.Clear(), digestList.Clear(), doneList.Clear();
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    // Must happen before any thread is created: a level of 2 left by the previous job would let
    // the write thread through at once.
    gate.opened = 0;
  }

  if (!AllocJobBuffers()) {
    EndJob();
    return false;
  }
  // The processors the registry set aside for this instance (none when it did not).
  assignedCpu[0] = registry.AssignedCpu(0);
  assignedCpu[1] = registry.AssignedCpu(1);
  state.startTick = plat::TickCount();
  state.suspendTick = 0;
  if (stats) GetStats(stats, false);

  // The write thread (when the kind has one) is created first: the gate holds it until the
  // main thread has started.
  const bool withWriteThread = JobKindOf(state.job.mode).writeThread;
  state.isStarted = 1;
  // The chain stops at the first thread that fails to start. A write thread created by then is
  // still held at the gate; EndJob sets isAbort, which lets it out without work, and joins it.
  bool started =
      (!withWriteThread || writeThread.Start([this] { RunWriteThread(); }, kMainStackSize)) &&
      (!DigestsInPipeline() || digestThread.Start([this] { RunSrcDigestThread(); })) &&
      mainThread.Start([this] { RunMainThread(); }, kMainStackSize);
  if (!started) {
    EndJob();
    return false;
  }
  OpenGate(1);  // the read side first,
  OpenGate(2);  // then the write side
  return true;
}

// ---- The end of a job.

bool Tarnwick::EndJob() {
  // Set before the joins, because it releases threads held at the gate. The main thread is joined
  // first since it joins the helpers itself; otherwise two threads could be joining the same
  // helper.
  state.isAbort = 1;
  JoinInSlices(mainThread, true);
  // Without a main thread (a start that failed half-way) the helpers are joined here.
  JoinInSlices(digestThread, true);
  JoinInSlices(writeThread, true);
  CloseSourcesForDigest();
  if (registry.Lock(InstanceRegistry::kLockTimeoutMs)) {
    registry.Unregister();
    registry.Unlock();
  }
  FreeJobBuffers();
  srcList.Reset();
  dstList.Reset();
  filters.ResetFilters();
  // Names that differ in case are different files here; that is the state between jobs.
  SetCaseSensitivePaths(true);
  return true;
}

// ---- The driver's controls.

void Tarnwick::AbortJob(bool automatic) {
  // Wakes the waiters and returns; joining is left to EndJob. Each notification is made under its
  // mutex, so a thread between testing its condition and falling asleep cannot miss it.
  reports.AbortJob(automatic);
  {
    CondVar::Guard lock(reqCv);
    reqCv.NotifyAll();
  }
  {
    CondVar::Guard lock(sourcesCv);
    sourcesCv.NotifyAll();
  }
  std::lock_guard<std::mutex> lock(throttleMu);
  throttleWake.notify_all();
}

bool Tarnwick::GetStats(TransferStats* stats, bool withPath) {
  uint32_t now = 0;
  // A paused job's clock stands at suspendTick, a finished one's at endTick. Started at 1000 and
  // paused at 5000, a job reports 4000 however late the call comes.
  if (state.isSuspended) now = state.suspendTick;
  else if (state.endTick) now = state.endTick;
  else if (state.startTick) now = plat::TickCount();
  uint32_t start = state.startTick;
  stats->isPreSearch = state.isPreSearch;
  stats->isDeletePass = state.isDeletePass;
  stats->preCounters = state.preCounters.Snapshot();
  stats->counters = state.counters.Snapshot();
  stats->preCounters.ComputeErrorSums();
  stats->counters.ComputeErrorSums();
  // Unsigned subtraction holds across the wrap of the counter: start 4294967000 and now 704 give
  // 1000. A start of 0 counts as not started.
  stats->tickCount = start ? now - start : 0;
  uint32_t execStart = state.execStartTick;
  // The later of the two stamps, compared the wrap-safe way.
  uint32_t from = static_cast<int32_t>(execStart - start) > 0 ? execStart : start;
  stats->execTickCount = start ? now - from : 0;
  stats->isSameDrive = isSameDrive;
  stats->errorMode = state.errorMode;
  stats->waitLevel = waitLevel;
  stats->isAborted = state.Aborted();
  // These are pointers to the live report buffers and their locks, not copies, so they must not
  // outlive the engine object.
  stats->errBuf = &reports.errBuf;
  stats->errCs = &reports.errCs;
  stats->listBuf = &reports.listBuf;
  stats->listCs = &reports.listCs;
  stats->curPath[0] = 0;
  if (withPath) {
    std::lock_guard<std::mutex> lock(shownPathMu);
    const size_t n = std::min(shownPath.size(), static_cast<size_t>(kCurPathLen - 1));
    wmemcpy(stats->curPath, shownPath.c_str(), n);
    stats->curPath[n] = 0;
    // Asks for a fresh path for a later call; the one copied above answered an earlier request, so
    // the first call may show an empty path.
    shownPathWanted.store(true, std::memory_order_relaxed);
  }
  return true;
}

void Tarnwick::OfferShownPath(const wchar_t* path) {
  // When nobody has asked for a path, an offer costs one relaxed load and takes no lock.
  if (!shownPathWanted.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(shownPathMu);
  shownPath.assign(path);
  shownPathWanted.store(false, std::memory_order_relaxed);
}

bool Tarnwick::SuspendJob() {
  if (!IsRunning() || state.isSuspended) return false;
  pauseRequested = true;
  // Stored before the flag, because GetStats reads suspendTick as soon as it sees isSuspended set.
  state.suspendTick = plat::TickCount();
  state.isSuspended = 1;
  return true;
}

bool Tarnwick::ResumeJob() {
  if (!IsRunning() || !state.isSuspended) return false;
  state.isSuspended = 0;
  // Moves the start by the length of the pause: started at 1000, paused at 5000 and resumed at
  // 9000, the start becomes 5000 and elapsed time goes on from 4000.
  state.startTick += plat::TickCount() - state.suspendTick;
  pauseRequested = false;
  return true;
}
