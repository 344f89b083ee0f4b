// ReadSide: the read half of the engine's data path. It walks every source tree depth first,
// lists each directory and its destination counterpart, decides per file whether it is copied
// (the overwrite rules with their time allowances), and hands everything to the write side as
// requests in the engine's request ring: directories to create or enter, file contents read
// piece by piece with several reads in flight, extended data, links, hard links, and (Sync)
// destination entries to delete. A file on the destination's own file system whose bytes
// nothing needs is not read: it goes to the write side open, to be copied inside the kernel
// (HandOverSource; the write side owns the descriptor until it gives it back).
//
// Where the code lives:
//   engine/scan.cc          the passes (Run), the directory walk, listings, stat records, the
//                           overwrite decision, the mkdir queue, Sync deletion
//   engine/open_workers.cc  the open batch, the open workers, opening sources and collecting
//                           their extended data
//   engine/read_file.cc     reading a batch: contents, links, streams, security data, the
//                           hard-link table
//   engine/verify_files.cc  a Verify job's digest comparison of each source with its copy
//   engine/ext_data.h       the security block and stream names
//
// Threads:
//   - Run() is the body of the engine's read thread; almost every member belongs to it.
//   - ReadDstStat() runs on the write thread while the read thread lists the source (the
//     dstStatState hand-off, different disks), or on the read thread itself (same disk, or a
//     listing made ahead). It touches only dstStatBuf, dstStatIdxVec, dstEnum and the engine's
//     confirmPath; during the hand-off the read thread leaves all of them alone.
//   - The helpers of srcAhead and dstAhead list directories before the scan gets to them (see
//     engine/listings_ahead.h); they share nothing with the read thread but their own queues.
//   - Up to 10 open workers open the files of a batch while the read thread lists on; they share
//     the open queue, the OpenDat pool and opBuf under openCv's lock, and append security blocks
//     to fileStatBuf under statLock.
//   - Up to 10 delete workers remove the files of a Sync's extra destination directories
//     while the read thread waits for them (see engine/worker_pool.h).
//   - FindLinkTarget() may be called from the write thread at any time (linkLock).
//   - AllocBuffers() and FreeBuffers() run on the driver's thread while no job thread runs.
//
// Write side's contract for hard links: a REQ_HARDLINK request carries the stat record of the
// second (or later) name of a file whose first name was copied earlier in this pass, or was
// found already up to date at the destination. FindLinkTarget(record) returns that first name's
// path relative to the source base; the write side creates the link at its current destination
// directory + the record's name, pointing at dstPath[0, dstBaseLen) + that relative path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/digest_calc.h"
#include "engine/file_stat.h"
#include "engine/listings_ahead.h"
#include "engine/request.h"
#include "engine/tarnwick.h"
#include "foundation/cond_var.h"
#include "foundation/hash_table.h"
#include "platform/async_io.h"
#include "platform/dir_enum.h"
#include "platform/thread.h"
#include "platform/vbuf.h"
#include "platform/volume_info.h"

class WorkerPool;
struct MakeDigestOptions;

// What the overwrite decision depends on besides the two records.
struct TimeRule {
  int32_t overwrite = OW_SIZE_DATE;
  uint64_t flags = 0;  // JobFlags: JF_COMPARE_CTIME
  int32_t dstGraceMode = DST_GRACE_NONE;
  uint32_t srcTraits = 0, dstTraits = 0;
  int64_t grace = 0;  // the engine's allowance, 100-ns units
};

// The copy decision for a source file and its existing destination: 1 copy, 0 keep the
// destination, -1 an overwrite mode that does not exist. Pure; see CompareTimes.
int CompareTimesRule(const TimeRule& rule, const FileStat& src, const FileStat& dst);
// The allowance the rule uses for this pair of times.
int64_t EffectiveGrace(const TimeRule& rule, int64_t srcTime, int64_t dstTime);

// The longest link text that is read; a longer one is refused.
constexpr size_t kMaxLinkText = 16384;

// Whether two entries are nodes of one type (file, directory, link, FIFO, device...).
inline bool SameNodeType(const FileStat& a, const FileStat& b) {
  return ((a.mode ^ b.mode) & 0170000) == 0;
}

