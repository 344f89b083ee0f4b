#include "platform/ring_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>

namespace {

uintptr_t Off(const RingList& rl, const RingRec* rec) {
  return reinterpret_cast<uintptr_t>(rec) - reinterpret_cast<uintptr_t>(rl.vbuf.Buf());
}

TEST(RingList, RecordLengthAndPlacement) {
  RingList rl;
  ASSERT_EQ(rl.vbuf.AllocBuf(0, 1000), 1);

  // Length n + 40 rounded up to 8: 0 -> 40, 1 -> 48, 8 -> 48, 9 -> 56.
  struct {
    uint64_t n, len, offset;
  } steps[] = {{0, 40, 0}, {1, 48, 40}, {8, 48, 88}, {9, 56, 136}};
  for (auto& s : steps) {
    RingRec* rec = RingAlloc(&rl, s.n);
    ASSERT_NE(rec, nullptr) << s.n;
    EXPECT_EQ(rec->len, s.len) << s.n;
    EXPECT_EQ(Off(rl, rec), s.offset) << s.n;
    EXPECT_EQ(rec->word, 0u);
    EXPECT_EQ(rec->Payload(), reinterpret_cast<uint8_t*>(rec) + 32);
    rec->word = 0xFFFF;  // the next record must not inherit it
  }
  EXPECT_EQ(rl.count, 4u);
  EXPECT_EQ(Off(rl, rl.oldest), 0u);
  EXPECT_EQ(Off(rl, rl.newest), 136u);
  EXPECT_EQ(rl.vbuf.Size(), 1000u) << "pages are committed whole, up to the maximum";
  EXPECT_EQ(rl.newest->older->newer, rl.newest);
  EXPECT_EQ(rl.oldest->older, nullptr);
  EXPECT_EQ(rl.newest->newer, nullptr);

  // Below a page-multiple maximum, growth commits whole pages up to the record's end.
  RingList big;
  ASSERT_EQ(big.vbuf.AllocBuf(0, 1 << 20), 1);
  ASSERT_NE(RingAlloc(&big, 5000), nullptr);  // ends at 5040
  EXPECT_EQ(big.vbuf.Size(), 8192u);
  RingRec* second = RingAlloc(&big, 3000);  // ends at 8080: no new page
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(big.vbuf.Size(), 8192u);
  std::memset(second->Payload(), 1, 3000);
  ASSERT_NE(RingAlloc(&big, 100), nullptr);  // crosses into the third page
  EXPECT_EQ(big.vbuf.Size(), 12288u);
}

TEST(RingList, WrapsOnlyIntoReleasedRoom) {
  RingList rl;
  ASSERT_EQ(rl.vbuf.AllocBuf(0, 1000), 1);
  // Four records of 200 bytes (n = 160) fill [0, 800).
  RingRec* r[4];
  for (auto& rec : r) ASSERT_NE(rec = RingAlloc(&rl, 160), nullptr);
  EXPECT_EQ(Off(rl, r[3]), 600u);

  // [800, 1000) is 200 bytes, but a record must end below the maximum: it wraps, and the
  // start is still taken by the oldest record.
  EXPECT_EQ(RingAlloc(&rl, 160), nullptr);
  EXPECT_EQ(rl.count, 4u);
  // A smaller one ends below the maximum and goes behind the newest.
  RingRec* small = RingAlloc(&rl, 152);  // 192 bytes, ends at 992
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(Off(rl, small), 800u);

  // After the oldest leaves, the next record wraps into its room, exactly filling it.
  ASSERT_EQ(RingReleaseOldest(&rl), 1);
  RingRec* wrapped = RingAlloc(&rl, 160);
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(Off(rl, wrapped), 0u);
  EXPECT_EQ(rl.oldest, r[1]);
  // Wrapped: nothing more fits before the oldest record at 200.
  EXPECT_EQ(RingAlloc(&rl, 0), nullptr);

  // Releasing everything empties the list; the next record starts at the beginning.
  while (RingReleaseOldest(&rl)) {}
  EXPECT_EQ(rl.count, 0u);
  EXPECT_EQ(rl.newest, nullptr);
  EXPECT_EQ(rl.oldest, nullptr);
  RingRec* fresh = RingAlloc(&rl, 8);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Off(rl, fresh), 0u);
  EXPECT_EQ(fresh->older, nullptr);
}

