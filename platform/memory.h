// Address space that is reserved once and backed by memory only where it is committed.
//
// A reservation keeps its addresses for its whole life, so pointers into it stay valid while
// more of it is committed. Reserved but uncommitted pages cost no memory and fault on access.
// Every call returns a success flag (or null) and leaves plat::LastError() on failure.
// Safe from any thread; callers coordinate who owns which range.
#pragma once

#include <cstddef>

namespace plat {

// Granularity of CommitMemory; ranges are widened to whole pages of this size.
constexpr size_t kMemPageSize = 4096;

// Reserves len bytes of inaccessible address space. Null on failure.
void* ReserveMemory(size_t len);

// Makes [addr, addr + len) readable and writable, widened to whole pages; the range must lie
// inside one reservation. len 0 succeeds without a system call.
bool CommitMemory(void* addr, size_t len);

// Returns a whole reservation (addr and len as given to / returned by ReserveMemory).
bool ReleaseMemory(void* addr, size_t len);

// Leaves [addr, addr + len) out of core dumps, or puts it back. addr must be page-aligned.
bool ExcludeFromCoreDump(void* addr, size_t len);
bool IncludeInCoreDump(void* addr, size_t len);

}  // namespace plat
