// Tarnwick: the copy engine. One object per process; it runs one job at a time.
//
// The driver describes a job (JobSpec and four path lists), registers it, starts it, polls its
// counters and reacts to the engine's notifications (engine/notify_queue.h). Inside, a main
// thread (the read side: scan and read; or the delete or test thread) produces requests in the
// request ring and a write thread consumes them, with helpers around them (open workers, delete
// workers, digest threads). Every error goes through one path (JobReports::ConfirmErr).
//
// Where the code of each concern lives:
//   engine/lifecycle.cc     construction, RegisterJob, AllocJobBuffers, StartJob, EndJob,
//                           GetStats, suspend/resume/abort, the threads' frame
//   engine/throttle.cc      SetSpeed and the per-thread speed throttle
//   engine/volume_traits.cc file-system kind, capabilities and allocation unit of a volume
//   engine/path_resolve.cc  source/destination resolution (InitDstPath, InitSrcPath, ...)
//   engine/request_ring.cc  the request ring and its lists (AllocReqBuf, SendRequest, ...)
//   engine/src_digest.cc    the source-digest thread between the read and the write side
//   engine/move_list.cc     Move: the sources waiting for their copies, and their removal
//
// Threads: the public operations are called from the driver's thread. Members are grouped by
// who may touch them; "job constant" means written during RegisterJob/StartJob before any job
// thread runs and only read while the job runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "coordination/drive_groups.h"
#include "coordination/instance_registry.h"
#include "engine/file_stat.h"
#include "engine/filter.h"
#include "engine/job_reports.h"
#include "engine/job_state.h"
#include "engine/make_digest.h"
#include "engine/request.h"
#include "foundation/cond_var.h"
#include "foundation/path_array.h"
#include "foundation/units.h"
#include "platform/file_ops.h"
#include "platform/thread.h"
#include "platform/vbuf.h"

// VolumeTraits bits.
enum : uint32_t {
  VT_NTFS = 0x1,
  VT_FAT = 0x2,
  VT_REFS = 0x4,
  VT_OTHER = 0x8,
  VT_REMOTE = 0x10,
  VT_SSD = 0x20,
  VT_WEBDAV = 0x40,
  VT_LTFS = 0x80,
  VT_ACL = 0x100,
  VT_STREAMS = 0x200,
  VT_REPARSE = 0x400,
  VT_HARDLINK = 0x800,
  VT_POSIX = 0x1000,              // a local POSIX file system with UTC, fine-grained times
  VT_CASE_INSENSITIVE = 0x2000,   // names are looked up without regard to letter case
  VT_COPY_ON_WRITE = 0x4000,      // rewriting a file puts its new bytes in new blocks
  VT_CHEAP_KERNEL_COPY = 0x8000,  // a copy inside the kernel shares blocks, is made by the
                                  // server or stays in memory: no page is filled on its way
};

// The throttle level that stands for "suspended".
constexpr uint32_t kSuspendWaitLevel = 0x7FFFFFF;

// Per engine thread: the speed throttle's bookkeeping.
struct ThrottleState {
  int64_t lastTick = 0;      // ms of the 64-bit tick counter; 0 = not yet measured
  int32_t carry = 0;         // wait time owed (> 0) or overpaid (< 0), ms
  bool lowPriority = false;  // the thread is in background mode
  uint32_t traits = 0;       // VolumeTraits of the volume this thread works on
};

class MoveList;
class ReadSide;
class WriteSide;
struct JobKind;
struct SourceDigestWork;

class Tarnwick : private FilterReport {
  // The two sides of the data path work on the engine's shared state directly.
  friend class ReadSide;
  friend class WriteSide;
  friend class TreeDeleter;
  friend class MoveList;

 public:
  static constexpr int kPathBufLen = 32768 + 260;
  static constexpr size_t kMainStackSize = 8 * kMiB;
  static constexpr int kMaxWorkers = 10;

