// Reading a batch: each file's content into request data areas with several reads in flight,
// links as their text, streams from memory, the security block after the content, and the
// hard-link table that turns a second name of a copied file into a link request.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/ext_data.h"
#include "engine/move_list.h"
#include "engine/read_side.h"
#include "foundation/file_time.h"
#include "foundation/make_hash.h"
#include "foundation/text_format.h"
#include "foundation/units.h"
#include "platform/debug_log.h"
#include "platform/error.h"
#include "platform/file_meta.h"
#include "platform/source_read.h"
#include "platform/xattr.h"

namespace {

constexpr int32_t kCmdAbandoned = 18;  // the write side gave the file up: end quietly
constexpr int64_t kNearlyFullMargin = 256 * 1024;
// From this size on a file is copied through the ring rather than inside the kernel, where the
// kernel's copy fills the page cache (see KernelCopyIsCheaper).
constexpr int64_t kDirectCopyMinFile = 1 * kMiB;

}  // namespace

// ---- Ring helpers (request lock held).

// Gives an unsent reservation back to the ring when it is the newest one; an older one stays
// reserved as a gap that the release of later requests passes over.
void ReadSide::GiveBack(Request* req) {
  uint8_t* end = reinterpret_cast<uint8_t*>(req) + RoundUp(req->reqSize, 8);
  if (e.allocPos == end) e.allocPos = req->buf ? req->buf : reinterpret_cast<uint8_t*>(req);
}

std::wstring ReadSide::BatchEntryPath(int index) const {
  const BatchEntry& be = batch[index];
  std::wstring path(be.path ? be.path : L"");
  if (be.stat && be.stat->attr == 0) path += L":" + std::wstring(be.stat->cFileName);
  return path;
}

// ---- The batch.

bool ReadSide::ReadBatch() {
  WaitForOpens();
  PrefetchBatch();
  for (int i = 0; i < batchCount && !e.state.Aborted();) ReadFileProc(&i);
  return !e.state.Aborted();
}

