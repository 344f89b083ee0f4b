#include "platform/vbuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace {

struct Mapping {
  bool found = false;
  uintptr_t start = 0;
  uintptr_t end = 0;
  std::string perms;
  std::string vmFlags;
};

// The kernel's view of the mapping that contains addr: its range, protection and VmFlags
// ("dd" = left out of core dumps). Neighbouring mappings with equal flags merge, so tests ask
// for the mapping around an address, not for one starting there.
Mapping FindMapping(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping m;
  bool inside = false;
  uintptr_t want = reinterpret_cast<uintptr_t>(addr);
  while (std::getline(smaps, line)) {
    unsigned long long start, end;
    char perms[8];
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) == 3 &&
        line.find(':') > line.find(' ')) {
      if (m.found) break;  // the wanted mapping's block has ended
      inside = start <= want && want < end;
      if (inside) {
        m.found = true;
        m.start = start;
        m.end = end;
        m.perms = perms;
      }
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) m.vmFlags = line.substr(8) + " ";
  }
  return m;
}

bool Excluded(const Mapping& m) { return m.vmFlags.find(" dd ") != std::string::npos; }

TEST(VBuf, ReservesOnePageBeyondMaxAndCommitsOnDemand) {
  VBuf vb;
  ASSERT_EQ(vb.AllocBuf(65536, 4194304), 1);
  EXPECT_EQ(vb.Size(), 65536u);
  EXPECT_EQ(vb.MaxSize(), 4194304u);
  EXPECT_EQ(vb.UsedSize(), 0u);

  // The committed start is one readable mapping; the rest of the 4,198,400-byte reservation
  // is inaccessible.
  uintptr_t base = reinterpret_cast<uintptr_t>(vb.Buf());
  Mapping head = FindMapping(vb.Buf());
  ASSERT_TRUE(head.found);
  EXPECT_EQ(head.end, base + 65536);
  EXPECT_EQ(head.perms.substr(0, 2), "rw");
  Mapping rest = FindMapping(vb.Buf() + 65536);
  ASSERT_TRUE(rest.found);
  EXPECT_EQ(rest.start, base + 65536);
  EXPECT_GE(rest.end, base + 4198400);
  EXPECT_EQ(rest.perms.substr(0, 3), "---");

  vb.Buf()[0] = 1;
  vb.Buf()[65535] = 2;
  uint8_t* before = vb.Buf();

  ASSERT_EQ(vb.Grow(4128768), 1);
  EXPECT_EQ(vb.Size(), 4194304u);
  EXPECT_EQ(vb.Buf(), before) << "growing must never move the data";
  EXPECT_EQ(vb.Buf()[0], 1);
  EXPECT_EQ(vb.Buf()[65535], 2);
  vb.Buf()[4194303] = 3;  // the last byte that can ever be committed

  EXPECT_EQ(vb.Grow(1), 0);
  EXPECT_EQ(vb.Size(), 4194304u);
  EXPECT_EQ(vb.Grow(0), 1) << "Grow(0) succeeds on a full buffer";
}

TEST(VBufDeathTest, BytesBeyondTheCommittedSizeFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VBuf vb(8192, 65536);
  ASSERT_NE(vb.Buf(), nullptr);
  volatile uint8_t* p = vb.Buf();
  EXPECT_DEATH(p[8192] = 1, "");
  ASSERT_EQ(vb.Grow(65536 - 8192), 1);
  EXPECT_DEATH(p[65536] = 1, "") << "the page beyond maxSize stays uncommitted";
}

TEST(VBuf, AllocBufRulesAndFailures) {
  VBuf vb;
  // maxSize 0 means initSize; a second AllocBuf replaces the first reservation.
  ASSERT_EQ(vb.AllocBuf(10000), 1);
  EXPECT_EQ(vb.MaxSize(), 10000u);
  EXPECT_EQ(vb.Size(), 10000u);
  vb.SetUsedSize(500);
  ASSERT_EQ(vb.AllocBuf(0, 1 << 20), 1);
  EXPECT_EQ(vb.Size(), 0u);
  EXPECT_EQ(vb.UsedSize(), 0u);
  EXPECT_EQ(vb.MaxSize(), 1u << 20);

  // More committed than may ever be: refused, and nothing half-made is left behind.
  EXPECT_EQ(vb.AllocBuf(2 << 20, 1 << 20), 0);
  EXPECT_EQ(vb.Buf(), nullptr);
  EXPECT_EQ(vb.Size(), 0u);
  EXPECT_EQ(vb.MaxSize(), 0u);
  EXPECT_EQ(vb.Grow(1), 0);
  EXPECT_EQ(vb.Grow(0), 1);

  // An impossible reservation fails cleanly.
  EXPECT_EQ(vb.AllocBuf(0, UINT64_MAX - 100), 0);
  EXPECT_EQ(vb.Buf(), nullptr);
}