  Tarnwick();
  virtual ~Tarnwick();
  Tarnwick(const Tarnwick&) = delete;
  Tarnwick& operator=(const Tarnwick&) = delete;

  // ---- The driver's interface (driver thread only).
  // Checks the job, registers its drives and filters and resolves its paths. Not accepted
  // when a check failed (reported through the error path) or the job was aborted meanwhile.
  JobRegistration RegisterJob(const JobSpec& job, const PathArray& srcs, const PathArray& dsts,
                              const PathArray& includes, const PathArray& excludes);
  bool StartJob(TransferStats* stats = nullptr);
  bool EndJob();
  bool GetStats(TransferStats* stats, bool withPath);
  void SetSpeed(uint32_t level, bool lowIo);
  bool SuspendJob();
  bool ResumeJob();
  // Marks the job aborted and wakes every thread that sleeps in the throttle or waits on the
  // request ring, so that the job ends at once instead of after their time-outs.
  void AbortJob(bool automatic);
  bool IsRunning() const { return mainThread.Exists() || writeThread.Exists(); }

  // The instance registry this engine registered with (opened by the constructor).
  InstanceRegistry& Registry() { return registry; }

  // ---- Used by every engine thread.
  // Slows the calling thread down to the share of disk time that the throttle level leaves;
  // returns at once when the job is aborted.
  void Throttle();
  int ConfirmErr(const wchar_t* message, const wchar_t* path, uint32_t flags) {
    return reports.ConfirmErr(message, path, flags);
  }

 protected:
  // The bodies of the job's threads: the main thread's (it produces the work, and its end is
  // the job's end) and, for kinds that have one (JobKind::writeThread), the write thread's.
  // The frame around them (processor binding, throttle state, running count, the end sequence
  // of the main thread) is the engine's; see lifecycle.cc.
  virtual void MainBody() = 0;
  virtual void WriteBody() {}
  // The buffers of the data path's two sides, reserved when a job starts (after the request
  // ring) and released when it ends. False after the failure was reported.
  virtual bool AllocSideBuffers() { return true; }
  virtual void FreeSideBuffers() {}

  // Joins the job's helper threads; called by the main thread at its end.
  void CloseWorkThreads();

  // ---- Volume properties and path resolution (volume_traits.cc, path_resolve.cc).
  uint32_t GetVolumeTraits(const std::wstring& root);
  uint32_t GetAllocUnit(const std::wstring& root, uint32_t* sectorSize);
  // The full path of a given path text in buf; 0 after reporting "GetFullPathName".
  int FullPathOf(const wchar_t* given, wchar_t* buf, uint32_t stopFlag);
  bool InitDstPath();
  bool InitSrcPath(int index, bool* sameDrive);
  bool InitDeletePath(int index);
  void RegisterDrive(const wchar_t* path);

  // ---- The request ring (request_ring.cc). Request lock held unless said otherwise.
  Request* AllocReqBuf(int32_t reqSize, int64_t wantData, int64_t fileSize, int64_t* freeOut);
  bool SendRequest(int32_t cmd, Request* req);
  // Takes the lock itself. With req null, reserves a request for `payload` (copied behind the
  // header); sends it and wakes the write side.
  bool SendReq(int32_t cmd, Request* req, const void* payload, uint32_t payloadSize);
  bool ChangeToWriteModeCore();
  void WaitForConsumeQueue();  // takes the lock itself
  // The write side: takes the oldest request of writeList (waiting for one); null when aborted.
  Request* FetchWriteReq();
  // The write side: gives the request's space back to the ring.
  void ReleaseReq(Request* req);
  // The digest service step of verification; true when it did any work.
  bool ServeSrcDigests() { return false; }
  // Whether sent requests pass through the source-digest thread (digestList) first.
  bool DigestsInPipeline() const;