// One entry of the batch, and (for a file with extended data) the streams that follow it.
void ReadSide::ReadFileProc(int* index) {
  JobState& js = e.state;
  TransferCounters& c = js.Cur();
  const uint64_t flags = js.job.flags;
  const int at = (*index)++;
  BatchEntry& be = batch[at];
  FileStat* st = be.stat;
  const bool isStream = st->attr == 0;
  const bool extOn = e.enableAcl || e.enableStream;
  const int32_t cmd = !extOn ? REQ_FILE : (isStream ? REQ_ALTSTREAM : REQ_FILE_EXT);
  const bool isLink = IsCopiedAsLink(*st, flags);
  if (!isStream) lastFileId = st->fileId;
  // The request number is written only by the thread that sends requests, which is this one:
  // reading it needs no lock.
  const uint64_t seqBefore = e.reqSeq;
  const auto sentSomething = [&] { return e.reqSeq != seqBefore; };

  if (HardLinksOn() && !isStream && !isLink && plat::ModeIsRegular(st->mode) && st->nlink > 1) {
    if (LinkCheck(st, be.path, -1) == 2) {
      st->fileSize = 0;
      SendStat(REQ_HARDLINK, st);
      // The first copy carries the file's streams; sent on their own here, they would land on
      // the directory.
      SkipStreams(index);
      return;
    }
  }

  bool ok = true;
  // A listing-only run opens no file: the record alone says what would be copied.
  const bool statOnly = js.isPreSearch || (!js.isExecPhase && !isLink);
  const bool digestAgain = (js.job.verifyFlags & VF_VERIFY_BOTH) && !statOnly && !isLink &&
                           !isStream && !js.isListingOnly;
  if (digestAgain && st->fileSize == 0) DigestSourceAgain(st, nullptr);
  // The source-digest thread makes the second digest while this side reads on.
  const bool handed = digestAgain && st->fileSize > 0 && st->hFile >= 0 && e.DigestsInPipeline() &&
                      HandSourceForDigest(*st);
  if ((st->fileSize == 0 && !isLink) || statOnly) {
    SendStat(cmd, st);
    if (js.isPreSearch) {
      JobState::Count(c.readTrans, st->fileSize);
      if (js.job.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH)) {
        JobState::Count(c.verifyTrans, st->fileSize);
        JobState::Count(c.verifyFiles);
      }
      return;
    }
    if (cmd != REQ_FILE_EXT) return;
    SendExtData(index);
  } else if (!be.opened && !isLink) {
    ok = false;
    if (isStream) {
      // The file's copy would lack the stream: the write side is told, so that it fails.
      JobState::Count(c.readStreamErrFiles);
      JobState::Count(c.readStreamErrTrans, st->fileSize);
      st->fileSize = 0;
      plat::SetLastError(be.openError ? be.openError : plat::ErrorFor(plat::ERROR_ACCESS_DENIED));
      e.ConfirmErr(L"OpenFile(st)", BatchEntryPath(at).c_str() + e.srcPrefixLen, 0);
      SendStat(REQ_READ_ERROR, st);
    } else {
      JobState::Count(c.readErrFiles);
      JobState::Count(c.readErrTrans, st->fileSize);
      st->fileSize = 0;
      plat::SetLastError(be.openError ? be.openError : plat::ErrorFor(plat::ERROR_ACCESS_DENIED));
      const int decision = e.ConfirmErr(L"OpenFile", BatchEntryPath(at).c_str() + e.srcPrefixLen,
                                        be.modified ? (CEF_MODIFIED | CEF_NOSYSMSG) : 0);
      if (decision == CONFIRM_DECISION_GO_ON && (flags & JF_CONTINUE_AFTER_READ_ERROR) &&
          !sentSomething()) {
        SendStat(cmd, st);
      }
    }
  } else if (digestAgain && !handed &&
             !DigestSourceAgain(st, BatchEntryPath(at).c_str() + e.srcPrefixLen)) {
    ok = false;
    JobState::Count(c.readErrFiles);
    JobState::Count(c.readErrTrans, st->fileSize);
  } else {
    // A source opened for direct reads is read: its copy inside the kernel was not planned
    // when it was opened.
    const bool inKernel = !isLink && !isStream && !be.direct && CopiesInKernel(*st);
    ok = isLink     ? ReadReparseFile(at, cmd)
         : isStream ? ReadStreamValue(at, cmd)
         : inKernel ? HandOverSource(at, cmd)
                    : ReadFileCore(at, cmd);
    if (ok && cmd == REQ_FILE_EXT) SendExtData(index);
  }
  // Nothing of the file went out: its second descriptor is still this side's.
  if (handed && !sentSomething()) plat::CloseFileHandle(e.TakeSourceForDigest(st->fileId));
  // The streams of a file that failed are not sent on their own.
  if (!ok && !isStream) SkipStreams(index);
  if (cmd == REQ_FILE_EXT && sentSomething()) SendEmpty(REQ_EXT_END);
  // A source not read whole (a stream of it included) is not moved, whatever becomes of the
  // copy: it stays where it is.
  if (!ok && MovesSources()) e.moveList->SetResult(isStream ? lastFileId : st->fileId, false);
}

void ReadSide::SkipStreams(int* index) const {
  while (*index < batchCount && batch[*index].stat->attr == 0) (*index)++;
}

