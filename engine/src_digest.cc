// The source-digest thread: with verification against the delivered bytes (VF_VERIFY) and with
// digests for the listing only (VF_DIGEST_ONLY), every request the read side sends passes
// through digestList on its way to the write side. This thread digests the content of each file
// from the very data areas the read side filled (nothing is copied or read again) and writes
// the finished digest into the stat of the request that completes the file. The write side
// takes it from there: it compares it with its read-back of the copy, or lists it.
//
// With verification on both sides (VF_VERIFY_BOTH) the thread instead digests each source from
// the disk a second time, apart from the read that feeds the copy: the read side hands it a
// second descriptor of the file, and the digest is made when the file's first request passes,
// while the read side reads the next files. Every request of the file then carries that digest;
// when the second read fails (reported here), they carry FS_SOURCE_UNPROVEN and the write side
// fails the copy and counts it, once, whatever else failed for the file. A source read that
// delivered wrong bytes to the copy is caught that way. Small files waiting one after the other
// are digested together: their reads go to the disk in one batch (DiskDigestBatch).
//
// Ring rules kept here (see request_ring.cc): a request is digested while it is still on
// digestList (a batch: the oldest entries, in order), so every "are the queues empty" test of
// the read side keeps seeing it; only then is it moved, in order, to writeList (or heldList in
// same-disk mode) and the waiters woken. The request lock is released while the bytes are
// digested; nobody else takes requests off digestList, and the data area is not touched by
// anyone until the write side has the request.
#include <cstring>
#include <vector>

#include "engine/disk_digest_batch.h"
#include "engine/read_side.h"
#include "engine/tarnwick.h"
#include "platform/debug_log.h"
#include "platform/file_meta.h"

namespace {

FileStat* StatOf(Request* req) { return reinterpret_cast<FileStat*>(req->stat); }

// Sources waiting for their second digest at most; beyond, the read side digests them itself
// (each holds a descriptor).
constexpr size_t kMaxSourcesForDigest = 256;

}  // namespace

bool Tarnwick::DigestsInPipeline() const {
  return (state.job.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH | VF_DIGEST_ONLY)) &&
         !state.isListingOnly;
}

MakeDigestOptions Tarnwick::SourceDigestOptions() const {
  const JobSpec& js = state.job;
  MakeDigestOptions options;
  options.followReparse = (js.flags & JF_FOLLOW_REPARSE) != 0;
  options.readOsCache = (js.flags & JF_READ_OSCACHE) != 0;
  options.overlapped = js.maxOvlNum > 1;
  options.maxDigestReadSize = maxDigestReadSize > 0 ? maxDigestReadSize : js.maxOvlSize;
  options.maxOvlNum = js.maxOvlNum;
  options.maxOvlSize = js.maxOvlSize;
  return options;
}

bool Tarnwick::HandSourceForDigest(uint64_t fileId, plat::FileHandle source) {
  std::lock_guard<std::mutex> lock(sourcesForDigestMu);
  if (sourcesForDigest.size() >= kMaxSourcesForDigest) return false;
  return sourcesForDigest.emplace(fileId, source).second;
}

plat::FileHandle Tarnwick::TakeSourceForDigest(uint64_t fileId) {
  std::lock_guard<std::mutex> lock(sourcesForDigestMu);
  auto it = sourcesForDigest.find(fileId);
  if (it == sourcesForDigest.end()) return plat::INVALID_HANDLE_VALUE;
  const plat::FileHandle source = it->second;
  sourcesForDigest.erase(it);
  return source;
}

bool Tarnwick::DigestSourceFromDisk(plat::FileHandle source, const FileStat& st, DigestCalc* calc,
                                    VBuf* readBuf, const wchar_t* shown) {
  MakeDigestFile file;
  file.fileSize = st.fileSize;
  file.attr = st.attr;
  file.mode = st.mode;
  // The descriptor names the very file the copy reads, whatever happens to its path.
  const std::wstring path = plat::PathOfOpenFile(source);
  MakeDigestResult result;
  if (MakeDigest(path.c_str(), file, calc, readBuf, &state.isAbort, SourceDigestOptions(),
                 &result)) {
    return true;
  }
  ReportSourceDigestFailure(source, result.fail, shown);
  return false;
}

