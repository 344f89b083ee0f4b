// The open batch: files of one directory collected for reading, opened ahead of the read
// thread by up to ten open workers (or by the read thread itself when streams are copied, so
// that a file's streams follow it in the batch), with the extended data collected at the open.
#include <algorithm>
#include <cstring>

#include "engine/ext_data.h"
#include "engine/worker_pool.h"
#include "engine/read_side.h"
#include "foundation/units.h"
#include "foundation/utf.h"
#include "platform/debug_log.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/source_read.h"
#include "platform/xattr.h"

namespace {

constexpr int64_t kDefaultReservation = 8 * kGiB;  // of address space
constexpr uint64_t kStatGrowStep = 256 * kKiB;
constexpr uint64_t kOpBufStep = 64 * kKiB;
constexpr int kMaxStreams = 1000;
constexpr int64_t kOverlapMinFile = 512 * 1024;
// How much of a source copied inside the kernel is read ahead when it is opened.
constexpr int64_t kPrefetch = 2 * kMiB;
// Files up to this size are read whole into the page cache by the batch's reads, up to this
// many at once (the rest get read-ahead advice).
constexpr int64_t kBatchPrefetchMaxFile = 64 * kKiB;
constexpr size_t kBatchPrefetchMaxFiles = 256;

}  // namespace

ReadSide::ReadSide(Tarnwick& engine) : e(engine) {}

ReadSide::~ReadSide() {
  StopOpenWorkers();
  FreeBuffers();
  CloseSourceRoots();
}

bool ReadSide::AllocBuffers() {
  const JobSpec& js = e.state.job;
  const int64_t maxAttr = js.maxAttrSize > 0 ? js.maxAttrSize : kDefaultReservation;
  const int64_t maxDir = js.maxDirSize > 0 ? js.maxDirSize : kDefaultReservation;
  const uint64_t r =
      maxAttr < 32 ? 64 * kKiB : RoundUp(static_cast<uint64_t>(maxAttr) / 32, 4 * kKiB);
  const int openFiles = std::max(js.maxOpenFiles, 1);
  for (VBuf* b : {&fileStatBuf, &dirStatBuf, &dstStatBuf, &dstStatIdxVec, &opBuf}) {
    b->SetExcludeFromDump(true);
  }
  bool ok = fileStatBuf.AllocBuf(256 * kKiB, static_cast<uint64_t>(maxAttr)) &&
            dirStatBuf.AllocBuf(256 * kKiB, static_cast<uint64_t>(maxDir)) &&
            dstStatBuf.AllocBuf(256 * kKiB, static_cast<uint64_t>(maxAttr)) &&
            dstStatIdxVec.AllocBuf(512 * kKiB, 8 * r) &&
            opBuf.AllocBuf(64 * kKiB, static_cast<uint64_t>(openFiles) * 64 * kKiB);
  if (!ok) {
    FreeBuffers();
    e.ConfirmErr(L"Can't alloc memory(misc stat)", nullptr, CEF_STOP | CEF_NOSYSMSG);
    return false;
  }
  batchCap = openFiles + 1000;
  batch.reset(new BatchEntry[static_cast<size_t>(batchCap)]);
  batchCount = 0;
  openReqQueue.clear();
  openReqQueue.reserve(static_cast<size_t>(batchCap));
  openReqHead = 0;
  mkdirQueVec.clear();
  mkdirQueVec.reserve(256);
  ovlPool.assign(static_cast<size_t>(std::max(js.maxOvlNum, 1)), OverLap{});
  ovlFree.clear();
  ovlBusy.clear();
  for (OverLap& o : ovlPool) ovlFree.push_back(&o);
  fileIdSerial = 0;
  lastSameDrive = -1;
  directReads = 0;
  maxInFlight = 0;
  openWaitTimeouts = 0;
  openCv.Activate();

  if (js.flags & JF_RESTORE_HARDLINK) {
    std::lock_guard<std::mutex> lock(linkLock);
    linkTbl.SetDeleteNodes(true);
    if (!linkTbl.InitTable(std::max(js.linkHashSize, 1))) {
      FreeBuffers();
      e.ConfirmErr(L"Can't alloc memory(hardlink)", nullptr, CEF_STOP | CEF_NOSYSMSG);
      return false;
    }
    linkTblReady = true;
  }
  e.filters.BindPathBuffer(FP_SRC, e.srcPath.get(), Tarnwick::kPathBufLen);
  e.filters.BindPathBuffer(FP_DST, e.dstPath.get(), Tarnwick::kPathBufLen);
  e.filters.BindPathBuffer(FP_CONFIRM, e.confirmPath.get(), Tarnwick::kPathBufLen);
  return true;
}