// Reading one file's content.
//
// Phases, repeated until the whole file is read: (1) queue: reserve a request whose data area
// takes the next piece and submit a read into it, as long as read slots are free and no
// condition asks for collecting; (2) collect, oldest read first (waiting for the first, then
// taking whatever else has completed): each completed piece is checked and sent at once, the
// first with the file's command, later ones as REQ_DATA; (3) on one disk, when the ring is
// nearly full, let the write side empty it.
//
// Pieces: the data area (a multiple of the alignment unit) bounds each read; a direct read
// asks for whole alignment units, so the last one comes back short at the end of the file.
// A read that fails cancels every read of the file; unsent reservations go back to the ring.
// The file must not change while it is read: a short read before the end, more data than
// listed, or another size or last-write time at the end make it "modified".
bool ReadSide::ReadFileCore(int index, int32_t cmd) {
  JobState& js = e.state;
  TransferCounters& c = js.Cur();
  BatchEntry& be = batch[index];
  FileStat* st = be.stat;
  const int64_t size = st->fileSize;
  int64_t done = 0, queued = 0;
  int32_t useCmd = cmd;
  bool failed = false, modified = false, abandoned = false;
  plat::Error ioError = 0;

  while ((done < size || !ovlBusy.empty()) && !js.Aborted()) {
    bool collect = ovlFree.empty() || done + queued >= size;
    bool nearlyFull = false;
    if (!collect) {
      OverLap* o = ovlFree.back();
      Request* req = nullptr;
      int64_t freeAfter = 0;
      {
        CondVar::Guard lock(e.reqCv);
        if (e.abandonFileId != 0 && e.abandonFileId == st->fileId) {
          e.abandonFileId = 0;
          abandoned = true;
        } else {
          req = e.AllocReqBuf(RequestSize(static_cast<uint32_t>(st->minStatSize)),
                              size - done - queued, size, &freeAfter);
        }
      }
      if (abandoned || !req) {
        failed = true;
        break;
      }
      ovlFree.pop_back();
      o->req = req;
      o->op = plat::AsyncOp{};
      o->op.fd = st->hOvl >= 0 ? st->hOvl : st->hFile;
      o->op.buf = req->buf;
      o->op.offset = done + queued;
      o->op.direct = be.direct;
      const int64_t remaining = size - done - queued;
      o->size = static_cast<uint32_t>(std::min<int64_t>(
          req->bufSize, be.direct ? RoundUp(remaining, e.ioAlignUnit) : remaining));
      const bool alone = ovlBusy.empty() && done + queued + o->size >= size;
      if (!SubmitRead(be, o, alone)) {
        ioError = o->op.error;
        {
          CondVar::Guard lock(e.reqCv);
          GiveBack(req);
        }
        ovlFree.push_back(o);
        failed = true;
        break;
      }
      ovlBusy.push_back(o);
      maxInFlight = std::max(maxInFlight, static_cast<int>(ovlBusy.size()));
      queued += o->size;
      nearlyFull = e.isSameDrive && done + queued < size &&
                   freeAfter < static_cast<int64_t>(req->bufSize) + kNearlyFullMargin;
      collect = done + queued >= size || nearlyFull || e.nearEnd || o->op.done || ovlFree.empty() ||
                e.waitLevel != 0;
      if (!collect) continue;
    }

    bool first = true;
    while (!ovlBusy.empty() && !failed) {
      OverLap* o = ovlBusy.front();
      const int w = WaitOvl(o, first);
      if (w == 2) break;
      first = false;
      ovlBusy.erase(ovlBusy.begin());
      Request* req = o->req;
      if (w == 0) {
        ioError = o->op.error;
        if (ioError == EINVAL && be.direct && useCmd == cmd) {
          // Refused alignment before anything of the file was sent: read it again from the
          // start, with a doubled alignment unit while that is allowed, else through the cache.
          ovlBusy.insert(ovlBusy.begin(), o);  // CancelOvls gives every reservation back
          CancelOvls();
          {
            CondVar::Guard lock(e.reqCv);
            if (static_cast<int64_t>(e.ioAlignUnit) * 2 <= js.job.maxClusterSize) {
              e.srcAllocUnit *= 2;
              e.ioAlignUnit = std::max(e.srcAllocUnit, e.dstAllocUnit);
            } else {
              be.direct = !plat::SetDirectRead(st->hFile, false);
            }
          }
          if (js.job.debugFlags & 2) {
            e.reports.WriteErrLog(TempFormatW(L"sectorSize reduce sector=%d\n", e.ioAlignUnit));
          }
          done = queued = 0;
          ioError = 0;
          break;
        }
        {
          CondVar::Guard lock(e.reqCv);
          GiveBack(req);
        }
        ovlFree.push_back(o);
        failed = true;
        break;
      }
      const uint32_t got = o->op.transferred;
      done += got;
      queued -= o->size;
      JobState::Count(c.readTrans, got);
      req->dataSize = got;
      ovlFree.push_back(o);
      if (done > size || (got < o->size && done < size)) {
        modified = true;
      } else if (done >= size) {
        int64_t nowSize = 0, sec = 0;
        uint32_t nsec = 0, rem = 0;
        if (plat::SourceFileState(st->hFile, &nowSize, &sec, &nsec)) {
          const int64_t mtime = FileTimeFromUnix(sec, nsec, &rem);
          if (nowSize != size || mtime != st->mtime || rem != st->mtimeNs) modified = true;
        }
      }
      if (modified) {
        CondVar::Guard lock(e.reqCv);
        GiveBack(req);
        failed = true;
        break;
      }
      if (nearlyFull && ovlBusy.empty()) req->flag = 1;
      if (!e.SendReq(useCmd, req, st, static_cast<uint32_t>(st->minStatSize))) {
        failed = true;
        break;
      }
      useCmd = REQ_DATA;
      if (done < size) e.Throttle();
    }
    if (failed) break;
    if (nearlyFull) {
      CondVar::Guard lock(e.reqCv);
      e.ChangeToWriteModeCore();
    }
  }
  if (!failed && !js.Aborted()) return true;
  // A job that stopped meanwhile (another file's failure, or the user) leaves this file unread,
  // not failed: it is neither reported nor counted.
  if (js.Aborted() && !modified && (ioError == 0 || ioError == ECANCELED)) abandoned = true;
  if (!abandoned && !modified && ioError) JobReports::SetIoError(ioError);
  ReadFileError(index, abandoned ? kCmdAbandoned : useCmd, false, modified);
  return false;
}

