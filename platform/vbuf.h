// VBuf: a buffer in reserved address space that commits memory as it grows, and the
// process-wide list of memory regions left out of core dumps.
//
// A VBuf reserves maxSize + 4096 bytes once and commits from its start onwards; its data never
// moves, so the address of byte k stays valid while the buffer grows and pointers into it may
// be handed out. The page beyond maxSize is reserved but never committed, so running off the
// end faults at once instead of scribbling over a neighbour. Invariant:
//   usedSize <= size <= maxSize
// A VBuf belongs to one owner at a time; it does not lock. The dump-exclusion list is safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class VBuf {
 public:
  VBuf() = default;
  // Reserves at once; check Buf() for failure.
  VBuf(uint64_t initSize, uint64_t maxLimit) { AllocBuf(initSize, maxLimit); }
  ~VBuf() {
    if (buf) FreeBuf();
  }
  VBuf(const VBuf&) = delete;
  VBuf& operator=(const VBuf&) = delete;

  // Frees any earlier reservation, reserves maxLimit + 4096 bytes (maxLimit 0 means initSize)
  // and commits initSize bytes. With excludeFromDump set, the whole reservation is entered in
  // the dump-exclusion list. Returns 1, or 0 with every field cleared (excludeFromDump kept)
  // and plat::LastError() set.
  int AllocBuf(uint64_t initSize, uint64_t maxLimit = 0);

  // Commits n more bytes behind size. Fails (0) when size + n would exceed maxSize or the
  // commit fails; n = 0 always succeeds.
  int Grow(uint64_t n);

  // Releases the reservation and clears every field except excludeFromDump.
  void FreeBuf();

  // usedSize += n (n must not take usedSize past size), then keeps at least 64 KiB of
  // committed slack behind usedSize. Returns buf + usedSize, where a piece of up to 64 KiB may
  // be written, or null when the slack could not be committed.
  uint8_t* AddUsed(uint64_t n);

  uint8_t* Buf() const { return buf; }
  uint64_t Size() const { return size; }
  uint64_t UsedSize() const { return usedSize; }
  uint64_t MaxSize() const { return maxSize; }
  uint64_t RemainSize() const { return size - usedSize; }  // committed room behind usedSize
  uint8_t* UsedEnd() const { return buf + usedSize; }
  // n must not exceed Size().
  void SetUsedSize(uint64_t n);

  // Set before AllocBuf on buffers that hold job data (file contents have no place in a dump).
  void SetExcludeFromDump(bool on) { excludeFromDump = on ? 1 : 0; }
  bool ExcludeFromDump() const { return excludeFromDump != 0; }

 private:
  uint8_t* buf = nullptr;  // base of the reservation, null when none
  uint64_t size = 0;       // bytes committed from buf onwards
  uint64_t usedSize = 0;   // bytes in use, set by the owner
  uint64_t maxSize = 0;    // bytes that may ever be committed
  uint32_t excludeFromDump = 0;
  bool inDumpList = false;  // this reservation is entered in the dump-exclusion list
};

// The process-wide dump-exclusion list: at most kMaxDumpExclusions regions (start, length),
// kept in the order they were added. Adding also tells the system to leave the region out of
// core dumps; removing puts it back.
constexpr int kMaxDumpExclusions = 30;

// Returns 1, or 0 when addr is null, len is 0, the list is full or the system refuses.
int AddDumpExclusion(void* addr, uint64_t len);
// Finds the entry by its start address and closes the gap. Returns 1, or 0 when not found.
int RemoveDumpExclusion(void* addr);
int DumpExclusionCount();
// Entry i (0 = oldest); 0 when i is out of range.
int DumpExclusionAt(int i, void** addr, uint64_t* len);
