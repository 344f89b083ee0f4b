// Verified small files checked in batches (write_side.h, HeldCopy).
//
// Reading a copy back from the disk first needs its bytes there. One file at a time, the write
// side would wait for each small file's write-back and then for its read, and the disk would
// sit idle in between. Held copies start their write-back as soon as they are written and are
// read back together later, so the writes of a batch overlap each other and the write side's
// next files. Nothing about a held copy is visible before it is checked: it has no name, and
// its counters, listing line and move outcome come when it is finished, in the order written.
#include <algorithm>
#include <cstring>
#include <cwchar>

#include "engine/write_side.h"
#include "foundation/units.h"
#include "platform/async_io.h"
#include "platform/file_meta.h"
#include "platform/memory.h"
#include "platform/source_read.h"

namespace {

constexpr size_t kMaxHeldCopies = 128;
constexpr int64_t kMaxHeldBytes = 64 * kMiB;
constexpr int64_t kMaxHeldFile = kMiB;

// The read of a copy of `size` bytes: one byte more than the copy should hold (whole pages, as
// direct reads need), so that a copy that is longer than written shows.
int64_t ReadBackLength(int64_t size) {
  return RoundUp(size + 1, static_cast<int64_t>(plat::kMemPageSize));
}

}  // namespace

bool WriteSide::CanHold(const FileStat& stat, const WriteState& ws) const {
  return verifying && ws.cmd == REQ_FILE && !ws.reparse && !ws.isLink && !ws.isStream &&
         ws.dest.handle != plat::INVALID_HANDLE_VALUE && ws.size <= kMaxHeldFile &&
         !(stat.flags & FS_CASE_DIFFERS);
}

void WriteSide::HoldCopy(int pathLen, const FileStat& stat, plat::FileHandle handle,
                         bool deleteFirst, WriteState* ws) {
  plat::StartWriteBack(ws->dest.handle);
  HeldCopy held;
  held.stat = CopyOfStat(stat);
  const wchar_t* leaf = Leaf();  // dstPath holds the file's path, pathLen long
  held.leaf.assign(leaf, static_cast<size_t>(dstPath + pathLen - leaf));
  heldDirLen = static_cast<int>(leaf - dstPath);
  held.handle = handle;
  held.deleteFirst = deleteFirst;
  heldBytes += ws->size;
  held.ws = std::move(*ws);
  heldCopies.push_back(std::move(held));
  {
    CondVar::Guard lock(e.reqCv);
    e.heldCopyCount = static_cast<int32_t>(heldCopies.size());
  }
  if (heldCopies.size() >= kMaxHeldCopies || heldBytes >= kMaxHeldBytes) FlushHeldCopies();
}

// dstPath may hold another entry below the same directory meanwhile; it is given back as it was.
void WriteSide::FlushHeldCopies() {
  if (heldCopies.empty()) return;
  std::vector<HeldCopy> batch;
  batch.swap(heldCopies);
  heldBytes = 0;
  const std::wstring entry(dstPath + heldDirLen);
  if (!state.Aborted()) ReadBackHeldCopies(&batch);
  for (HeldCopy& held : batch) {
    wmemcpy(dstPath + heldDirLen, held.leaf.c_str(), held.leaf.size() + 1);
    const int pathLen = heldDirLen + static_cast<int>(held.leaf.size());
    FinishWrittenFile(pathLen, reinterpret_cast<FileStat*>(held.stat.data()), held.handle,
                      held.deleteFirst, true, &held.ws);
  }
  wmemcpy(dstPath + heldDirLen, entry.c_str(), entry.size() + 1);
  CondVar::Guard lock(e.reqCv);
  e.heldCopyCount = 0;
  e.reqCv.NotifyAll();
}

void WriteSide::ReadBackHeldCopies(std::vector<HeldCopy>* batch) {
  struct ReadBack {
    HeldCopy* held;
    plat::FileHandle handle;
    plat::AsyncOp op;
  };
  int64_t total = 0;
  for (const HeldCopy& held : *batch) total += ReadBackLength(held.ws.size);
  if (!heldReadBuf.Buf()) {
    heldReadBuf.SetExcludeFromDump(true);  // file contents have no place in a core dump
    const int64_t most =
        kMaxHeldBytes + kMaxHeldFile + static_cast<int64_t>(kMaxHeldCopies * plat::kMemPageSize);
    if (!heldReadBuf.AllocBuf(0, static_cast<uint64_t>(most))) return;
  }
  if (heldReadBuf.Size() < static_cast<uint64_t>(total) &&
      !heldReadBuf.Grow(static_cast<uint64_t>(total) - heldReadBuf.Size())) {
    return;
  }
  std::vector<ReadBack> reads;
  reads.reserve(batch->size());
  int64_t offset = 0;
  for (HeldCopy& held : *batch) {
    const std::wstring path = plat::PathOfOpenFile(held.ws.dest.handle);
    plat::SourceOpenResult opened;
    // The path names the open descriptor (a link in /proc): it is followed.
    plat::FileHandle h = plat::OpenSourceFile(path.c_str(), true, true, &opened, false);
    if (h == plat::INVALID_HANDLE_VALUE) continue;
    if (!opened.direct || opened.memAlign > plat::kMemPageSize ||
        opened.offsetAlign > plat::kMemPageSize) {
      plat::CloseFileHandle(h);  // not from the disk itself: VerifyCopy's read decides
      continue;
    }
    ReadBack rb{&held, h, {}};
    rb.op.fd = static_cast<int>(h);
    rb.op.buf = heldReadBuf.Buf() + offset;
    rb.op.length = static_cast<uint32_t>(ReadBackLength(held.ws.size));
    rb.op.direct = true;
    offset += rb.op.length;
    reads.push_back(rb);
  }
  std::vector<plat::AsyncOp*> ops;
  for (ReadBack& rb : reads) ops.push_back(&rb.op);
  size_t started = 0;
  while (started < ops.size()) {
    const size_t n = io->SubmitAll(ops.data() + started, ops.size() - started);
    if (n == 0) break;
    started += n;
  }
  for (ReadBack& rb : reads) {
    if (!rb.op.inFlight && !rb.op.done) continue;
    if (!io->Wait(&rb.op, true, &state.isAbort)) continue;
    WriteState& ws = rb.held->ws;
    if (rb.op.error == 0 && rb.op.transferred == static_cast<uint32_t>(ws.size) &&
        copyDigest.Reset() && copyDigest.Update(rb.op.buf, rb.op.transferred) &&
        copyDigest.Final(ws.readBackDigest)) {
      ws.readBack = true;
    }
  }
  // After an abort some reads may still be in flight: they end before their buffers go.
  for (ReadBack& rb : reads) {
    if (rb.op.inFlight) {
      io->Cancel(&rb.op);
      while (!io->Wait(&rb.op, true)) {}
    }
    plat::CloseFileHandle(rb.handle);
  }
}