void ReadSide::FreeBuffers() {
  for (VBuf* b : {&fileStatBuf, &dirStatBuf, &dstStatBuf, &dstStatIdxVec, &opBuf, &verifyReadBuf}) {
    if (b->Buf()) b->FreeBuf();
  }
  batch.reset();
  batchCap = batchCount = 0;
  dstCount = bucketCount = 0;
  {
    std::lock_guard<std::mutex> lock(linkLock);
    linkTbl.FreeTable();
    linkTblReady = false;
  }
}

// ---- Workers.

void ReadSide::StartOpenWorkers() {
  openWorkersStarted = true;
  {
    CondVar::Guard lock(openCv);
    openRun = true;
  }
  const int n = std::min(Tarnwick::kMaxWorkers, std::max(e.state.job.maxOpenFiles, 1));
  openThreadNum = 0;
  for (int i = 0; i < n; i++) {
    if (!openThreads[i].Start([this] { OpenWorker(); }, 256 * 1024)) break;
    openThreadNum++;
  }
  DebugPrintW(L"open workers: %d\n", openThreadNum);
}

void ReadSide::StopOpenWorkers() {
  {
    CondVar::Guard lock(openCv);
    openRun = false;
    openCv.NotifyAll();
  }
  for (int i = 0; i < openThreadNum; i++) {
    while (!openThreads[i].TimedJoin(1000)) {
      CondVar::Guard lock(openCv);
      openCv.NotifyAll();
    }
  }
  openThreadNum = 0;
  openWorkersStarted = false;
}

void ReadSide::OpenWorker() {
  CondVar::Guard lock(openCv);
  while (openRun && !e.state.Aborted()) {
    if (openReqHead >= openReqQueue.size()) {
      openCv.Wait();
      continue;
    }
    const int index = openReqQueue[openReqHead++].batchIndex;
    openBusy++;
    openCv.UnLock();
    OpenFile(batch[index]);
    openCv.Lock();
    openBusy--;
    // Only the read thread waits for opens to finish, and only for all of them (WaitForOpens,
    // CloseBatch): the last open of the queue wakes it, earlier ones would wake it for nothing.
    if (openBusy == 0 && openReqHead >= openReqQueue.size()) openCv.NotifyAll();
  }
}

bool ReadSide::NeedsOpen(const FileStat& stat) const {
  const bool isLink = IsCopiedAsLink(stat, e.state.job.flags);
  const bool content = !isLink && plat::ModeIsRegular(stat.mode) && stat.fileSize > 0;
  return content || e.enableAcl || e.enableStream;
}

// Adds a file of the directory being processed to the batch; path[0, dirLen + nameLen) is its
// full path. In the real pass it is opened now: by the read thread itself when streams are
// copied, else by a worker. A file the read thread could not open has the batch read at once.
bool ReadSide::AddToBatch(FileStat* stat, const wchar_t* path, int dirLen, int nameLen) {
  const bool forWorker =
      e.state.isExecPhase && !e.state.isPreSearch && NeedsOpen(*stat) && !e.enableStream;
  if (forWorker && !openWorkersStarted) StartOpenWorkers();
  const bool byWorker = forWorker && openThreadNum != 0;
  // A file for the workers is stored and queued in one hold of the lock.
  CondVar::Guard lock(openCv);
  const wchar_t* text = StorePathLocked(path, dirLen + nameLen);
  if (!text) return false;
  const int index = batchCount++;
  BatchEntry& be = batch[index];
  be = BatchEntry{};
  be.stat = stat;
  be.path = text;
  be.dirLen = dirLen;
  be.nameLen = nameLen;
  if (curRoot != plat::INVALID_HANDLE_VALUE && dirLen >= curRootLen) {
    be.root = curRoot;
    be.rootLen = curRootLen;
  }
  if (byWorker) {
    QueueOpenLocked(index);
    return true;
  }
  if (!e.state.isExecPhase || e.state.isPreSearch || !NeedsOpen(*stat)) return true;
  openCv.UnLock();
  if (!OpenFile(be)) {
    ReadBatch();
    CloseBatch();
  }
  openCv.Lock();
  return true;
}

const wchar_t* ReadSide::StorePath(const wchar_t* path, int len) {
  CondVar::Guard lock(openCv);
  return StorePathLocked(path, len);
}

