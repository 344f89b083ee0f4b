/*
 * Manages address ranges in two steps: ReserveMemory claims addresses that cannot be touched, and
 * CommitMemory then makes parts of them readable and writable. ReleaseMemory unmaps a range, and
 * two further calls set whether it appears in core dumps.
 */
#include "platform/memory.h"

#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>

#include "platform/error.h"

namespace plat {

void* ReserveMemory(size_t len) {
  if (len == 0) {
    SetLastError(EINVAL);
    return nullptr;
  }
  // MAP_NORESERVE: the reservation itself must not count against the commit limit, so that a
  // generous maximum costs nothing until it is committed.
  void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    FailWithErrno();
    return nullptr;
  }
  return p;
}

bool CommitMemory(void* addr, size_t len) {
  if (len == 0) return true;
  // mprotect needs a page-aligned start. With a page size of 4096, address 0x12345 and length
  // 0x100 give start 0x12000 and end 0x12445; the kernel rounds the length up to whole pages.
  uintptr_t start = reinterpret_cast<uintptr_t>(addr) & ~(uintptr_t{kMemPageSize} - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(addr) + len;
  // addr + len wrapped past the top of the address space.
  if (end < start) {
    SetLastError(EINVAL);
    return false;
  }
  if (mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE) != 0)
    return FailWithErrno();
  return true;
}

bool ReleaseMemory(void* addr, size_t len) {
  if (munmap(addr, len) != 0) return FailWithErrno();
  return true;
}

bool ExcludeFromCoreDump(void* addr, size_t len) {
  if (madvise(addr, len, MADV_DONTDUMP) != 0) return FailWithErrno();
  return true;
}

bool IncludeInCoreDump(void* addr, size_t len) {
  if (madvise(addr, len, MADV_DODUMP) != 0) return FailWithErrno();
  return true;
}

}  // namespace plat
