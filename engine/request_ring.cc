// The request ring: requests carved out of mainBuf one after the other by the read side, handed
// to the write side through the request lists, and given back in the order they were reserved.
//
// Ring state, all guarded by reqCv's lock:
//   - The space in use is [releasePos, allocPos) while releasePos < allocPos. Once the producer
//     has wrapped to the start it is [releasePos, end of the last request before the wrap) plus
//     [start, allocPos), so releasePos > allocPos. releasePos == allocPos means the ring is
//     empty; the release that empties it puts both back to the start. A reservation never makes
//     allocPos equal to releasePos, so a full ring is never mistaken for an empty one.
//   - Each request is [data area][header + stat]; its end (header + reqSize rounded up to 8)
//     is where the next reservation may begin. Releasing a request moves releasePos to that end,
//     which gives back the request and everything reserved before it; that is why requests are
//     only ever given back in reservation order (see ReleaseReq).
//
// The check word of a request walks through three values: kReservedMark from AllocReqBuf,
// seq ^ kSentKey from SendRequest (verified by the write side's fetch), kReleasedMark once the
// write side has finished with it.
//
// Waits: every wait on reqCv is bounded (500 ms) and every loop re-checks the abort flag, so an
// abort releases producers and consumers without a wake-up. Fatal internal errors are reported
// with the request lock released: the error path may wait for the driver's answer, and no other
// engine thread should be stuck behind the lock meanwhile.
#include <algorithm>
#include <cstring>

#include "engine/tarnwick.h"
#include "engine/throttle.h"
#include "foundation/units.h"
#include "platform/clock.h"
#include "platform/debug_log.h"

namespace {

// Check words. The values are arbitrary; they only have to differ from each other and from
// what ordinary memory holds (zeros, small numbers, pointers).
constexpr uint64_t kReservedMark = 0x7A3C5E91D04B86F2ULL;
constexpr uint64_t kSentKey = 0xC6E1B0F8249D7A53ULL;
constexpr uint64_t kReleasedMark = 0x3F82D6A95E17C40BULL;

constexpr int64_t kPieceUnit = 256 * 1024;       // data areas are shortened in these steps
constexpr int64_t kOverlapMinFile = 512 * 1024;  // smaller files are read in one piece
constexpr int64_t kMaxOverlapPieces = 20;
constexpr int64_t kNearEndMargin = 1310720;     // 1.25 MiB
constexpr int64_t kMaxDataArea = 0xFFFFFFFFLL;  // bufSize is 32 bits

// RoundUp(201, 16) => 208; RoundUp(208, 16) => 208. `unit` need not be a power of two.
// RoundDown(201, 16) => 192.
// FloorPow2(1310720) => 1048576: the largest power of two not above n (n > 0).
constexpr int64_t FloorPow2(int64_t n) {
  int64_t p = 1;
  while (p <= n / 2) p *= 2;
  return p;
}
static_assert(FloorPow2(1310720) == 1048576 && FloorPow2(1048576) == 1048576);

// The end of a request in the ring: the header and stat as asked for, rounded up to 8 bytes,
// the same length AllocReqBuf advanced allocPos by.
uint8_t* RequestEnd(Request* req) {
  return reinterpret_cast<uint8_t*>(req) + RoundUp(req->reqSize, 8);
}

// Whether [cur, cur + need) is free, with positions as offsets from the start of the ring.
bool Fits(int64_t rel, int64_t alloc, int64_t cur, int64_t need, int64_t size) {
  if (cur + need > size) return false;
  if (rel == alloc) return true;  // empty
  if (rel < alloc) return cur >= alloc || cur + need < rel;
  return cur >= alloc && cur + need < rel;  // wrapped: only the gap between them is free
}

// Waits on the request condition. While the throttle is on, the time spent waiting is moved
// out of the throttle's measured working time, so that waiting for the other side is not paid
// for with another sleep.
void WaitForRequests(CondVar& cv, uint32_t waitLevel) {
  if (waitLevel == 0) {
    cv.Wait();
    return;
  }
  uint64_t waitStart = plat::TickCount64();
  cv.Wait();
  ThrottleState* throttle = CurrentThrottleState();
  if (throttle && throttle->lastTick != 0)
    throttle->lastTick += static_cast<int64_t>(plat::TickCount64() - waitStart);
}

void DumpHeader(const char* where, const Request* req) {
  DebugPrint(
      "%s: request %p seq=%llu cmd=%d flag=%u bufSize=%u dataSize=%u buf=%p reqSize=%d "
      "check=%016llx\n",
      where, static_cast<const void*>(req), static_cast<unsigned long long>(req->seq), req->cmd,
      req->flag, req->bufSize, req->dataSize, static_cast<const void*>(req->buf), req->reqSize,
      static_cast<unsigned long long>(req->check));
}

bool OnList(const RequestList& list, const Request* req) {
  for (const Request* r = list.head; r; r = r->prev)
    if (r == req) return true;
  return false;
}

}  // namespace