// ---- Copies inside the kernel.

namespace {
// Descriptors out with the write side at once. A read side that reached the bound goes on only
// when a quarter of them came back: one wake-up per 64 files rather than one per file.
constexpr int kMaxSourcesOut = 256;
constexpr int kSourcesResume = kMaxSourcesOut * 3 / 4;
}  // namespace

bool ReadSide::CopiesInKernel(const FileStat& st) const {
  const JobState& js = e.state;
  // A slowed job is read in the small pieces the throttle works with. A digest of the bytes read
  // needs them in this process; a check on both sides digests each source by a read of its own.
  const uint32_t vf = js.job.verifyFlags;
  const bool digestsBytesRead =
      vf != 0 && (vf & (VF_VERIFY | VF_VERIFY_BOTH | VF_DIGEST_ONLY)) != VF_VERIFY_BOTH;
  return handsOverSources && dstDevice != 0 && st.dev == dstDevice && !digestsBytesRead &&
         KernelCopyIsCheaper(st) && e.waitLevel.load(std::memory_order_relaxed) == 0 &&
         !js.isListingOnly && !(st.flags & FS_SPARSE) && st.fileSize > 0 &&
         plat::ModeIsRegular(st.mode) && plat::KernelCopyAvailable();
}

// Unless the file system shares blocks (or keeps files in memory), a copy inside the kernel
// fills a new page-cache page per page copied; on a virtual machine that at times costs several
// times the disk's transfer, where the ring's direct reads and writes cost the same each time.
// Below a megabyte the kernel's copy still wins: its sources are read ahead in parallel by the
// open workers, where the ring reads one file at a time. A copy checked on both sides is read
// back past the page cache, so there only a file the ring would move through the cache anyway
// is copied inside the kernel.
bool ReadSide::KernelCopyIsCheaper(const FileStat& st) const {
  const JobState& js = e.state;
  if (st.fileSize < e.nbMinSize) return true;
  if (js.job.verifyFlags & VF_VERIFY_BOTH) return false;
  const bool throughCache = (js.job.flags & (JF_READ_OSCACHE | JF_WRITE_OSCACHE)) != 0;
  return throughCache || (e.dstTraits & VT_CHEAP_KERNEL_COPY) || st.fileSize < kDirectCopyMinFile;
}