const wchar_t* ReadSide::StorePathLocked(const wchar_t* path, int len) {
  const uint64_t bytes = (static_cast<uint64_t>(len) + 1) * sizeof(wchar_t);
  while (opBuf.RemainSize() < RoundUp(bytes, 8)) {
    if (!opBuf.Grow(std::max(kOpBufStep, RoundUp(bytes, kOpBufStep)))) {
      openCv.UnLock();
      e.ConfirmErr(L"Can't alloc memory(opBuf)", nullptr, CEF_STOP | CEF_NOSYSMSG);
      openCv.Lock();
      return nullptr;
    }
  }
  wchar_t* text = reinterpret_cast<wchar_t*>(opBuf.UsedEnd());
  wmemcpy(text, path, static_cast<size_t>(len));
  text[len] = 0;
  opBuf.AddUsed(RoundUp(bytes, 8));
  return text;
}

// Only idle workers wait on the queue at this point (the read thread is the caller), and any
// one of them can take an entry. Waking one per entry would cost a wake-up (and a fight for the
// lock) per file when opens are quick; instead one idle worker is woken for every kOpensPerWake
// entries waiting, and the read thread opens what is still queued itself when it needs the
// batch (WaitForOpens).
void ReadSide::QueueOpenLocked(int batchIndex) {
  constexpr size_t kOpensPerWake = 8;
  openReqQueue.push_back(OpenDat{batchIndex});
  if ((openReqQueue.size() - openReqHead) % kOpensPerWake == 0) openCv.NotifyOne();
}

bool ReadSide::WaitForOpens() {
  CondVar::Guard lock(openCv);
  while ((openReqHead < openReqQueue.size() || openBusy > 0) && openRun && openThreadNum > 0) {
    if (e.state.Aborted()) {
      // The workers stop at an abort, so queued opens would wait for nobody: they are dropped.
      // The batch is not read any more; CloseBatch waits for the opens still running, and the
      // last of them wakes it (the queue is empty now).
      openReqHead = openReqQueue.size();
      return false;
    }
    if (openReqHead < openReqQueue.size()) {
      // The read thread has nothing else to do until the batch is open: it opens as a worker.
      const int index = openReqQueue[openReqHead++].batchIndex;
      openBusy++;
      openCv.UnLock();
      OpenFile(batch[index]);
      openCv.Lock();
      openBusy--;
      continue;
    }
    if (!openCv.Wait()) openWaitTimeouts++;
  }
  return !e.state.Aborted();
}

// Opens one entry of the batch for reading and collects its extended data. Only regular files
// with content get a descriptor; links, special files and empty files are handled by path.
bool ReadSide::OpenFile(BatchEntry& be) {
  FileStat* st = be.stat;
  const JobSpec& js = e.state.job;
  const bool follow = (js.flags & JF_FOLLOW_REPARSE) != 0;
  const bool isLink = IsCopiedAsLink(*st, js.flags);
  const bool content = !isLink && plat::ModeIsRegular(st->mode) && st->fileSize > 0;
  bool ok = true;
  if (content) {
    // A copy inside the kernel reads through the page cache, with read-ahead.
    const bool wantDirect =
        !(js.flags & JF_READ_OSCACHE) && st->fileSize >= e.nbMinSize && !CopiesInKernel(*st);
    plat::SourceOpenResult res;
    // A file below the piece size is read with one call: read-ahead advice would buy nothing.
    const bool pieces = st->fileSize >= kOverlapMinFile;
    const bool below = be.root != plat::INVALID_HANDLE_VALUE;
    plat::FileHandle fd =
        below ? plat::OpenSourceFileBelow(be.root, be.path, static_cast<size_t>(be.rootLen),
                                          wantDirect, &res, pieces)
              : plat::OpenSourceFile(be.path, follow, wantDirect, &res, pieces);
    if (fd == plat::INVALID_HANDLE_VALUE) {
      be.openError = plat::LastError();
      ok = false;
    } else if (below && (res.dev != st->dev || res.ino != st->ino || res.size != st->fileSize)) {
      // Another file under the listed name, or the listed one grown or cut since: what the
      // listing promised cannot be copied.
      plat::CloseFileHandle(fd);
      be.modified = true;
      ok = false;
    } else if (e.state.Aborted()) {
      plat::CloseFileHandle(fd);
      be.openError = plat::ErrorFor(plat::ERROR_OPERATION_ABORTED);
      ok = false;
    } else {
      bool direct = res.direct;
      // Direct reads use the engine's alignment; a file that needs a coarser one is read
      // through the page cache.
      if (direct && (res.offsetAlign == 0 || e.ioAlignUnit % res.offsetAlign != 0 ||
                     (res.memAlign != 0 && e.memAlign % res.memAlign != 0))) {
        direct = !plat::SetDirectRead(fd, false);
      }
      st->hFile = static_cast<int>(fd);
      // The write side copies one file at a time; the opens run ahead of it, and so can the
      // reads of the files' beginnings. Small files are read whole with the batch's reads.
      if (!direct && !PrefetchedWithBatch(*st)) {
        plat::PrefetchSource(fd, std::min(st->fileSize, kPrefetch));
      }
      const bool overlapped = js.maxOvlNum > 1 && st->fileSize >= kOverlapMinFile;
      st->hOvl = overlapped ? st->hFile : -1;
      // Nothing keeps others from writing a source here: every file is checked at its end.
      st->flags |= FS_OPENED_SHARED;
      be.direct = direct;
      be.opened = true;
    }
  }
  if (e.enableAcl || e.enableStream) ReadFileExtData(be);
  return ok;
}