// A fatal internal error of the ring, reported with the request lock released (the caller holds
// it and holds it again afterwards); the waiters are woken so that they see the abort at once.
static void ReportRingFault(Tarnwick& engine, CondVar& cv, const wchar_t* message) {
  cv.UnLock();
  engine.ConfirmErr(message, nullptr, CEF_STOP | CEF_NOSYSMSG);
  cv.Lock();
  cv.NotifyAll();
}

// Reserving a request.
//
// Phases: (1) the data area's size: the chunk limit (slowed down or not), then the piece size
// that splits a medium-sized file into about as many pieces as asynchronous reads may be in
// flight; (2) the place: behind allocPos; when the tail of the ring is too short, either a
// shortened data area (a multiple of 256 KiB) when the tail is still large, or the start of the
// ring; (3) waiting for room (see Fits); in same-disk mode a ring without room is a full ring,
// and the write side empties it first (ChangeToWriteModeCore); (4) laying the request out and
// moving allocPos.
//
// Same-disk mode switches to writing when there is no room, not merely on wrapping: when the
// last switch left unsent requests in the middle of the ring, the start of the ring is free
// and the batch goes on there, so every batch is about a full ring.
//
// Null when the job is aborting: ChangeToWriteModeCore failed, the abort came while there was
// no room (space still in use is never handed out, not even for the caller's bookkeeping), or
// the request is larger than the whole ring (a fatal internal error).
Request* Tarnwick::AllocReqBuf(int32_t reqSize, int64_t wantData, int64_t fileSize,
                               int64_t* freeOut) {
  ServeSrcDigests();
  const JobSpec& js = state.job;
  uint8_t* const start = mainBuf.Buf();
  const int64_t size = static_cast<int64_t>(mainBuf.Size());
  const uint32_t level = waitLevel.load(std::memory_order_relaxed);

  int64_t limit = maxReadSize;
  if (level != 0 && (js.flags & JF_AUTOSLOW_IO)) limit = level > 10 ? kPieceUnit : kMiB;
  if (js.maxOvlNum > 1 && fileSize >= kOverlapMinFile) {
    int64_t n = std::min<int64_t>(js.maxOvlNum, kMaxOverlapPieces);
    if (fileSize < n * js.maxOvlSize) {
      int64_t per = fileSize / n;
      int64_t piece = per > kPieceUnit ? std::min(FloorPow2(per), js.maxOvlSize) : kPieceUnit;
      limit = std::min(limit, piece);
    }
  }
  const int64_t align = std::max<int64_t>(ioAlignUnit, 1);
  const int64_t data =
      wantData > 0 ? std::min({wantData, limit, RoundDown(kMaxDataArea, align)}) : 0;
  reqSize = std::max(reqSize, RequestSize(0));
  const int64_t hdrLen = RoundUp(reqSize, 8);
  int64_t cur, dataLen, need;
  for (;;) {
    // The place is worked out again after every wait: the ring may have run empty meanwhile and
    // started over, and a request placed by the old position would pin the space before it.
    cur = allocPos - start;
    if (data != 0) cur = RoundUp(cur, std::max<int64_t>(memAlign, 1));
    cur = std::min(cur, size);
    const int64_t freeTail = size - cur;
    dataLen = data != 0 ? RoundUp(data, align) : 0;
    need = hdrLen + dataLen;
    if (need > freeTail) {
      int64_t shortened = RoundDown(RoundDown(freeTail - hdrLen, kPieceUnit), align);
      if (freeTail < std::max<int64_t>(align, 4096) + kMiB || data == 0 || shortened <= 0) {
        cur = 0;
      } else {
        dataLen = shortened;
        need = hdrLen + dataLen;
      }
    }
    if (cur + need > size) {
      // Larger than the whole ring: no amount of waiting makes room.
      ReportRingFault(*this, reqCv, L"Internal Error(ring position)");
      return nullptr;
    }
    if (Fits(releasePos - start, allocPos - start, cur, need, size)) break;
    if (state.Aborted()) return nullptr;  // space still in use is never handed out
    if (!heldList.Empty()) {
      // Same-disk mode and the ring is full: the write side empties it before reading goes on.
      // (Held requests would never be consumed while the producer waits.)
      DebugPrintW(L"ChangeToWriteModeCore in AllocReqBuf\n");
      if (!ChangeToWriteModeCore()) return nullptr;
      continue;
    }
    // Even when no list holds anything, the room is not taken: the space may belong to a
    // request the digest side is working on, or to the producer's own unsent reservations.
    if (!ServeSrcDigests()) WaitForRequests(reqCv, level);
  }

  uint8_t* base = start + cur;
  Request* req = reinterpret_cast<Request*>(base + dataLen);
  req->next = req->prev = nullptr;
  req->seq = 0;
  req->cmd = 0;
  req->flag = 0;
  req->bufSize = static_cast<uint32_t>(dataLen);
  req->dataSize = 0;
  req->buf = dataLen != 0 ? base : nullptr;
  req->reqSize = reqSize;
  req->check = kReservedMark;

  nearEnd = isSameDrive && cur + need + kNearEndMargin > size;
  allocPos = base + need;
  if (freeOut) {
    *freeOut = allocPos < releasePos ? releasePos - allocPos : size - (allocPos - releasePos);
  }
  return req;
}

