#include "platform/ring_list.h"

#include <cerrno>

#include "foundation/units.h"
#include "platform/error.h"

namespace {

constexpr uint64_t kPage = 4096;

// Commits whole pages so that [buf, end) is usable. The last page may reach past maxSize only
// when maxSize is not a page multiple; then the commit stops at maxSize, which covers end.
bool CommitUpTo(VBuf* vb, const uint8_t* end) {
  uint64_t want = static_cast<uint64_t>(end - vb->Buf());
  if (want <= vb->Size()) return true;
  uint64_t target = RoundUp(want, kPage);
  if (target > vb->MaxSize()) target = vb->MaxSize();
  return vb->Grow(target - vb->Size()) != 0;
}

}  // namespace

// Placement (len = n + 40 rounded up to 8; "end" = the byte just behind a record):
//   empty list   -> at the start of the buffer.
//   not wrapped  -> (newest at or above oldest) behind the newest when that record ends below
//                   buf + maxSize, else at the start of the buffer if it ends at or before
//                   the oldest record.
//   wrapped      -> (newest below oldest) behind the newest if it ends at or before the oldest.
// Space between newest and oldest was committed when it was first used, so only the upward
// growth commits.
RingRec* RingAlloc(RingList* list, uint64_t n) {
  VBuf* vb = &list->vbuf;
  uint8_t* base = vb->Buf();
  const uint64_t maxSize = vb->MaxSize();
  if (!base || n > maxSize) {
    plat::SetLastError(ENOMEM);
    return nullptr;
  }
  const uint64_t len = (n + 40 + 7) & ~uint64_t{7};
  uint8_t* const limit = base + maxSize;
  uint8_t* place;

  if (!list->newest) {
    // Nothing may be committed yet at the start; a record bigger than the whole buffer fails.
    if (len > maxSize) {
      plat::SetLastError(ENOMEM);
      return nullptr;
    }
    place = base;
    if (!CommitUpTo(vb, place + len)) return nullptr;
  } else {
    uint8_t* const newest = reinterpret_cast<uint8_t*>(list->newest);
    uint8_t* const oldest = reinterpret_cast<uint8_t*>(list->oldest);
    place = newest + list->newest->len;
    if (newest >= oldest) {
      if (len < static_cast<uint64_t>(limit - place)) {
        if (!CommitUpTo(vb, place + len)) return nullptr;
      } else {
        place = base;
        if (len > static_cast<uint64_t>(oldest - base)) {
          plat::SetLastError(ENOMEM);
          return nullptr;
        }
      }
    } else if (len > static_cast<uint64_t>(oldest - place)) {
      plat::SetLastError(ENOMEM);
      return nullptr;
    }
  }

  RingRec* rec = reinterpret_cast<RingRec*>(place);
  rec->older = list->newest;
  rec->newer = nullptr;
  rec->len = len;
  rec->word = 0;
  if (list->newest) {
    list->newest->newer = rec;
  } else {
    list->oldest = rec;
  }
  list->newest = rec;
  list->count++;
  return rec;
}

int RingReleaseOldest(RingList* list) {
  RingRec* rec = list->oldest;
  if (!rec) return 0;
  list->oldest = rec->newer;
  if (list->oldest) {
    list->oldest->older = nullptr;
  } else {
    list->newest = nullptr;
  }
  list->count--;
  return 1;
}