void Tarnwick::ReportSourceDigestFailure(plat::FileHandle source, MakeDigestFail fail,
                                         const wchar_t* shown) {
  if (state.Aborted()) return;
  const plat::Error cause = plat::LastError();
  const std::wstring current = shown ? std::wstring() : plat::CurrentPathOfOpenFile(source);
  if (!shown) shown = current.c_str() + std::min<size_t>(current.size(), srcPrefixLen);
  plat::SetLastError(cause);
  switch (fail) {
    case MakeDigestFail::kOpen: ConfirmErr(L"OpenFile(src_digest)", shown, 0); break;
    case MakeDigestFail::kSizeChanged:
      ConfirmErr(L"Size is changed(src_digest)", shown, CEF_NOSYSMSG);
      break;
    default: ConfirmErr(L"ReadFile(src_digest)", shown, 0);
  }
}

// The thread's tools and the file whose second digest it made last (its later pieces carry it).
struct SourceDigestWork {
  DigestCalc calc;
  VBuf readBuf;
  DiskDigestBatch batch;
  plat::AsyncIo* io = nullptr;  // made on the first batch
  uint64_t fileId = 0;
  bool proven = true;  // the second digest of fileId succeeded (it is in calc.value)
};

namespace {

// A request that stands for all of a small file (its bytes, or its source for a copy inside the
// kernel), so no later piece needs the file's digest.
bool WholeSmallFile(const Request* req, const FileStat& st, uint32_t jobFlags) {
  return (req->cmd == REQ_FILE || req->cmd == REQ_FILE_EXT) && !IsCopiedAsLink(st, jobFlags) &&
         st.fileSize > 0 && st.fileSize <= DiskDigestBatch::kMaxFile &&
         (req->dataSize == static_cast<uint32_t>(st.fileSize) || (st.flags & FS_KERNEL_COPY));
}

constexpr unsigned kBatchQueueDepth = 64;

}  // namespace

bool Tarnwick::DigestSourcesTogether(SourceDigestWork* work) {
  std::vector<Request*> reqs;
  std::vector<plat::FileHandle> handed;
  int64_t bytes = 0;
  for (Request* req = digestList.tail; req && !DiskDigestBatch::Full(reqs.size(), bytes);
       req = req->next) {
    const FileStat& st = *StatOf(req);
    if (!WholeSmallFile(req, st, state.job.flags)) break;
    const plat::FileHandle source = TakeSourceForDigest(st.fileId);
    if (source == plat::INVALID_HANDLE_VALUE) break;  // the read side digested it
    reqs.push_back(req);
    handed.push_back(source);
    bytes += st.fileSize;
  }
  if (reqs.empty()) return false;

  reqCv.UnLock();
  std::vector<DiskDigestBatch::Entry> entries(reqs.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    // The descriptor is of the very file the copy reads, whatever happens to its path.
    entries[i].file = handed[i];
    entries[i].size = StatOf(reqs[i])->fileSize;
  }
  if (!work->io) work->io = &plat::AsyncIo::ForThread(kBatchQueueDepth);
  work->batch.Run(&entries, work->io, &work->calc, &state.isAbort);
  std::vector<bool> proven(reqs.size(), true);
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (entries[i].error != 0) {
      proven[i] = false;
      plat::SetLastError(static_cast<plat::Error>(entries[i].error));
      ReportSourceDigestFailure(handed[i], MakeDigestFail::kRead, nullptr);
    } else if (!entries[i].digested && !state.Aborted()) {
      // A file the batch could not read cleanly is read on its own, which reports why.
      proven[i] =
          DigestSourceFromDisk(handed[i], *StatOf(reqs[i]), &work->calc, &work->readBuf, nullptr);
      std::memcpy(entries[i].digest, work->calc.value, static_cast<size_t>(work->calc.Length()));
    }
    plat::CloseFileHandle(handed[i]);
  }
  reqCv.Lock();
  if (state.Aborted()) return true;
  const size_t length = static_cast<size_t>(work->calc.Length());
  for (size_t i = 0; i < reqs.size(); ++i) {
    FileStat* st = StatOf(reqs[i]);
    std::memcpy(st->digest, entries[i].digest, length);
    if (!proven[i]) st->flags |= FS_SOURCE_UNPROVEN;
    digestList.PopTail();
    (isSameDrive ? heldList : writeList).PushHead(reqs[i]);
  }
  work->fileId = StatOf(reqs.back())->fileId;
  work->proven = proven.back();
  std::memcpy(work->calc.value, entries.back().digest, length);
  reqCv.NotifyAll();
  return true;
}