bool ReadSide::StoreSecurityBlock(FileStat* stat, const std::string& block) {
  std::lock_guard<std::mutex> lock(statLock);
  const uint64_t need = RoundUp(block.size(), 8);
  while (fileStatBuf.RemainSize() < need + 1260) {
    if (!fileStatBuf.Grow(kStatGrowStep)) {
      e.ConfirmErr(L"Can't alloc memory(fileStat(ACL/EADATA))", nullptr, CEF_STOP | CEF_NOSYSMSG);
      return false;
    }
  }
  uint8_t* at = fileStatBuf.UsedEnd();
  std::memcpy(at, block.data(), block.size());
  fileStatBuf.AddUsed(need);
  stat->acl = at;
  stat->aclSize = static_cast<int32_t>(block.size());
  return true;
}

bool ReadSide::ReadFileExtData(BatchEntry& be) {
  const JobSpec& js = e.state.job;
  TransferCounters& c = e.state.Cur();
  FileStat* st = be.stat;
  bool ok = true;
  if (e.enableAcl) {
    std::string block;
    if (!CollectSecurityData(be.path, st->uid, st->gid, e.sysSecurityAccess != 0, &block)) {
      if (js.flags & JF_REPORT_ACL_ERROR) e.ConfirmErr(L"BackupRead(ACL/EADATA)", be.path, 0);
      ok = false;
    } else if (!StoreSecurityBlock(st, block)) {
      ok = false;
    }
  }
  // A link's own attributes (trusted ones; the kernel allows no user attributes on links) are
  // its streams too: they are read from the link, not from where it leads.
  if (ok && e.enableStream) {
    std::vector<std::string> names;
    if (!ListStreams(be.path, plat::IsSuperUser(), &names)) {
      if (js.flags & JF_REPORT_STREAM_ERROR) e.ConfirmErr(L"NtQueryInformationFile", be.path, 0);
      ok = false;
    }
    for (const std::string& name : names) {
      if (!AddAltStream(be.path, &be.streamCount, name)) break;
    }
  }
  JobState::Count(ok ? c.readExtFiles : c.readStreamErrFiles);
  return ok;
}

// A stream is read whole when it is found (an attribute value is at most 64 KiB) and then
// served from memory like a small file.
bool ReadSide::AddAltStream(const wchar_t* path, int32_t* streamCount, const std::string& name) {
  const JobSpec& js = e.state.job;
  if (++*streamCount >= kMaxStreams || batchCount >= batchCap) {
    if (js.flags & JF_REPORT_STREAM_ERROR) {
      e.ConfirmErr(L"Too Many AltStream", path, CEF_NOSYSMSG);
    }
    return false;
  }
  BatchEntry be;
  be.path = path;
  if (!plat::GetXattr(path, false, name.c_str(), &be.streamValue)) {
    be.openError = plat::LastError();
    if (js.flags & JF_REPORT_STREAM_ERROR) {
      e.ConfirmErr(L"OpenFile(st)", (std::wstring(path) + L":" + utf::Decode(name)).c_str(), 0);
    }
  } else {
    be.opened = true;
  }
  const std::wstring wname = utf::Decode(name);
  const int32_t size = MinStatSizeFor(wname.size());
  FileStat* r;
  {
    std::lock_guard<std::mutex> lock(statLock);
    while (fileStatBuf.RemainSize() < static_cast<uint64_t>(size) + 1260) {
      if (!fileStatBuf.Grow(kStatGrowStep)) {
        e.ConfirmErr(L"Can't alloc memory(fileStatBuf2)", nullptr, CEF_STOP | CEF_NOSYSMSG);
        return false;
      }
    }
    r = reinterpret_cast<FileStat*>(fileStatBuf.UsedEnd());
    std::memset(static_cast<void*>(r), 0, static_cast<size_t>(size));
    fileStatBuf.AddUsed(static_cast<uint64_t>(size));
  }
  r->fileId = ++fileIdSerial;
  r->hFile = r->hOvl = -1;
  r->attr = 0;  // marks a stream
  r->fileSize = be.opened ? static_cast<int64_t>(be.streamValue.size()) : 0;
  r->minStatSize = r->statSize = size;
  wmemcpy(r->cFileName, wname.c_str(), wname.size() + 1);
  be.stat = r;
  CondVar::Guard lock(openCv);
  batch[batchCount++] = std::move(be);
  return true;
}

