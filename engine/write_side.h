// WriteSide: the consumer of the engine's request ring. It takes the requests the read side
// produced, oldest first, and turns them into destination directories, files, named streams,
// hard and symbolic links, special files, deletions and renames, then gives each entry its
// owner, access lists, times and permission bits, in that order.
//
// It follows the shape of the source tree by recursion: a directory request creates (or
// enters) the directory, opens it from its parent's open handle without following a link, and
// processes requests until the matching REQ_RETURN_PARENT; the directory's own metadata is
// applied after its contents, so writing them cannot change it. Every creation, change and
// removal below the destination base is made relative to the open directory it belongs in
// (one open handle per level being filled), never by walking a path again, so a destination
// directory swapped for a link is never followed. A link standing where the source has a
// directory is removed (its target untouched) and the directory made. A regular file is written out
// of sight (see plat::CreateDestFile) and takes its name only when its bytes, owner, access lists,
// streams, times and mode are in place, so an interrupted or failed copy never replaces or imitates
// a whole one. In listing-only jobs nothing is written and every request gives a listing line
// instead.
//
// Where the code lives: engine/write_thread.cc (the request loop and directories),
// engine/write_file.cc (one file, stream or link, and the asynchronous write loop),
// engine/pooled_files.cc (small files written side by side).
//
// Threads: AllocBuffers and FreeBuffers run on the engine's controlling thread before the job's
// threads start and after they ended; everything else runs on the write thread, apart from
// WritePooledFile and what it calls (marked "safe on a pool worker"), which run on the write
// pool's workers and touch only their own PooledFile, the job's reports and counters. The
// engine's shared state (request lists, hand-off members, abandonFileId) is touched under the
// request lock only; the counters through JobState::Count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/digest_calc.h"
#include "engine/disk_digest_batch.h"
#include "engine/file_stat.h"
#include "engine/tarnwick.h"
#include "foundation/recycle_list.h"
#include "platform/async_io.h"
#include "platform/error.h"
#include "platform/file_meta.h"
#include "platform/file_ops.h"
#include "platform/vbuf.h"

class WorkerPool;

class WriteSide {
 public:
  explicit WriteSide(Tarnwick& engine);
  ~WriteSide();
  WriteSide(const WriteSide&) = delete;
  WriteSide& operator=(const WriteSide&) = delete;

  // The write slots and the directory stacks; false after reporting "Can't alloc memory(...)"
  // as a fatal error. Also binds the destination path to the filters' depth stack when the job
  // has filters.
  bool AllocBuffers();
  void FreeBuffers();

  // The body of the write thread: processes every request from REQ_START to REQ_END (or until
  // the job is aborted), then gives back the request it still holds. False when it ended by an
  // abort or a failed fetch.
  bool Run();

  // Lists the destination directory whose path (length given) the read side put in
  // confirmPath, for the read side (on different disks the two listings run side by side).
  // Called on the write thread without the request lock; its result goes to dstStatResult.
  std::function<bool(int64_t pathLen)> listDestination;

  // Test-write jobs: their TO_* options (engine/test_text.h), set by the generator before it
  // sends its first request.
  uint32_t testOpts = 0;

  // Looks up and consumes the hard-link entry of a REQ_HARDLINK record: the path, relative to
  // the destination base, of the first copy of the linked file. False when no entry is left.
  std::function<bool(const FileStat& stat, std::wstring* relPath)> takeHardLink;

  // Gives back the open source of a file the read side left to this side to copy inside the
  // kernel (FS_KERNEL_COPY), once its copy is done or failed.
  std::function<void(int fd)> returnSource;

 private:
  // One asynchronous write of a file in flight (a write slot).
  struct OverLap : TListObj {
    uint32_t requested = 0;         // bytes asked for
    uint32_t transferred = 0;       // bytes moved
    bool pending = false;           // submitted and not yet reaped
    int64_t filePos = 0;            // where the piece goes in the file
    const uint8_t* data = nullptr;  // the piece's bytes
    Request* req = nullptr;         // the request whose data area is being written
    plat::AsyncOp op;
  };

