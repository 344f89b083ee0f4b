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

namespace {

constexpr size_t kMaxHeldCopies = 128;
constexpr int64_t kMaxHeldBytes = 64 * kMiB;
constexpr int64_t kMaxHeldFile = kMiB;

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
