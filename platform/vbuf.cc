#include "platform/vbuf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/error.h"
#include "platform/memory.h"

namespace {

constexpr uint64_t kGuardBytes = 4096;  // reserved beyond maxSize, never committed
constexpr uint64_t kMinSlack = 65536;   // AddUsed keeps this much committed room

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "VBuf: %s (internal error)\n", what);
  std::abort();
}

struct DumpExclusion {
  void* addr;
  uint64_t len;
};

// Buffers come and go on the driver's and the engine's control threads; a lock costs nothing
// here and keeps the list whole if two of them ever overlap.
std::mutex dumpListLock;
DumpExclusion dumpList[kMaxDumpExclusions];
int dumpListCount = 0;

}  // namespace

int AddDumpExclusion(void* addr, uint64_t len) {
  if (addr == nullptr || len == 0) {
    plat::SetLastError(EINVAL);
    return 0;
  }
  std::lock_guard<std::mutex> guard(dumpListLock);
  if (dumpListCount >= kMaxDumpExclusions) {
    plat::SetLastError(ENOSPC);
    return 0;
  }
  if (!plat::ExcludeFromCoreDump(addr, len)) return 0;
  dumpList[dumpListCount++] = {addr, len};
  return 1;
}

int RemoveDumpExclusion(void* addr) {
  std::lock_guard<std::mutex> guard(dumpListLock);
  for (int i = 0; i < dumpListCount; i++) {
    if (dumpList[i].addr != addr) continue;
    plat::IncludeInCoreDump(dumpList[i].addr, dumpList[i].len);
    for (int j = i + 1; j < dumpListCount; j++) dumpList[j - 1] = dumpList[j];
    dumpListCount--;
    return 1;
  }
  return 0;
}

int DumpExclusionCount() {
  std::lock_guard<std::mutex> guard(dumpListLock);
  return dumpListCount;
}

int DumpExclusionAt(int i, void** addr, uint64_t* len) {
  std::lock_guard<std::mutex> guard(dumpListLock);
  if (i < 0 || i >= dumpListCount) return 0;
  *addr = dumpList[i].addr;
  *len = dumpList[i].len;
  return 1;
}

int VBuf::AllocBuf(uint64_t initSize, uint64_t maxLimit) {
  if (buf) FreeBuf();
  if (maxLimit == 0) maxLimit = initSize;
  if (maxLimit > SIZE_MAX - kGuardBytes) {
    plat::SetLastError(ENOMEM);
    return 0;
  }
  void* p = plat::ReserveMemory(static_cast<size_t>(maxLimit + kGuardBytes));
  if (p == nullptr) return 0;
  buf = static_cast<uint8_t*>(p);
  size = 0;
  usedSize = 0;
  maxSize = maxLimit;
  if (excludeFromDump) inDumpList = AddDumpExclusion(buf, maxSize + kGuardBytes) != 0;
  if (!Grow(initSize)) {
    // Hand back nothing half-made: a caller that sees 0 finds the buffer empty.
    plat::Error err = plat::LastError();
    FreeBuf();
    plat::SetLastError(err);
    return 0;
  }
  return 1;
}

int VBuf::Grow(uint64_t n) {
  if (n > maxSize - size) {
    plat::SetLastError(ENOMEM);
    return 0;
  }
  if (n == 0) return 1;
  if (!plat::CommitMemory(buf + size, static_cast<size_t>(n))) return 0;
  size += n;
  return 1;
}

void VBuf::FreeBuf() {
  if (buf) {
    // The entry goes whenever this reservation made one, even if nothing was committed:
    // a stale entry would outlive the mapping and name whatever is mapped there next.
    if (inDumpList) RemoveDumpExclusion(buf);
    plat::ReleaseMemory(buf, static_cast<size_t>(maxSize + kGuardBytes));
  }
  buf = nullptr;
  size = 0;
  usedSize = 0;
  maxSize = 0;
  inDumpList = false;
}

uint8_t* VBuf::AddUsed(uint64_t n) {
  if (n > size - usedSize) Fatal("AddUsed past the committed size");
  usedSize += n;
  if (size - usedSize < kMinSlack && !Grow(kMinSlack)) return nullptr;
  return buf + usedSize;
}

void VBuf::SetUsedSize(uint64_t n) {
  if (n > size) Fatal("SetUsedSize past the committed size");
  usedSize = n;
}