  // What travels through the writing of one file, stream or link.
  struct WriteState {
    int64_t size = 0;
    int32_t cmd = 0;
    bool reparse = false;
    bool isLink = false;
    bool isStream = false;
    bool unbuffered = false;
    bool sparse = false;
    bool overlapped = false;  // several writes may be in flight
    int64_t unit = 4096;      // alignment of direct writes
    plat::FileHandle writeHandle = plat::INVALID_HANDLE_VALUE;
    plat::FileHandle tailHandle = plat::INVALID_HANDLE_VALUE;  // cached handle for the end
    int64_t written = 0;
    int64_t pending = 0;
    int64_t reaped = 0;
    bool ownerRestored = false;  // owner and group equal the source's
    // Its owner, access lists or a stream could not be read or applied (reported).
    bool extDataFailed = false;
    bool verifyFailed = false;  // its copy did not match (or could not be read back)
    // The read side failed the file part way (it reported and counted the failure).
    bool readFailed = false;
    plat::DestFile dest;     // a regular file's copy, out of sight until it is finished
    std::string streamData;  // a stream's bytes, stored when it is complete
    // A held copy read back with its batch: the digest of what the disk gave, or the error of
    // the read (VerifyCopy reads the copy itself only when neither is set).
    bool readBack = false;
    int readBackError = 0;  // errno of the batch's read that failed (it is not read again)
    uint8_t readBackDigest[kMaxDigestLength] = {};
  };

  // A verified copy whose bytes are written and whose check and finish wait for its batch.
  struct HeldCopy {
    WriteState ws;
    std::vector<uint64_t> stat;  // the file's record (its request went back to the ring)
    std::wstring leaf;           // its name in the directory being filled
    plat::FileHandle handle = plat::INVALID_HANDLE_VALUE;
    bool deleteFirst = false;
  };

  // ---- Small files written side by side (pooled_files.cc).
  //
  // A plain copy of a small file the read side handed over open (FS_KERNEL_COPY) needs nothing
  // from the ring and nothing of the write thread's state but the open directory it goes into:
  // such files are created, filled, given their mode and times and named on the pool's
  // workers, so that the per-file work of the file system (inode, page cache, directory entry)
  // runs on several processors. Only files of one directory are in the pool at a time: any other
  // request (a directory entered or finished, a hard link that may name one of them, a
  // deletion, the end) waits until every pooled file is done, so directories are still
  // finished after their contents and every guarantee of the single-threaded path holds.
  // Files with anything more to them (streams, owners, links, a check, a move, an entry to
  // remove first) take the single-threaded path.
  struct PooledFile {
    plat::FileHandle dir;        // the open directory it goes into, kept open until FinishPool
    std::wstring leaf;           // its name there
    std::wstring shown;          // its path in reports
    std::vector<uint64_t> stat;  // its record (the request goes back to the ring)
    bool written = false;        // set by its worker: the copy is complete and named
  };
  bool PoolTakes(const Request& req, const FileStat& stat);
  void PoolFile(const FileStat& stat);
  // Safe on a pool worker: the whole copy of one pooled file, with its reports and counters.
  bool WritePooledFile(PooledFile* file);
  // Waits until every pooled file is done, then gives their listing lines in order; cheap when
  // none is pooled.
  void FinishPool();

  // ---- The request loop and directories (write_thread.cc).
  bool WriteProc(int dirLen);
  // Gives back (or parks) the current request and takes the next one; serves the read side's
  // destination listing while waiting, and checks and finishes the held copies before it
  // waits. Null when the job is aborted.
  Request* NextRequest();
  bool MakeDstBaseDir(int len, uint32_t baseMode);
  // The source directory's mode and times on a destination base this job made.
  void FinishDstBase();
  void OpenDstBase();
  bool WriteDirProc(int dirLen);
  bool SetDirExtData(FileStat* stat, int len, plat::FileHandle self);
  // The last component of dstPath: the entry being written, relative to dirHandle.
  const wchar_t* Leaf() const;
  int AppendName(int dirLen, const FileStat& stat);
  bool CaseRename(int len);
  bool CarryMode(const FileStat& st);
  bool DeleteEntry(int dirLen);
  void RemoveLeftovers();
  bool Reachable() const;
  bool RemoveDirInTheWay();
  // A test write's directory, removed when this job made it and it is empty.
  void RemoveTestDir(int dirLen);
  // Test writes with a fixed buffer: the same zeroed memory for every piece of up to length
  // bytes; null when it cannot be had.
  const uint8_t* FixedData(int64_t length);
  void SetLastFileId(uint64_t fileId);
  // Whether requests are carried out: not in a listing run, and not while the estimate pass
  // only counts what the real pass will do (its requests carry no data).
  bool Executing() const;

