// The source-digest thread: with verification against the delivered bytes (VF_VERIFY) and with
// digests for the listing only (VF_DIGEST_ONLY), every request the read side sends passes
// through digestList on its way to the write side. This thread digests the content of each file
// from the very data areas the read side filled (nothing is copied or read again) and writes
// the finished digest into the stat of the request that completes the file. The write side
// takes it from there: it compares it with its read-back of the copy, or lists it.
//
// Ring rules kept here (see request_ring.cc): a request is digested while it is still the
// oldest entry of digestList, so every "are the queues empty" test of the read side keeps
// seeing it; only then is it moved, in order, to writeList (or heldList in same-disk mode) and
// the waiters woken. The request lock is released while the bytes are digested; nobody else
// takes requests off digestList, and the data area is not touched by anyone until the write
// side has the request.
#include <cstring>

#include "engine/read_side.h"
#include "engine/tarnwick.h"
#include "platform/debug_log.h"

namespace {

FileStat* StatOf(Request* req) { return reinterpret_cast<FileStat*>(req->stat); }

}  // namespace

bool Tarnwick::DigestsInPipeline() const {
  return (state.job.verifyFlags & (VF_VERIFY | VF_DIGEST_ONLY)) && !state.isListingOnly;
}

void Tarnwick::RunSrcDigestThread() {
  WaitAtGate(2);
  DigestCalc calc;
  if (!calc.Init(state.srcDigestType)) {
    ConfirmErr(L"Can't alloc memory(digest)", nullptr, CEF_STOP);
    return;
  }
  uint64_t fileId = 0;
  int64_t remaining = 0;
  CondVar::Guard lock(reqCv);
  for (;;) {
    // Not throttled itself (it does no I/O), so a plain wait.
    while (digestList.Empty() && !state.Aborted()) reqCv.Wait();
    if (state.Aborted()) return;
    Request* req = digestList.tail;
    FileStat* st = StatOf(req);
    const bool content = (req->cmd == REQ_FILE || req->cmd == REQ_FILE_EXT ||
                          (req->cmd == REQ_DATA && st->fileId == fileId)) &&
                         !IsCopiedAsLink(*st, state.job.flags);
    if (content && st->fileSize == 0) {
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