// Identity of a file with several names, as the hard-link table keys it.
struct LinkKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

class ReadSide {
 public:
  explicit ReadSide(Tarnwick& engine);
  ~ReadSide();
  ReadSide(const ReadSide&) = delete;
  ReadSide& operator=(const ReadSide&) = delete;

  // Reserves the scan buffers, the open batch and the read slots, and binds the engine's path
  // buffers to the filters' depth stacks. False after reporting "Can't alloc memory(misc stat)"
  // or "Can't alloc memory(hardlink)" (fatal).
  bool AllocBuffers();
  void FreeBuffers();

  // The read thread's body: every pass over every source, then REQ_END and the wait until the
  // write side has consumed everything. The open workers are started and joined here.
  void Run();

  // Lists the destination directory confirmPath[0, dstLen) (with the name or "*" the top level
  // carries behind it) into the destination table. False when the listing failed; a missing
  // directory is an empty one. listedAhead: dstAhead.Claim() said it has the listing; it
  // is taken from there when whole.
  bool ReadDstStat(int dstLen, bool listedAhead = false);

  // The path, relative to the source base, of the first copied name of the file a REQ_HARDLINK
  // record names (its link key travels in the record's digest field). False when unknown.
  bool FindLinkTarget(const FileStat& stat, std::wstring* relPath);
  static LinkKey LinkKeyOf(const FileStat& stat);

  // Counts for tests: reads that were submitted as direct (page-cache bypassing) reads, the
  // largest number of reads of one file in flight at once, and the read thread's waits for the
  // opens of a batch that ended by time-out instead of a wake-up (each one half a second lost).
  int64_t DirectReads() const { return directReads.load(); }

  // Whether the write side may be handed open sources to copy inside the kernel (it takes
  // FS_KERNEL_COPY records); the copy engine turns it on. Set before Run.
  bool handsOverSources = false;
  // A handed source comes back when its copy is done (any thread): it is closed here.
  void TakeBackSource(int fd);
  int MaxReadsInFlight() const { return maxInFlight; }
  int OpenWaitTimeouts() const { return openWaitTimeouts; }

 private:
  friend struct ReadSideProbe;  // tests drive the open batch directly

  // ---- Records and buffers.
  struct MkdirEntry {
    FileStat* stat;
    int32_t pathLen;
    bool extData;
    bool create;
    bool isLink;
    // A Verify job's directory that the destination lacks (or holds as another kind) while it
    // has the directory above: reported as it would be made, so once, and only where a copy
    // would have it.
    bool lacking;
  };
  // One entry of the open batch: a file, or a stream of the file before it (stat->attr 0).
  struct BatchEntry {
    FileStat* stat = nullptr;
    const wchar_t* path = nullptr;  // full path (in opBuf): directory, name, terminator
    int32_t dirLen = 0;
    int32_t nameLen = 0;
    // The source's directory handle the path is opened below (from path + rootLen), when links
    // are not followed; invalid: opened by path.
    plat::FileHandle root = plat::INVALID_HANDLE_VALUE;
    int32_t rootLen = 0;
    plat::Error openError = 0;  // why the open failed (0 = none or not tried)
    bool modified = false;      // what was opened is not the file the listing saw
    bool opened = false;        // content can be read (descriptor, or stream value)
    bool direct = false;        // the descriptor bypasses the page cache
    int32_t streamCount = 0;
    std::string streamValue;  // a stream's content, read whole when it was opened
  };
  struct OpenDat {
    int32_t batchIndex;
  };
  // One read in flight: the request whose data area it fills and the I/O record.
  struct OverLap {
    uint32_t size = 0;         // bytes asked for
    uint32_t transferred = 0;  // bytes done
    bool pending = false;
    Request* req = nullptr;
    plat::AsyncOp op;
  };