// One request without data carries the record and, in it, the open source. On one disk the
// requests held back until the ring is full go with it: the copy needs no room in the ring,
// and reading on would otherwise wait for a full ring that copies never fill.
bool ReadSide::HandOverSource(int index, int32_t cmd) {
  FileStat* st = batch[index].stat;
  const uint32_t size = static_cast<uint32_t>(st->minStatSize);
  {
    CondVar::Guard lock(e.sourcesCv);
    if (e.sourcesOut >= kMaxSourcesOut) {
      while (e.sourcesOut > kSourcesResume && !e.state.Aborted()) e.sourcesCv.Wait();
    }
    e.sourcesOut++;
  }
  Request* req = nullptr;
  {
    CondVar::Guard lock(e.reqCv);
    if (e.abandonFileId != 0 && e.abandonFileId == st->fileId) {
      e.abandonFileId = 0;
    } else {
      req = e.AllocReqBuf(RequestSize(size), 0, 0, nullptr);
    }
  }
  if (!req) {
    CondVar::Guard lock(e.sourcesCv);
    e.sourcesOut--;
    return false;
  }
  st->flags |= FS_KERNEL_COPY;
  const bool sent = e.SendReq(cmd, req, st, size);
  st->flags &= ~FS_KERNEL_COPY;
  // The descriptor is the write side's now, whatever became of the request.
  if (st->hOvl == st->hFile) st->hOvl = -1;
  st->hFile = -1;
  CondVar::Guard lock(e.reqCv);
  if (!e.heldList.Empty()) {
    e.writeList.AppendNewer(e.heldList);
    e.reqCv.NotifyAll();
  }
  return sent;
}

void ReadSide::TakeBackSource(int fd) {
  plat::CloseFileHandle(fd);
  CondVar::Guard lock(e.sourcesCv);
  if (--e.sourcesOut == kSourcesResume) e.sourcesCv.NotifyAll();
}

// Submits one read. A system short of resources lowers the read size in 1-MiB steps (down to
// 1 MiB) and tries again, noting the change in the error text.
bool ReadSide::SubmitRead(BatchEntry& be, OverLap* o, bool alone) {
  const int64_t before = e.maxReadSize;
  for (;;) {
    o->op.length = static_cast<uint32_t>(std::min<int64_t>(o->size, e.maxReadSize));
    o->op.length = std::max<uint32_t>(o->op.length, 1);
    // A whole small file (or the last piece with nothing else in flight) is waited for at
    // once anyway: one plain read is cheaper than a round trip through the ring.
    if (alone && o->op.length == o->size) {
      asyncIo->RunSync(&o->op);
      break;
    }
    if (asyncIo->Submit(&o->op)) break;
    const int err = o->op.error;
    if ((err != ENOMEM && err != ENOBUFS) || std::min<int64_t>(o->size, e.maxReadSize) <= kMiB) {
      return false;
    }
    e.maxReadSize = RoundDown(e.maxReadSize - 1, kMiB);
    if (e.state.job.debugFlags & 2) {
      e.reports.WriteErrLog(
          TempFormatW(L"read 2 maxReadSize=%lld\n", static_cast<long long>(e.maxReadSize)));
    }
    o->op = plat::AsyncOp{o->op.fd, o->op.buf, 0, o->op.offset, false, o->op.direct};
  }
  o->size = o->op.length;
  o->pending = !o->op.done;
  if (o->op.direct) directReads++;
  if (e.maxReadSize != before) {
    e.reports.WriteErrLog(TempFormatW(L"Reduce MaxIO(%c) size (%dMB -> %dMB)\n", L'R',
                                      static_cast<int>(before / kMiB),
                                      static_cast<int>(e.maxReadSize / kMiB)));
  }
  return true;
}

// 1 done, 0 failed (the error is in the record), 2 not yet (only when not waiting).
int ReadSide::WaitOvl(OverLap* o, bool wait) {
  if (!o->op.done) {
    if (!asyncIo->Wait(&o->op, wait, &e.state.isAbort)) {
      if (!wait) return 2;
      o->op.error = ECANCELED;
      // Still in flight after an abort: the caller cancels and waits for it.
      return 0;
    }
  }
  o->pending = false;
  o->transferred = o->op.transferred;
  if (o->op.error != 0) {
    JobReports::SetIoError(static_cast<plat::Error>(o->op.error));
    return 0;
  }
  return 1;
}