  // ---- One file, stream or link (write_file.cc).
  bool WriteFileProc(int pathLen);
  // Whether the entry at the name goes before the file is written (not for a stream).
  bool DeletesFirst(const FileStat& stat) const;
  // A record kept apart from its request, which goes back to the ring before the file is done.
  static std::vector<uint64_t> CopyOfStat(const FileStat& st);
  // After the bytes: the check, the mode and times, the name, the counters and the listing.
  bool FinishWrittenFile(int pathLen, FileStat* st, plat::FileHandle handle, bool deleteFirst,
                         bool ok, WriteState* ws);
  // Verified files of one directory up to DiskDigestBatch::kMaxFile are checked in batches: the
  // batch is read back from the disk (which writes each copy's cached pages out first) and
  // finished in order. A held copy has no name yet; it is finished before any entry of another
  // kind, a larger file or a level change, whenever the write side would wait for requests, and
  // at the end (after an abort it is discarded). Files that are not verified, or that carry
  // owners, access lists or streams, are never held.
  bool CanHold(const FileStat& stat, const WriteState& ws) const;
  void HoldCopy(int pathLen, const FileStat& stat, plat::FileHandle handle, bool deleteFirst,
                WriteState* ws);
  void FlushHeldCopies();
  // Reads the batch's copies back from the disk with all reads sent together, so that the
  // disk serves them side by side rather than one round trip after another, and leaves each
  // one's digest in its WriteState. A copy that cannot be read this way is left to
  // VerifyCopy's own read, which reports what goes wrong.
  void ReadBackHeldCopies(std::vector<HeldCopy>* batch);
  bool CreateDstFile(plat::FileHandle* out, FileStat* stat, WriteState* ws);
  // The finished file takes its name (the entry at pathLen in dstPath, or `name` in `dir`).
  // Refused for a directory at the name and for the source itself (a hard link of it, or the
  // same tree through another mount), which stay as they are. The second form is safe on a
  // pool worker.
  bool CommitDstFile(int pathLen, const FileStat& stat, WriteState* ws);
  bool CommitDstFile(plat::FileHandle dir, const wchar_t* name, const wchar_t* shown,
                     const FileStat& stat, WriteState* ws);
  bool WriteFileCore(plat::FileHandle handle, bool direct, FileStat* stat, WriteState* ws);
  bool WriteFileLoop(plat::FileHandle handle, bool direct, FileStat* stat, WriteState* ws);
  // The content of an FS_KERNEL_COPY file, from its handed source; `shown` names the copy in
  // reports. Safe on a pool worker.
  bool CopyInKernel(plat::FileHandle handle, const FileStat& stat, WriteState* ws,
                    const wchar_t* shown);
  bool KernelCopyFailed(const FileStat& stat, bool sourceFailed, WriteState* ws,
                        const wchar_t* shown);
  bool WriteChunk(plat::FileHandle handle, bool direct, const uint8_t* data, uint32_t length,
                  OverLap* slot, WriteState* ws);
  bool WriteFileWait(bool waitAll, WriteState* ws);
  bool RewriteCached(const uint8_t* data, size_t length, int64_t pos, WriteState* ws);
  void DrainWrites();
  bool CollectStream(FileStat* stat, WriteState* ws);
  bool StoreStream(plat::FileHandle handle, int pathLen, const FileStat& stat,
                   const std::string& data);
  bool WriteBackupData(plat::FileHandle handle, int pathLen, bool made, WriteState* fileState);
  bool ApplySecurity(plat::FileHandle handle, int pathLen, const FileStat& stat,
                     const uint8_t* data, int32_t size, bool isDir, bool* ownerRestored);
  bool WriteSymlink(int pathLen, const FileStat& stat, const uint8_t* target, int32_t size,
                    const wchar_t* what);
  bool CreateSpecial(int pathLen, const FileStat& stat);
  bool FinishFile(plat::FileHandle handle, int pathLen, FileStat* stat, WriteState* ws);
  // FinishFile for an open regular file, `shown` naming it in reports. Safe on a pool worker.
  bool FinishOpenFile(plat::FileHandle handle, const FileStat& stat, const wchar_t* shown);
  // With verification: the finished copy, still without its name, is read back from the disk
  // and its digest compared with the source digest that came with the file's last request (of
  // the bytes the read side delivered, or of the source read again). A copy that differs or
  // cannot be read is reported, listed with its mark and fails; VerifyFailAction decides what
  // becomes of it, and ws->dest is closed on return.
  bool VerifyCopy(int pathLen, const FileStat& stat, WriteState* ws);
  // --verifyinfo: the copy keeps the outcome of its check (same: the digests matched). A record
  // that cannot be stored is reported and counted as a failed file, though the copy stays as
  // verified; a file system without user attributes keeps none, which is no failure.
  void StoreVerifyInfo(bool same, const FileStat& stat, const WriteState& ws);
  void VerifyFailAction(int pathLen, const FileStat& stat, std::wstring text, WriteState* ws);
  void CloseKept(WriteState* ws);
  void ReleaseSlotRequest(Request* req);
  // Times of the open object (safe on a pool worker), or (invalid handle) of the entry Leaf()
  // of dirHandle itself.
  bool SetTimes(plat::FileHandle handle, const FileStat& stat);
  // Whether the destination described by info has the modification time SetTimes would give.
  static bool HasModificationTime(const plat::HandleInfo& info, const FileStat& stat);