  // ---- Scan (scan.cc).
  void RunPasses();
  bool ScanDir(int srcLen, bool needDst, int parentFilterResult, int srcIndex);
  bool ReadSrcDir(int srcLen, bool hashed, int parentFilterResult, int srcIndex);
  // Lists one directory (or the one name or wildcard the top level carries) from path[0, len)
  // into buf; dst selects the destination's texts, counters and hashing.
  bool ListDir(wchar_t* path, int len, bool dst, bool hashed, int parentFilterResult, int srcIndex,
               const ListingsAhead::Listing* listedAhead = nullptr);
  FileStat* MakeStat(const std::wstring& name, const plat::EntryStat& st, bool isLink,
                     bool linkToDir, const plat::EntryStat* target, VBuf& buf, bool hashed,
                     int filterResult, const wchar_t* bufName);
  void ProcessFiles(int srcLen, bool hasDst, uint64_t fileStart, uint64_t fileEnd,
                    int parentFilterResult, int srcIndex);
  // With wholeTree, a tree in the way of a source entry of another kind: its directories go
  // once emptied whatever the patterns (TreeDeleter::RemoveEmptiedDirs).
  plat::FileHandle OpenDestinationDir(int dstLen);
  bool DeleteExtraDir(const FileStat& dst, int dstLen, int parentFilterResult, int srcIndex,
                      bool wholeTree = false);
  // A Sync's destination entry dst of another kind where a source entry of the same name goes
  // (confirmPath holds its directory, dstLen long): removed by this pass, listed and counted
  // like an entry without a source. Whether it goes (in this pass, or went in the deleting
  // pass before): not outside a Sync, and not a source directory, which stays (reported and
  // counted). With filters, KeptInTheWay has said first that nothing of it is left out.
  bool RemoveEntryInTheWay(const FileStat& dst, int dstLen, int parentFilterResult, int srcIndex);
  // Whether a Sync's filters keep the destination entry dst that stands where the source entry
  // src of another kind goes (confirmPath holds its directory, dstLen long): they leave out
  // the entry itself, judged as it is (its kind, name, size and time), or, for a directory,
  // something inside it. Such an entry is never removed to make room: it is reported and
  // counted as a failure of src (once, in the copying pass), and src is not copied there.
  bool KeptInTheWay(const FileStat& src, const FileStat& dst, int dstLen, int parentFilterResult,
                    int srcIndex);
  // Whether the destination directory dst where the source file src goes stays (it holds
  // entries, or is a source directory), which fails the file: in a run that only lists,
  // reported and counted here.
  bool StaysInTheWay(int srcLen, const FileStat& src, const FileStat& dst);
  // Hands the subdirectories about to be descended into, and their destination counterparts,
  // to srcAhead and dstAhead.
  void ListDirectoriesAhead(int srcLen, int dstLen, uint64_t dirStart, uint64_t dirEnd, bool hasDst,
                            const std::vector<bool>& skipDir,
                            const std::vector<std::optional<std::wstring>>& counterpart);
  bool ProcessDirs(int srcLen, uint64_t dirStart, uint64_t dirEnd, bool hasDst,
                   int parentFilterResult, int srcIndex);
  bool CompareFile(int srcLen, FileStat* src, FileStat* dst, int parentFilterResult, int srcIndex);
  bool CompareTimes(const FileStat& src, const FileStat& dst);
  FileStat* FindDst(const FileStat& src);
  FileStat* FindDstName(const wchar_t* upperName, uint32_t hash);
  void MakeUniqueName(FileStat* stat, bool isDir);
  bool FlushMkdirQueue();
  bool SendStat(int32_t cmd, FileStat* stat);
  bool SendEmpty(int32_t cmd);
  bool SendStart();
  void DebugListLine(const wchar_t* tag, const FileStat& stat);
  TimeRule Rule() const;
  bool ModeToCarry(const FileStat& src, const FileStat& dst) const;
  // The source being scanned (null before the first).
  const Tarnwick::SourceRecord* CurrentSource() const;
  bool HardLinksOn() const;
  // Whether destination names are matched with their letter case: the job asks for it and
  // the destination does not ignore case.
  bool NamesKeepCase() const;
  // Marks the entries of one listed source directory whose names equal an earlier one's but
  // for case (FS_CASE_COLLIDES), where the destination ignores case.
  void MarkCaseCollisions(uint64_t dirStart, uint64_t dirEnd, uint64_t fileStart, uint64_t fileEnd);
  // Reports a colliding entry (srcPath holds its directory, srcLen long) and counts it.
  void ReportCaseCollision(const FileStat& stat, int srcLen, bool isDir);
  // Remembers the identity of a source directory (the base of each source and every directory
  // listed) so that a destination directory that is one of them is recognised.
  void NoteSourceDir(uint64_t dev, uint64_t ino);
  // Whether the source directory record is the job's destination directory itself: a copy into
  // a directory inside its own source leaves that directory out, or every run would copy the
  // earlier runs' output again, one level deeper each time. The destination's identity is
  // looked up until it exists (the write side makes it after the job starts).
  bool IsDestinationBase(const FileStat& dir);
  // Whether the source directory record is the directory being scanned or one above it (a
  // followed link to "..", a bind mount of an ancestor): entering it would never end. Such a
  // directory is reported (and counted) by ReportLoop and not copied.
  bool LeadsBackUp(const FileStat& dir) const;
  void ReportLoop(int srcLen, const FileStat& dir);
  // Whether the destination record is a source directory itself (a bind mount of it inside the
  // destination, say). Such a directory is never written into or deleted: that would change or
  // empty the source. The refusal is reported (and counted) here.
  bool RefuseSourceDir(const FileStat& dst, int dstLen);
  // Whether a Sync meets a destination directory that is the root of another mount (another
  // file system or a bind mount): deleting the extra entries in it would remove what belongs
  // to that file system. It is neither written into nor deleted from; reported and counted.
  bool RefuseMountedDir(const FileStat& dst, int dstLen);
  // Whether a file or link at the destination gives way to the source directory src (or the
  // link to one) of the same name, by the job's rule; when not, a real directory is reported
  // (ReportEntryInTheWay, counted) and neither it nor anything below it is copied.
  bool ReplacesEntryInTheWay(const FileStat& src, const FileStat& dst);
  void ReportEntryInTheWay(const FileStat& dst, int dstLen);
  // Reports the destination entry dst (confirmPath holds its directory, dstLen long) with
  // `message` as a directory not written, and counts it.
  void ReportDestinationDir(const wchar_t* message, const FileStat& dst, int dstLen);
  // Reports message with the path of the entry `name` of the directory path[0, len) (shown
  // from prefixLen on), and counts it in counter.
  void ReportEntry(const wchar_t* message, wchar_t* path, int len, int prefixLen,
                   const wchar_t* name, int64_t& counter);
  bool SameDiskListing() const;
  // Whether this pass hands its sources to the move list (a Move job, not the estimate).
  bool MovesSources() const;
  // A point where every entry added to the move list has had its requests sent: sources whose
  // copies are done may go (serial moves), and a full list is drained.
  void MoveCheckpoint();