// The check word is tested before the request is numbered, so that a request sent a second
// time while it already waits in a list keeps the number the write side will verify.
bool Tarnwick::SendRequest(int32_t cmd, Request* req) {
  if (req->check != kReservedMark) {
    DumpHeader("SendRequest", req);
    ReportRingFault(*this, reqCv, L"Internal Error(seed)");
    return false;
  }
  reqSeq++;
  req->cmd = cmd;
  req->seq = reqSeq;
  req->check = reqSeq ^ kSentKey;

  if (DigestsInPipeline()) {
    digestList.PushHead(req);
    reqCv.NotifyAll();
  } else if (isSameDrive) {
    heldList.PushHead(req);  // no wake-up: the write side must not see it yet
  } else {
    writeList.PushHead(req);
    reqCv.NotifyAll();
  }
  return !state.Aborted();
}

bool Tarnwick::SendReq(int32_t cmd, Request* req, const void* payload, uint32_t payloadSize) {
  CondVar::Guard lock(reqCv);
  if (!req) {
    req = AllocReqBuf(RequestSize(payloadSize), 0, 0, nullptr);
    if (!req) return false;
  }
  if (payload && payloadSize != 0) {
    if (req->reqSize < RequestSize(payloadSize)) {
      // The caller's reservation cannot hold what it asks to send.
      DumpHeader("SendReq", req);
      ReportRingFault(*this, reqCv, L"Internal Error(payload)");
      return false;
    }
    std::memcpy(req->stat, payload, payloadSize);
  }
  // SendRequest wakes the side that may take the request now (none while it is held back).
  bool sent = SendRequest(cmd, req);
  return sent && !state.Aborted();
}