TEST(RingList, RefusesWhatCanNeverFit) {
  RingList rl;
  EXPECT_EQ(RingAlloc(&rl, 1), nullptr) << "no buffer yet";
  EXPECT_EQ(RingReleaseOldest(&rl), 0);
  ASSERT_EQ(rl.vbuf.AllocBuf(0, 4096), 1);
  EXPECT_EQ(RingAlloc(&rl, 4096), nullptr);
  EXPECT_EQ(RingAlloc(&rl, UINT64_MAX - 3), nullptr) << "no overflow in the length";
  EXPECT_EQ(rl.count, 0u);
  RingRec* whole = RingAlloc(&rl, 4096 - 40);
  ASSERT_NE(whole, nullptr) << "a record may take the whole buffer";
  std::memset(whole->Payload(), 0xAB, 4096 - 32);
}

// Many records of varying size pass through a small ring; each must come out exactly as it
// went in, in order, while allocation wraps around many times.
TEST(RingList, MovesManyRecordsIntact) {
  RingList rl;
  ASSERT_EQ(rl.vbuf.AllocBuf(4096, 64 * 1024), 1);
  std::deque<RingRec*> queue;
  uint64_t nextIn = 0, nextOut = 0, wraps = 0, refusals = 0;
  uint32_t rnd = 12345;
  auto payloadSize = [](uint64_t seq) { return 8 + (seq * 7919) % 3000; };
  auto byteOf = [](uint64_t seq, uint64_t i) { return static_cast<uint8_t>(seq * 31 + i); };

  auto consumeOne = [&] {
    ASSERT_FALSE(queue.empty());
    RingRec* rec = queue.front();
    ASSERT_EQ(rec, rl.oldest);
    uint64_t n = payloadSize(nextOut);
    ASSERT_EQ(rec->len, (n + 47) & ~uint64_t{7});
    uint64_t seq;
    std::memcpy(&seq, rec->Payload(), sizeof seq);
    ASSERT_EQ(seq, nextOut);
    for (uint64_t i = sizeof seq; i < n; i++)
      ASSERT_EQ(rec->Payload()[i], byteOf(nextOut, i)) << "record " << nextOut << " byte " << i;
    ASSERT_EQ(RingReleaseOldest(&rl), 1);
    queue.pop_front();
    nextOut++;
  };

  while (nextIn < 20000) {
    rnd = rnd * 1103515245 + 12345;
    if ((rnd >> 16) % 3 != 0 || queue.empty()) {
      uint64_t n = payloadSize(nextIn);
      RingRec* prevNewest = rl.newest;
      RingRec* rec = RingAlloc(&rl, n);
      if (!rec) {
        refusals++;
        consumeOne();
        continue;
      }
      if (prevNewest && rec < prevNewest) wraps++;
      std::memcpy(rec->Payload(), &nextIn, sizeof nextIn);
      for (uint64_t i = sizeof(uint64_t); i < n; i++) rec->Payload()[i] = byteOf(nextIn, i);
      queue.push_back(rec);
      nextIn++;
    } else {
      consumeOne();
    }
    ASSERT_EQ(rl.count, queue.size());
  }
  while (!queue.empty()) consumeOne();
  EXPECT_EQ(nextOut, nextIn);
  EXPECT_EQ(rl.newest, nullptr);
  EXPECT_GT(wraps, 100u);
  EXPECT_GT(refusals, 0u);
  EXPECT_LE(rl.vbuf.Size(), 64u * 1024);
}

}  // namespace