  // ---- A Verify job's check of each copy (verify_files.cc).
  void VerifyCopy(int srcLen, const FileStat& src, const FileStat& dst);
  // What a check compares of one side (path): the digest of the data, or a link's target text.
  // False when it could not be read (plat::LastError() says why).
  bool CheckValueOf(const wchar_t* path, const FileStat& stat, bool link, DigestCalc* calc,
                    std::string* value);
  // A link to a directory with a counterpart (srcPath holds its directory, srcLen long): checked
  // as a link to a file is.
  void VerifyDirLink(int srcLen, const FileStat& link, const FileStat& dst);
  // How a source entry's copy that is not there to verify differs from it.
  enum class Unverified { kMissing, kOtherKind, kSizeOrTime };
  // For a source whose counterpart (null: none) the overwrite rules would copy over.
  static Unverified HowUnverified(const FileStat& src, const FileStat* dst);
  // Reports the copy shown as `shown`, counts its source (a directory as one) and lists the
  // copy with its mark.
  void ReportUnverified(const wchar_t* shown, const FileStat& src, Unverified how);
  // How the copy named `name` in the destination directory of srcPath[0, srcLen) is shown:
  // confirmPath holds that directory. The user asked about the copy; its path is the one to look
  // at, whether it is there or not.
  std::wstring DstShown(int srcLen, const wchar_t* name) const;
  // Lists the files of the destination directory confirmPath[0, dstLen) without a source.
  void ListDstOnlyFiles(int dstLen, int parentFilterResult, int srcIndex);
  bool DigestOf(const wchar_t* path, const FileStat& stat, DigestCalc* calc);
  // A copy verified on both sides: the open source file st is digested from the disk into
  // st->digest, which goes with its requests. False after reporting why (the file is then not
  // copied: its copy could not be proven).
  bool DigestSourceAgain(FileStat* st, const wchar_t* shown);
  // Hands a second descriptor of the open source to the source-digest thread, which then makes
  // that digest while this side reads on; false when it could not (DigestSourceAgain then).
  bool HandSourceForDigest(const FileStat& st);
  // verify_read and verify_check: the stored verify information of one file, listed or checked;
  // the file and its bytes count in the listing's totals.
  void CheckVerifyInfo(int srcLen, const FileStat& file, bool* headerDone);