// Same-disk mode: the read side has filled the ring (or changes source, or ends) and lets the
// write side empty it completely before it reads on.
bool Tarnwick::ChangeToWriteModeCore() {
  const bool flushWanted = verifyFlushState == 1;
  bool flushRenewed = false;
  for (;;) {
    bool queuesEmpty = heldList.Empty() && digestList.Empty() && writeList.Empty();
    if (queuesEmpty && doneList.Empty() && !curWriteReq && verifyFlushState != 1 &&
        heldCopyCount == 0)
      return !state.Aborted();
    if (state.Aborted()) return false;
    if (!heldList.Empty()) {
      writeList.AppendNewer(heldList);  // held requests come after those already there
      reqCv.NotifyAll();
      if (flushWanted && verifyFlushState != 2) verifyFlushState = 1;
    }
    if (!ServeSrcDigests()) WaitForRequests(reqCv, waitLevel.load(std::memory_order_relaxed));
    // The write side may still hold the request that carries the last queued check: ask it
    // once more to hand the queued checks over.
    if (flushWanted && !flushRenewed && heldList.Empty() && digestList.Empty() &&
        writeList.Empty() && curWriteReq) {
      if (verifyFlushState != 2) verifyFlushState = 1;
      reqCv.NotifyAll();
      flushRenewed = true;
    }
  }
}

void Tarnwick::WaitForConsumeQueue() {
  DebugPrintW(L"WaitForConsumeQueue\n");
  CondVar::Guard lock(reqCv);
  // Held requests would never reach the write side otherwise, whatever the mode is now.
  if (isSameDrive || !heldList.Empty()) ChangeToWriteModeCore();
  while (!state.Aborted()) {
    if (!ServeSrcDigests()) {
      if (heldList.Empty() && digestList.Empty() && writeList.Empty() && doneList.Empty() &&
          !curWriteReq && verifyFlushState != 1 && heldCopyCount == 0)
        break;
      WaitForRequests(reqCv, waitLevel.load(std::memory_order_relaxed));
    }
  }
}

// The write side's fetch, reduced to the ring's part: the previous request is given back (the
// caller may have done so already, or kept it on doneList), then the oldest request of
// writeList becomes curWriteReq. The caller must not wait here while requests of its own stay
// on doneList, or the read side may wait for their space for good.
Request* Tarnwick::FetchWriteReq() {
  if (curWriteReq) ReleaseReq(curWriteReq);
  for (;;) {
    if (state.Aborted()) return nullptr;
    if (!writeList.Empty()) break;
    WaitForRequests(reqCv, waitLevel.load(std::memory_order_relaxed));
  }
  Request* req = writeList.PopTail();
  // The read side waits for room (given back in ReleaseReq) or for the queues to run empty;
  // only the last fetch of the list can bring it closer to the latter.
  if (writeList.Empty()) reqCv.NotifyAll();
  if (req->check != (req->seq ^ kSentKey)) {
    DumpHeader("FetchWriteReq", req);
    ReportRingFault(*this, reqCv, L"Internal Error(canaryw)");
    return nullptr;
  }
  curWriteReq = req;
  // Serial verify-move work pending will also count here once the verify side exists.
  lastInQueue = (isSameDrive && writeList.Empty()) || verifyFlushState == 1;
  return req;
}

// Gives a request the write side has finished with back to the ring. `req` is curWriteReq or
// a request on doneList (one the write side kept because its data had to stay valid after it
// was processed). Space goes back only in reservation order: while doneList still holds an
// older request, `req` is marked finished and waits on doneList; it goes back together with the
// older ones. When the ring becomes empty both positions return to the start.
void Tarnwick::ReleaseReq(Request* req) {
  if (!req) return;
  const bool onDone = OnList(doneList, req);
  if (req->check == kReleasedMark || (req != curWriteReq && !onDone)) {
    DumpHeader("ReleaseReq", req);
    ReportRingFault(*this, reqCv, L"Internal Error(release)");
    return;
  }
  if (req == curWriteReq) curWriteReq = nullptr;
  req->check = kReleasedMark;
  if (!onDone) doneList.PushHead(req);  // the newest: everything on doneList is older

  bool gaveBack = false;
  while (!doneList.Empty() && doneList.tail->check == kReleasedMark) {
    Request* oldest = doneList.PopTail();
    releasePos = RequestEnd(oldest);
    gaveBack = true;
  }
  if (gaveBack && releasePos == allocPos) allocPos = releasePos = mainBuf.Buf();
  // Same-disk mode: the read side only waits for the ring to run empty.
  if (!isSameDrive || (writeList.Empty() && doneList.Empty())) reqCv.NotifyAll();
}
