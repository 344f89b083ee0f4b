// Verified files of up to 16 MiB checked in batches (write_side.h, HeldCopy).
//
// Reading a copy back from the disk first needs its bytes there. One file at a time, the write
// side would wait for each file's write-back and then for its read, and the disk would sit idle
// in between. Held copies are read back together later, with direct reads that first write the
// copy's cached pages out (through the I/O ring, in the kernel's own workers beside this
// thread), so the writes of a batch overlap each other and this thread spends no time starting
// them. Nothing about a held copy is visible before it is checked: it has no name, and
// its counters, listing line and move outcome come when it is finished, in the order written.
#include <cstring>
#include <cwchar>

#include "engine/disk_digest_batch.h"
#include "engine/write_side.h"
#include "platform/file_meta.h"
#include "platform/file_ops.h"

bool WriteSide::CanHold(const FileStat& stat, const WriteState& ws) const {
  return verifying && ws.cmd == REQ_FILE && !ws.reparse && !ws.isLink && !ws.isStream &&
         ws.dest.handle != plat::INVALID_HANDLE_VALUE && ws.size <= DiskDigestBatch::kMaxFile &&
         !(stat.flags & FS_CASE_DIFFERS);
}

void WriteSide::HoldCopy(int pathLen, const FileStat& stat, plat::FileHandle handle,
                         bool deleteFirst, WriteState* ws) {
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
  if (DiskDigestBatch::Full(heldCopies.size(), heldBytes)) FlushHeldCopies();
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
  std::vector<DiskDigestBatch::Entry> entries(batch->size());
  for (size_t i = 0; i < batch->size(); ++i) {
    entries[i].file = (*batch)[i].ws.dest.handle;
    entries[i].size = (*batch)[i].ws.size;
  }
  heldReadBack.Run(&entries, io, &copyDigest, &state.isAbort);
  for (size_t i = 0; i < batch->size(); ++i) {
    WriteState& ws = (*batch)[i].ws;
    ws.readBack = entries[i].digested;
    ws.readBackError = entries[i].error;
    if (ws.readBack) std::memcpy(ws.readBackDigest, entries[i].digest, sizeof ws.readBackDigest);
  }
}