  // ---- Opening (open_workers.cc).
  // Workers start with the first file that needs one (a run that copies nothing starts none).
  void StartOpenWorkers();
  void StopOpenWorkers();
  void OpenWorker();
  bool AddToBatch(FileStat* stat, const wchar_t* path, int dirLen, int nameLen);
  void QueueOpenLocked(int batchIndex);  // openCv's lock held
  // A copy of path[0, len) in opBuf, terminated; null after reporting a full buffer. The
  // Locked form is called with openCv's lock held (released while an error is reported).
  const wchar_t* StorePath(const wchar_t* path, int len);
  const wchar_t* StorePathLocked(const wchar_t* path, int len);
  bool OpenFile(BatchEntry& entry);
  bool ReadFileExtData(BatchEntry& entry);
  // Appends a stream of the object at path (a file of the batch or a directory) to the batch.
  bool AddAltStream(const wchar_t* path, int32_t* streamCount, const std::string& streamName);
  bool StoreSecurityBlock(FileStat* stat, const std::string& block);
  bool WaitForOpens();
  void CloseBatch();
  bool NeedsOpen(const FileStat& stat) const;
  // Made by the read thread before the open workers start.
  void SetUpPrefetch();
  // Whether an opened file is brought into the page cache by the batch's reads (PrefetchBatch)
  // rather than by read-ahead advice at its open. Safe on the open workers.
  bool PrefetchedWithBatch(const FileStat& st) const;
  // Reads the small files of the opened batch into the page cache with one trip to the kernel.
  // The reads run on while the batch is handed on and closed: the ring holds the files.
  void PrefetchBatch();
  // Waits for every read still in flight (the end of the run).
  void EndPrefetches();

  // ---- Reading (read_file.cc).
  bool ReadBatch();
  void ReadFileProc(int* index);
  // Moves *index past the streams that follow a file in the batch.
  void SkipStreams(int* index) const;
  bool ReadFileCore(int index, int32_t cmd);
  // Whether the file's content is left to the write side's copy inside the kernel: source and
  // destination share a file system, nothing needs the bytes (no digest, no verification, no
  // listing), the job is not slowed down and the kernel's copy costs less than the ring's
  // (KernelCopyIsCheaper). Safe on the open workers.
  bool CopiesInKernel(const FileStat& st) const;
  // By the file's size, a check on both sides, the destination's kind and whether the job
  // wants the page cache.
  bool KernelCopyIsCheaper(const FileStat& st) const;
  bool HandOverSource(int index, int32_t cmd);
  // `alone`: the read ends the file and nothing else of it is in flight; it is done at once.
  bool SubmitRead(BatchEntry& be, OverLap* ovl, bool alone);
  bool ReadStreamValue(int index, int32_t cmd);
  int WaitOvl(OverLap* ovl, bool wait);
  void CancelOvls();
  bool ReadFileError(int index, int32_t cmd, bool isStream, bool modified);
  bool ReadReparseFile(int index, int32_t cmd);
  bool SendExtData(int* index);
  Request* ReadDirExtData(FileStat* stat, int pathLen);
  int LinkCheck(FileStat* stat, const wchar_t* path, int pathLen);
  void ClearLinkTable();
  void GiveBack(Request* req);  // request lock held
  std::wstring BatchEntryPath(int index) const;

  Tarnwick& e;