void Tarnwick::RunSrcDigestThread() {
  WaitAtGate(2);
  SourceDigestWork work;
  DigestCalc& calc = work.calc;
  if (!calc.Init(state.srcDigestType)) {
    ConfirmErr(L"Can't alloc memory(digest)", nullptr, CEF_STOP);
    return;
  }
  const bool fromDisk = (state.job.verifyFlags & VF_VERIFY_BOTH) != 0;
  uint64_t& fileId = work.fileId;
  int64_t remaining = 0;
  bool& proven = work.proven;
  CondVar::Guard lock(reqCv);
  for (;;) {
    // Not throttled itself (it does no I/O of its own in a copy), so a plain wait.
    while (digestList.Empty() && !state.Aborted()) reqCv.Wait();
    if (state.Aborted()) return;
    if (fromDisk && DigestSourcesTogether(&work)) continue;
    Request* req = digestList.tail;
    FileStat* st = StatOf(req);
    const bool first = req->cmd == REQ_FILE || req->cmd == REQ_FILE_EXT;
    const bool content = (first || (req->cmd == REQ_DATA && st->fileId == fileId)) &&
                         !IsCopiedAsLink(*st, state.job.flags);
    if (content && fromDisk) {
      const plat::FileHandle source =
          first ? TakeSourceForDigest(st->fileId) : plat::INVALID_HANDLE_VALUE;
      if (source != plat::INVALID_HANDLE_VALUE) {
        reqCv.UnLock();
        proven = DigestSourceFromDisk(source, *st, &calc, &work.readBuf, nullptr);
        plat::CloseFileHandle(source);
        reqCv.Lock();
        fileId = st->fileId;
      }
      // A source the read side digested itself already carries its digest.
      if (st->fileId == fileId) {
        std::memcpy(st->digest, calc.value, static_cast<size_t>(calc.Length()));
        if (!proven) st->flags |= FS_SOURCE_UNPROVEN;
      }
    } else if (content && st->fileSize == 0) {
      calc.EmptyDigest(st->digest);
    } else if (content) {
      reqCv.UnLock();
      if (st->fileId != fileId) {
        fileId = st->fileId;
        remaining = st->fileSize;
        calc.Reset();
      }
      bool ok = calc.Update(req->buf, req->dataSize);
      remaining -= req->dataSize;
      if (ok && remaining <= 0) ok = calc.Final(st->digest);
      reqCv.Lock();
      if (!ok || remaining < 0) {
        reqCv.UnLock();
        ConfirmErr(L"Internal Error(digest)", nullptr, CEF_STOP | CEF_NOSYSMSG);
        reqCv.Lock();
        reqCv.NotifyAll();
        return;
      }
    }
    digestList.PopTail();
    (isSameDrive ? heldList : writeList).PushHead(req);
    reqCv.NotifyAll();
    if (req->cmd == REQ_END) return;
  }
}

void Tarnwick::CloseSourcesForDigest() {
  std::lock_guard<std::mutex> lock(sourcesForDigestMu);
  for (const auto& [id, source] : sourcesForDigest) plat::CloseFileHandle(source);
  sourcesForDigest.clear();
}
