// RingList: a first-in-first-out queue of variable-length records carved out of one VBuf.
//
// Records are allocated at the newest end and released from the oldest end. Allocation goes
// upwards through the buffer, committing pages as it goes; when a record no longer fits below
// the maximum it wraps to the start of the buffer, provided the oldest record has moved far
// enough on. Records never move, so their addresses stay valid until they are released.
//
// Each record is a 32-byte RingRec header followed by its payload. No locking: the owner
// guards a list shared between threads with its own lock.
#pragma once

#include <cstdint>

#include "platform/vbuf.h"

struct RingRec {
  RingRec* older;  // towards the oldest record, null for the oldest
  RingRec* newer;  // towards the newest record, null for the newest
  uint64_t len;    // whole record in bytes, header included
  uint64_t word;   // cleared at allocation; the owner's to use

  uint8_t* Payload() { return reinterpret_cast<uint8_t*>(this) + sizeof(RingRec); }
};
static_assert(sizeof(RingRec) == 32, "the payload starts at byte 32");

struct RingList {
  VBuf vbuf;                  // the owner sizes it (AllocBuf) before the first RingAlloc
  RingRec* newest = nullptr;  // most recently allocated record, null when empty
  RingRec* oldest = nullptr;  // oldest record still in use
  uint64_t count = 0;

  bool Empty() const { return newest == nullptr; }
};

// Allocates a record with n payload bytes (record length n + 40, rounded up to 8) behind the
// newest record, wrapping to the start of the buffer when it would not end below the maximum.
// Null when it does not fit in front of the oldest record, or pages could not be committed.
RingRec* RingAlloc(RingList* list, uint64_t n);

// Unlinks the oldest record; its room may be reused by the next allocations. 0 when empty.
int RingReleaseOldest(RingList* list);