TEST(VBuf, AddUsedKeepsSixtyFourKilobytesOfSlack) {
  VBuf vb(1000, 150000);
  ASSERT_NE(vb.Buf(), nullptr);
  uint8_t* p = vb.AddUsed(0);
  ASSERT_EQ(p, vb.Buf());
  EXPECT_EQ(vb.Size(), 1000u + 65536u);
  std::memset(p, 'a', 65536);  // a whole 64 KiB piece fits at the returned place

  p = vb.AddUsed(65536);
  ASSERT_EQ(p, vb.Buf() + 65536);
  EXPECT_EQ(vb.Size(), 1000u + 2 * 65536u);
  std::memset(p, 'b', 65536);

  // Room left is exactly 65,536: no growth needed.
  p = vb.AddUsed(1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(vb.Size(), 1000u + 2 * 65536u);

  // Slack below 64 KiB and the maximum too close: null, the data stays.
  p = vb.AddUsed(1);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(vb.UsedSize(), 66537u);
  EXPECT_EQ(vb.Buf()[0], 'a');
  EXPECT_EQ(vb.Buf()[65536], 'b');
}

class DumpExclusionList : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DumpExclusionCount(), 0) << "an earlier test leaked entries"; }
  void TearDown() override {
    for (void* p : regions) {
      RemoveDumpExclusion(p);
      plat::ReleaseMemory(p, 4096);
    }
  }
  void* NewRegion() {
    void* p = plat::ReserveMemory(4096);
    if (p) regions.push_back(p);
    return p;
  }
  std::vector<void*> regions;
};

TEST_F(DumpExclusionList, HoldsThirtyEntriesInOrder) {
  for (int i = 0; i < kMaxDumpExclusions; i++) {
    void* p = NewRegion();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(AddDumpExclusion(p, 4096), 1) << "entry " << i;
  }
  void* extra = NewRegion();
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(AddDumpExclusion(extra, 4096), 0) << "the 31st entry is refused";
  EXPECT_FALSE(Excluded(FindMapping(extra)));
  EXPECT_EQ(DumpExclusionCount(), kMaxDumpExclusions);
  for (int i = 0; i < kMaxDumpExclusions; i++) RemoveDumpExclusion(regions[i]);

  EXPECT_EQ(AddDumpExclusion(nullptr, 4096), 0);
  EXPECT_EQ(AddDumpExclusion(regions[0], 0), 0);
  EXPECT_EQ(DumpExclusionCount(), 0);

  // Removing the first of three keeps the other two in order; the removed one is dumped again.
  for (int i = 0; i < 3; i++) ASSERT_EQ(AddDumpExclusion(regions[i], 4096), 1);
  EXPECT_TRUE(Excluded(FindMapping(regions[0])));
  EXPECT_EQ(RemoveDumpExclusion(regions[0]), 1);
  EXPECT_FALSE(Excluded(FindMapping(regions[0])));
  EXPECT_EQ(RemoveDumpExclusion(regions[0]), 0) << "not in the list any more";
  ASSERT_EQ(DumpExclusionCount(), 2);
  void* addr;
  uint64_t len;
  ASSERT_EQ(DumpExclusionAt(0, &addr, &len), 1);
  EXPECT_EQ(addr, regions[1]);
  EXPECT_EQ(len, 4096u);
  ASSERT_EQ(DumpExclusionAt(1, &addr, &len), 1);
  EXPECT_EQ(addr, regions[2]);
  EXPECT_EQ(DumpExclusionAt(2, &addr, &len), 0);
}

TEST_F(DumpExclusionList, JobBuffersStayOutOfCoreDumps) {
  for (uint64_t initSize : {uint64_t{0}, uint64_t{65536}}) {
    SCOPED_TRACE(initSize);
    VBuf vb;
    vb.SetExcludeFromDump(true);
    ASSERT_EQ(vb.AllocBuf(initSize, 1 << 20), 1);
    ASSERT_EQ(DumpExclusionCount(), 1);
    void* addr;
    uint64_t len;
    ASSERT_EQ(DumpExclusionAt(0, &addr, &len), 1);
    EXPECT_EQ(addr, vb.Buf());
    EXPECT_EQ(len, (1u << 20) + 4096u) << "the whole reservation is excluded";
    ASSERT_EQ(vb.Grow(4096), 1);
    EXPECT_TRUE(Excluded(FindMapping(vb.Buf()))) << "committing keeps the exclusion";

    // Freeing takes the entry out, also when nothing beyond the reservation was committed.
    vb.FreeBuf();
    EXPECT_EQ(DumpExclusionCount(), 0);
    EXPECT_TRUE(vb.ExcludeFromDump()) << "the flag survives FreeBuf";
  }
}

}  // namespace