// Every read still in flight is cancelled and waited for (its buffer is part of the ring), and
// the reservations of the file that were not sent go back, newest first.
void ReadSide::CancelOvls() {
  for (OverLap* o : ovlBusy) asyncIo->Cancel(&o->op);
  for (OverLap* o : ovlBusy) {
    while (!o->op.done) asyncIo->Wait(&o->op, true, nullptr);
  }
  {
    CondVar::Guard lock(e.reqCv);
    for (auto it = ovlBusy.rbegin(); it != ovlBusy.rend(); ++it) GiveBack((*it)->req);
  }
  for (OverLap* o : ovlBusy) ovlFree.push_back(o);
  ovlBusy.clear();
}

bool ReadSide::ReadFileError(int index, int32_t cmd, bool isStream, bool modified) {
  JobState& js = e.state;
  TransferCounters& c = js.Cur();
  FileStat* st = batch[index].stat;
  const uint64_t flags = js.job.flags;
  CancelOvls();
  if (cmd == kCmdAbandoned) {
    st->fileSize = 0;
    return true;
  }
  bool goOn = true;
  {
    const std::wstring path = BatchEntryPath(index);
    const uint32_t how = modified ? (CEF_MODIFIED | CEF_NOSYSMSG) : CEF_IOERR;
    goOn = e.ConfirmErr(isStream ? L"ReadFile(st)" : L"ReadFile", path.c_str() + e.srcPrefixLen,
                        how) == CONFIRM_DECISION_GO_ON;
  }
  if (isStream) {
    JobState::Count(c.readStreamErrFiles);
    JobState::Count(c.readStreamErrTrans, st->fileSize);
  } else {
    JobState::Count(c.readErrFiles);
    JobState::Count(c.readErrTrans, st->fileSize);
  }
  st->fileSize = 0;
  if (cmd == REQ_DATA) {
    SendStat(REQ_READ_ERROR, st);
  } else if (goOn && (flags & JF_CONTINUE_AFTER_READ_ERROR) && !js.Aborted()) {
    SendStat(cmd, st);
  }
  return goOn;
}

// A stream's value, read when the stream was found, goes out in as many pieces as the ring
// hands out.
bool ReadSide::ReadStreamValue(int index, int32_t cmd) {
  BatchEntry& be = batch[index];
  FileStat* st = be.stat;
  const std::string& value = be.streamValue;
  size_t pos = 0;
  int32_t useCmd = cmd;
  while (pos < value.size() && !e.state.Aborted()) {
    Request* req = nullptr;
    {
      CondVar::Guard lock(e.reqCv);
      if (e.abandonFileId != 0 && e.abandonFileId == st->fileId) {
        e.abandonFileId = 0;
        return false;
      }
      req = e.AllocReqBuf(RequestSize(static_cast<uint32_t>(st->minStatSize)),
                          static_cast<int64_t>(value.size() - pos), st->fileSize, nullptr);
    }
    if (!req) return false;
    const size_t n = std::min<size_t>(req->bufSize, value.size() - pos);
    std::memcpy(req->buf, value.data() + pos, n);
    req->dataSize = static_cast<uint32_t>(n);
    pos += n;
    JobState::Count(e.state.Cur().readTrans, static_cast<int64_t>(n));
    if (!e.SendReq(useCmd, req, st, static_cast<uint32_t>(st->minStatSize))) return false;
    useCmd = REQ_DATA;
  }
  return !e.state.Aborted();
}