  Tarnwick& e;
  JobState& state;
  wchar_t* dstPath = nullptr;

  Request* cur = nullptr;    // the request being processed
  bool drainWanted = false;  // the request side asks for the writes in flight to be finished
  bool ended = false;        // REQ_END has arrived
  // The open directory of the level being filled (the destination base at the top); entries
  // are written relative to it. Invalid in listing-only jobs and when it could not be opened.
  plat::FileHandle dirHandle = plat::INVALID_HANDLE_VALUE;
  plat::FileHandle baseHandle = plat::INVALID_HANDLE_VALUE;  // the destination base
  plat::Error levelError = 0;  // why dirHandle could not be opened (when it is invalid)
  // The directory being filled existed before this job: temporary files of an interrupted run
  // may be in it. They are removed before the level's first file is written.
  bool leftoversDue = false;
  // The record of the source directory whose contents fill the destination base, kept when
  // this job made the base (empty otherwise).
  std::vector<uint64_t> baseRecord;
  bool baseMadeNow = false;
  // The open file whose named streams are being written (invalid: the entry at dstPath).
  plat::FileHandle streamTarget = plat::INVALID_HANDLE_VALUE;
  // The streams being written belong to the entry at dstPath itself: a special file made just
  // now, which has no open handle.
  bool streamOnEntry = false;
  plat::AsyncIo* io = nullptr;  // the write thread's queue

  TRecycleListEx<OverLap> wOvl;  // write slots: freeList and busyList
  int maxOvlNum = 1;
  int64_t maxWriteSize = 0;
  // Verification: the digest of the copy as read back.
  bool verifying = false;
  DigestCalc copyDigest;
  std::vector<HeldCopy> heldCopies;  // in the order they were written
  int heldDirLen = 0;                // the directory's length in dstPath
  int64_t heldBytes = 0;
  DiskDigestBatch heldReadBack;  // reads each batch of held copies back
  VBuf fixedData;  // test writes with a fixed buffer: every piece comes from here (zeros)
  std::unordered_set<std::wstring> madeTestDirs;  // test writes that delete after: made here
  VBuf dstDirStatSv;  // saved directory records, one fixed part per open level
  VBuf dstDirExtBuf;  // extended data of the open directory levels
  int32_t sourceIndex = 0;
  int32_t sourceSameDisk = 0;
  std::unique_ptr<WorkerPool> filePool;  // started at the first pooled file
  // Handed to the pool since the last FinishPool, in request order; the workers touch only
  // their own entry, and the write thread reads them only after the pool's Wait.
  std::vector<std::unique_ptr<PooledFile>> pooled;
};