  // ---- The source's second digest, from the disk (both-sides verification; src_digest.cc).
  // The read side hands a second descriptor of each source to the source-digest thread, which
  // digests the file from the disk when the file's first request passes, while the read side
  // reads on. False when too many are waiting (the caller then digests the source itself).
  bool HandSourceForDigest(uint64_t fileId, plat::FileHandle source);
  // The descriptor handed for the file, now the caller's; invalid when none was.
  plat::FileHandle TakeSourceForDigest(uint64_t fileId);
  // Digests the open source from the disk into calc->value; on failure reports why under
  // shown (null: the file's current path). The caller counts the failure.
  bool DigestSourceFromDisk(plat::FileHandle source, const FileStat& st, DigestCalc* calc,
                            VBuf* readBuf, const wchar_t* shown);
  // Reports why the second digest of the open source failed (the last error is its cause).
  void ReportSourceDigestFailure(plat::FileHandle source, MakeDigestFail fail,
                                 const wchar_t* shown);
  // How sources are read for their digests.
  MakeDigestOptions SourceDigestOptions() const;
  // Takes the requests at the oldest end of digestList that each hold a whole small file with a
  // handed source, digests those sources from the disk in one batch and moves the requests on,
  // in order. False when the oldest request is no such file (nothing was taken). Request lock
  // held; released while the sources are read.
  bool DigestSourcesTogether(SourceDigestWork* work);
  // Closes the descriptors whose files never came (the job ended or was aborted first); once
  // the job's threads are gone.
  void CloseSourcesForDigest();

  // ---- Shared job state and reports (all threads; see job_state.h and job_reports.h).
  JobState state;
  NotifyQueue* notify = nullptr;  // job constant: state.job.notifyWnd
  JobReports reports{state, notify};
  JobFilters filters{*this};
  DriveGroupTable drives;
  InstanceRegistry registry;

  // ---- Job constant (RegisterJob).
  PathArray srcList, dstList;
  std::vector<std::wstring> includeList, excludeList;
  int64_t timeGrace = 0;    // the allowance in force, 100-ns units
  int64_t maxReadSize = 0;  // reduced by resolution and by refused reads
  int64_t maxDigestReadSize = 0;
  int64_t maxWriteSize = 0;
  bool overlapFlag = false;  // asynchronous I/O (maxOvlNum > 1)
  uint64_t driveMask = 0;
  bool hasBackupPriv = false;
  bool hasSecurityPriv = false;

  // ---- Path resolution (job constant after RegisterJob; the read thread re-resolves sources).
  std::unique_ptr<wchar_t[]> srcPath, dstPath, confirmPath;
  int srcPrefixLen = 0, dstPrefixLen = 0;
  int srcBaseLen = 0, dstBaseLen = 0;
  std::wstring dstRoot;
  bool copyIntoDst = false;
  uint32_t srcTraits = 0, dstTraits = 0;
  uint32_t srcSectorSize = 0, srcAllocUnit = 0, dstSectorSize = 0, dstAllocUnit = 0;
  uint32_t ioAlignUnit = 4096, memAlign = 4096;
  int64_t nbMinSize = INT64_MAX;
  bool enableAcl = false, enableStream = false;
  uint32_t sysSecurityAccess = 0;
  bool isSameDrive = false;
  bool isRenameCopy = false;
  // The sources waiting for their copies' outcome (Move jobs; null otherwise). Owned by the
  // engine that runs the kind; set before the job's threads start.
  MoveList* moveList = nullptr;
  struct SourceRecord {
    std::wstring base;  // base directory text
    int prefixLen = 0;
    bool wholeDir = false;  // the source directory itself is copied, not only its contents
    // The path ends in "/*" standing for every entry of the directory, not for a name "*".
    bool allEntries = false;
    // Named as "link/": the link the source names is taken for the directory it leads to.
    bool followsLink = false;
    std::wstring root;  // volume root as last resolved
    // The entry it becomes in the destination ("*" for a directory copied by its contents).
    std::wstring dstName;
  };
  std::vector<SourceRecord> sources;
  std::wstring srcPropRoot;  // the root the source-volume properties in force belong to