// A symbolic link travels as its text in the request's data area.
bool ReadSide::ReadReparseFile(int index, int32_t cmd) {
  TransferCounters& c = e.state.Cur();
  BatchEntry& be = batch[index];
  FileStat* st = be.stat;
  std::string text;
  if (!plat::ReadLinkText(be.path, &text, kMaxLinkText)) {
    e.ConfirmErr(L"ReadReparse(File)", be.path + e.srcPrefixLen, 0);
    JobState::Count(cmd == REQ_ALTSTREAM ? c.readStreamErrFiles : c.readErrFiles);
    return false;
  }
  Request* req = nullptr;
  {
    CondVar::Guard lock(e.reqCv);
    if (e.abandonFileId != 0 && e.abandonFileId == st->fileId) {
      e.abandonFileId = 0;
      return false;
    }
    req = e.AllocReqBuf(RequestSize(static_cast<uint32_t>(st->minStatSize)),
                        static_cast<int64_t>(text.size()), 0, nullptr);
    if (req && req->bufSize < text.size()) {
      GiveBack(req);
      req = nullptr;
      e.reqCv.UnLock();
      e.ConfirmErr(L"ReadReparse(File) too big", be.path + e.srcPrefixLen, CEF_NOSYSMSG);
      e.reqCv.Lock();
      return false;
    }
  }
  if (!req) return false;
  std::memcpy(req->buf, text.data(), text.size());
  req->dataSize = static_cast<uint32_t>(text.size());
  st->rep = req->buf;
  st->repSize = static_cast<int32_t>(text.size());
  return e.SendReq(cmd, req, st, static_cast<uint32_t>(st->minStatSize));
}

// After a file's content: its streams (the entries that follow it in the batch), then its
// security block.
bool ReadSide::SendExtData(int* index) {
  const int owner = *index - 1;
  FileStat* st = batch[owner].stat;
  while (*index < batchCount && batch[*index].stat->attr == 0 && !e.state.Aborted()) {
    ReadFileProc(index);
  }
  if (!st->acl || st->aclSize <= 0 || e.state.Aborted()) return !e.state.Aborted();
  Request* req = nullptr;
  {
    CondVar::Guard lock(e.reqCv);
    if (e.abandonFileId != 0 && e.abandonFileId == st->fileId) {
      e.abandonFileId = 0;
      return false;
    }
    req =
        e.AllocReqBuf(RequestSize(static_cast<uint32_t>(st->minStatSize)), st->aclSize, 0, nullptr);
    if (req && req->bufSize < static_cast<uint32_t>(st->aclSize)) {
      GiveBack(req);
      req = nullptr;
      st->acl = nullptr;
      st->aclSize = 0;
      if (e.state.job.flags & JF_REPORT_ACL_ERROR) {
        e.reqCv.UnLock();
        e.ConfirmErr(L"Too big acl", batch[owner].path + e.srcPrefixLen, CEF_NOSYSMSG);
        e.reqCv.Lock();
      }
      return true;
    }
  }
  if (!req) return false;
  std::memcpy(req->buf, st->acl, static_cast<size_t>(st->aclSize));
  req->dataSize = static_cast<uint32_t>(st->aclSize);
  return e.SendReq(REQ_ACL, req, st, static_cast<uint32_t>(st->minStatSize));
}