void ReadSide::SetUpPrefetch() {
  // Without io_uring the reads would be made one after the other by the read thread: the
  // files are then read ahead at their opens, as larger ones are.
  prefetchIo.reset(new plat::AsyncIo(kBatchPrefetchMaxFiles));
  if (!prefetchIo->UsesRing()) {
    prefetchIo.reset();
    return;
  }
  prefetchOps.assign(kBatchPrefetchMaxFiles, plat::AsyncOp{});
  prefetchSink.reset(new uint8_t[kBatchPrefetchMaxFile]);
}

bool ReadSide::PrefetchedWithBatch(const FileStat& st) const {
  return prefetchIo && st.fileSize <= kBatchPrefetchMaxFile;
}

// A read-ahead call per file sends each file's read to the device on its own (a trip through
// the block layer and a doorbell each, which on a virtual machine dominate a small file's
// cost); the reads of one submission reach the device together, and neighbouring files merge.
// The data lands in the page cache for the copy; the bytes read into the sink are dropped.
// Nobody waits for these reads: the write side's copy (or the ring's read) of a file waits for
// its pages, and the read thread goes on to the next directory meanwhile. The ring holds each
// file from the submission on, so its descriptor may be closed; a read-ahead operation is never
// submitted again (short or not), which would name the descriptor anew.
void ReadSide::PrefetchBatch() {
  if (!prefetchIo) return;
  prefetchStarts.clear();
  const auto busy = [&](plat::AsyncOp& op) {
    return op.inFlight && !prefetchIo->Wait(&op, false);  // reaps it when it is done
  };
  size_t next = 0;  // the pool is searched once per batch
  for (int i = 0; i < batchCount; i++) {
    BatchEntry& be = batch[i];
    FileStat* st = be.stat;
    if (!be.opened || be.direct || st->hFile < 0 || !PrefetchedWithBatch(*st)) continue;
    while (next < prefetchOps.size() && busy(prefetchOps[next])) next++;
    if (next == prefetchOps.size()) {
      plat::PrefetchSource(st->hFile, st->fileSize);
      continue;
    }
    plat::AsyncOp* op = &prefetchOps[next++];
    *op = plat::AsyncOp{};
    op->fd = st->hFile;
    op->buf = prefetchSink.get();
    op->length = static_cast<uint32_t>(st->fileSize);
    op->readAhead = true;
    prefetchStarts.push_back(op);
  }
  const size_t started = prefetchIo->SubmitAll(prefetchStarts.data(), prefetchStarts.size());
  // A read still queued in this process would name its descriptor only when it is sent: it
  // is sent and waited for now, before the descriptors can be closed.
  if (!prefetchIo->AllSent()) EndPrefetches();
  for (size_t i = started; i < prefetchStarts.size(); i++) {
    plat::PrefetchSource(prefetchStarts[i]->fd, prefetchStarts[i]->length);
  }
}

void ReadSide::EndPrefetches() {
  if (!prefetchIo) return;
  for (plat::AsyncOp& op : prefetchOps) {
    while (op.inFlight) prefetchIo->Wait(&op, true, nullptr);
  }
}

void ReadSide::CloseBatch() {
  {
    CondVar::Guard lock(openCv);
    openReqHead = openReqQueue.size();  // queued opens that did not run are dropped
    while (openBusy > 0) openCv.Wait();
    openReqQueue.clear();
    openReqHead = 0;
  }
  for (int i = 0; i < batchCount; i++) {
    FileStat* st = batch[i].stat;
    if (st->hOvl >= 0 && st->hOvl != st->hFile) plat::CloseFileHandle(st->hOvl);
    if (st->hFile >= 0) plat::CloseFileHandle(st->hFile);
    st->hFile = st->hOvl = -1;
    batch[i] = BatchEntry{};
  }
  batchCount = 0;
  CondVar::Guard lock(openCv);
  opBuf.SetUsedSize(0);
}