  // ---- Read thread.
  VBuf fileStatBuf, dirStatBuf;
  std::set<std::pair<uint64_t, uint64_t>> sourceDirIds;  // (device, inode) of source dirs met
  std::vector<std::pair<uint64_t, uint64_t>> dirChain;   // (device, inode) of the scan's path
  std::wstring dstBaseDir;  // the destination directory; empty: the job has none
  std::optional<plat::FileIdentity> dstBaseId;  // its identity, once it exists
  std::vector<MkdirEntry> mkdirQueVec;
  std::atomic<uint64_t> fileIdSerial{0};
  plat::DirEnum srcEnum;
  plat::AsyncIo* asyncIo = nullptr;
  std::vector<OverLap> ovlPool;
  std::vector<OverLap*> ovlFree;
  std::vector<OverLap*> ovlBusy;  // in flight, oldest first
  std::atomic<int64_t> directReads{0};
  uint64_t dstDevice = 0;  // the destination file system (0: unknown, nothing is handed over)
  int maxInFlight = 0;
  int lastSameDrive = -1;
  int curSrcIndex = -1;     // the source being scanned (read by ReadDstStat during the hand-off)
  // Without following links, the source's files and directories are opened below a handle of
  // the directory its paths start from, held for the job (one per source, opened when it is
  // first scanned), so that a directory swapped for a link meanwhile leads nowhere else.
  // curRoot is the current source's (invalid: by path), curRootLen the length of the path it
  // stands for. Read thread only (the open workers read the copy in each batch entry).
  std::vector<plat::FileHandle> srcRoots;
  plat::FileHandle curRoot = plat::INVALID_HANDLE_VALUE;
  int curRootLen = 0;
  void SelectSourceRoot(int index);
  void CloseSourceRoots();
  uint64_t lastFileId = 0;  // the file of the batch whose streams are being read
  // A Verify job's digests of the source and its copy, and the buffer they are read into.
  DigestCalc srcDigest, dstDigest;
  VBuf verifyReadBuf;
  // Remove the files of a Sync's extra destination directories; started at the first one.
  std::unique_ptr<WorkerPool> deleteWorkers;
  ListingsAhead srcAhead, dstAhead;

  // ---- Destination table: the read thread's, or the write thread's during the hand-off.
  VBuf dstStatBuf, dstStatIdxVec;
  int64_t dstCount = 0;
  int64_t bucketCount = 0;
  plat::DirEnum dstEnum;

  // ---- Open batch: the read thread fills it; workers open its entries (openCv's lock).
  std::unique_ptr<BatchEntry[]> batch;
  int batchCap = 0;
  int batchCount = 0;
  CondVar openCv;
  VBuf opBuf;                         // path texts of the batch
  std::vector<OpenDat> openReqQueue;  // queued, oldest first
  size_t openReqHead = 0;
  int openBusy = 0;          // opens running in workers
  int openWaitTimeouts = 0;  // read thread only (see OpenWaitTimeouts)
  bool openRun = false;
  plat::Thread openThreads[Tarnwick::kMaxWorkers];
  bool openWorkersStarted = false;  // read thread only
  // The batch's reads of small files (read thread): a pool of operations and the sink their
  // bytes are dropped into, and a queue of their own, so that they are never mixed with the
  // ring's reads. The queue is declared after the operations and the sink: it is destroyed
  // before them, waiting for what is still in flight while they still exist.
  std::vector<plat::AsyncOp> prefetchOps;
  std::vector<plat::AsyncOp*> prefetchStarts;
  std::unique_ptr<uint8_t[]> prefetchSink;
  std::unique_ptr<plat::AsyncIo> prefetchIo;
  int openThreadNum = 0;
  std::mutex statLock;  // appends to fileStatBuf while workers run

  // ---- Hard-link table (linkLock).
  struct LinkObj : THashObjT<uint32_t> {
    LinkKey key;
    std::wstring path;
    uint32_t linkCount = 0;
  };
  struct TLinkHashTbl : THashTblT<uint32_t> {
    bool KeyEquals(Node* node, const void* key) override {
      const LinkKey& a = static_cast<LinkObj*>(node)->key;
      const LinkKey& b = *static_cast<const LinkKey*>(key);
      return a.dev == b.dev && a.ino == b.ino;
    }
  };
  std::mutex linkLock;
  TLinkHashTbl linkTbl;
  bool linkTblReady = false;
};