// The extended data of a directory about to be created or entered (srcPath holds its path,
// terminated at pathLen): its security block and, for a link, its text, laid one after the
// other in the data area of the request that FlushMkdirQueue sends. Streams of a directory
// whose times differ join the batch and follow the request.
Request* ReadSide::ReadDirExtData(FileStat* stat, int pathLen) {
  const JobSpec& js = e.state.job;
  TransferCounters& c = e.state.Cur();
  const wchar_t* path = e.srcPath.get();
  const bool isLink = (stat->attr & FA_REPARSE_POINT) && !(js.flags & JF_FOLLOW_REPARSE);
  std::string link, acl;
  if (isLink && !plat::ReadLinkText(path, &link, kMaxLinkText)) {
    JobState::Count(c.readErrDirs);
    e.ConfirmErr(L"ReadReparse(Dir)", path + e.srcPrefixLen, 0);
    return nullptr;
  }
  if (e.enableAcl &&
      !CollectSecurityData(path, stat->uid, stat->gid, e.sysSecurityAccess != 0, &acl)) {
    if (js.flags & JF_REPORT_ACL_ERROR)
      e.ConfirmErr(L"OpenDir(ACL/EADATA)", path + e.srcPrefixLen, 0);
    acl.clear();
  }
  if (e.enableStream && !isLink && !(stat->flags & FS_TIMES_EQUAL)) {
    std::vector<std::string> names;
    if (ListStreams(path, plat::IsSuperUser(), &names) && !names.empty()) {
      const wchar_t* stored = StorePath(path, pathLen);
      int32_t count = 0;
      if (stored) {
        for (const std::string& name : names) {
          if (!AddAltStream(stored, &count, name)) break;
        }
      }
    }
  }
  const size_t total = acl.size() + link.size();
  Request* req;
  {
    CondVar::Guard lock(e.reqCv);
    req = e.AllocReqBuf(RequestSize(static_cast<uint32_t>(stat->minStatSize)),
                        static_cast<int64_t>(total), 0, nullptr);
    if (req && req->bufSize < total) {
      acl.clear();
      link.clear();
      if (js.flags & JF_REPORT_ACL_ERROR) {
        e.reqCv.UnLock();
        e.ConfirmErr(L"Too big acl/ead/rep(DIR)", path + e.srcPrefixLen, CEF_NOSYSMSG);
        e.reqCv.Lock();
      }
    }
  }
  if (!req) return nullptr;
  stat->acl = stat->rep = stat->ead = nullptr;
  stat->aclSize = stat->repSize = stat->eadSize = 0;
  if (!acl.empty()) {
    std::memcpy(req->buf, acl.data(), acl.size());
    stat->acl = req->buf;
    stat->aclSize = static_cast<int32_t>(acl.size());
  }
  if (!link.empty()) {
    std::memcpy(req->buf + acl.size(), link.data(), link.size());
    stat->rep = req->buf + acl.size();
    stat->repSize = static_cast<int32_t>(link.size());
  }
  req->dataSize = static_cast<uint32_t>(acl.size() + link.size());
  return req;
}

// ---- Hard links.

LinkKey ReadSide::LinkKeyOf(const FileStat& stat) {
  LinkKey key;
  std::memcpy(&key.dev, stat.digest, sizeof(key.dev));
  std::memcpy(&key.ino, stat.digest + sizeof(key.dev), sizeof(key.ino));
  return key;
}

// 1 a single name, 2 an earlier name is known (the record now carries the key), 3 the first
// name seen, now registered with its path relative to the source base. The identity comes
// from the listing: nothing is opened, so special files are never touched.
int ReadSide::LinkCheck(FileStat* stat, const wchar_t* path, int pathLen) {
  if (stat->nlink <= 1) return 1;
  LinkKey key{stat->dev, stat->ino};
  std::memcpy(stat->digest, &key.dev, sizeof(key.dev));
  std::memcpy(stat->digest + sizeof(key.dev), &key.ino, sizeof(key.ino));
  const uint32_t hash = MakeHash32(&key, sizeof(key));
  std::lock_guard<std::mutex> lock(linkLock);
  if (!linkTblReady) return 1;
  if (linkTbl.Find(&key, hash)) return 2;
  auto* obj = new LinkObj;
  obj->key = key;
  const size_t len = pathLen < 0 ? wcslen(path) : static_cast<size_t>(pathLen);
  const size_t base = std::min(len, static_cast<size_t>(std::max(e.srcBaseLen, 0)));
  obj->path.assign(path + base, len - base);
  obj->linkCount = stat->nlink;
  linkTbl.Insert(obj, hash);
  return 3;
}

void ReadSide::ClearLinkTable() {
  std::lock_guard<std::mutex> lock(linkLock);
  if (linkTblReady && linkTbl.Count() > 0) linkTbl.Reinit();
}

bool ReadSide::FindLinkTarget(const FileStat& stat, std::wstring* relPath) {
  const LinkKey key = LinkKeyOf(stat);
  std::lock_guard<std::mutex> lock(linkLock);
  if (!linkTblReady) return false;
  auto* obj = static_cast<LinkObj*>(linkTbl.Find(&key, MakeHash32(&key, sizeof(key))));
  if (!obj) return false;
  *relPath = obj->path;
  return true;
}