  // ---- Request ring: guarded by reqCv's lock.
  CondVar reqCv;
  VBuf mainBuf;
  uint8_t* allocPos = nullptr;
  uint8_t* releasePos = nullptr;
  uint64_t reqSeq = 0;
  bool nearEnd = false;
  Request* curWriteReq = nullptr;
  bool lastInQueue = false;
  RequestList writeList, heldList, digestList, doneList;
  int32_t verifyFlushState = 0;
  // Copies the write side has written but not yet checked and named (they hold no request);
  // waits for the write side to finish what it was sent wait for these too.
  int32_t heldCopyCount = 0;
  int32_t srcDigestReq = 0;
  int runningCount = 0;

  // ---- Hand-offs between the read and the write side: guarded by reqCv's lock.
  // On different disks the write thread lists a destination directory for the read thread
  // while the read thread lists the source: state 1 = list (arg = path length in confirmPath),
  // 2 = digest a destination file for a Verify job (arg = the record); back to 0 when done.
  int32_t dstStatState = 0;
  int64_t dstStatArg = 0;
  bool dstStatResult = false;
  uint64_t abandonFileId = 0;  // the last file the write side gave up on (0 = none)

  // ---- Sources handed to the write side to copy inside the kernel: guarded by sourcesCv's
  // lock, apart from the ring's, so that a read side waiting for descriptors to come back is
  // not woken by every request the write side gives back. AbortJob wakes it too.
  CondVar sourcesCv;
  int sourcesOut = 0;  // handed and not yet back

  // ---- Lifecycle (driver thread, except where noted).
  plat::Thread mainThread, writeThread;
  // Digests each file's content on its way to the write side (src_digest.cc), in jobs where
  // DigestsInPipeline().
  plat::Thread digestThread;
  std::mutex sourcesForDigestMu;
  std::unordered_map<uint64_t, plat::FileHandle> sourcesForDigest;  // by file id
  std::atomic<uint32_t> waitLevel{0};  // throttle level, read by every thread
  std::atomic<bool> lowIo{false};
  // Set by SuspendJob: the main and write threads pause at their next throttle point. Threads
  // are never stopped from outside, so none can be paused while it holds a lock.
  std::atomic<bool> pauseRequested{false};
  // Where throttled and paused threads sleep; AbortJob wakes them.
  std::mutex throttleMu;
  std::condition_variable throttleWake;
  int assignedCpu[2] = {-1, -1};

  // The path the driver's status line shows. The write side's path buffer changes all the
  // time, so the driver never reads it: GetStats asks for the path, and the write thread hands
  // a copy over when it starts its next entry (OfferShownPath).
  void OfferShownPath(const wchar_t* path);
  std::atomic<bool> shownPathWanted{false};
  std::mutex shownPathMu;
  std::wstring shownPath;  // guarded by shownPathMu

 private:
  // FilterReport: filter compile errors are fatal job errors.
  void FatalError(const wchar_t* message, const wchar_t* path) override;

  bool AllocJobBuffers();
  void FreeJobBuffers();
  void RunMainThread();   // the frame around MainBody
  void RunWriteThread();  // the frame around WriteBody
  void RunSrcDigestThread();
  bool ResolvePaths(const JobKind& kind);
  bool SourcesLandApart();
  // Whether source `index` becomes a destination entry that no earlier source becomes (names
  // compared as the destination compares them). When not, and `report`, it is reported
  // ("Two sources of one name..."), ending the job when `stop`.
  bool LandsApart(size_t index, bool report, bool stop);
  void JoinInSlices(plat::Thread& thread, bool wakeRequestWaiters);
  // Sleeps for ms, or less when the job is or becomes aborted; false when it is aborted.
  bool SleepUnlessAborted(int ms);

  // Threads are created "suspended": they wait here until StartJob opens the gate (or an
  // abort does), so that the read side starts before the write side, as a pair.
  struct StartGate {
    std::mutex mu;
    std::condition_variable cv;
    int opened = 0;  // 1: the read side may run; 2: both may run
  } gate;
  void WaitAtGate(int level);
  void OpenGate(int level);
};
