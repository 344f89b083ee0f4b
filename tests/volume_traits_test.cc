// Volume kinds, capabilities, alignment and allocation units on real volumes: the root disk,
// tmpfs, and loop-mounted ext4 (also with 128-byte inodes, which keep whole seconds), xfs and
// vfat images; and what the engine derives from them for a copy between two volumes
// (unbuffered size, time allowance, access lists and extended attributes).
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/utf.h"
#include "platform/volume_info.h"
#include "tests/support/coord_mounts.h"
#include "tests/support/resolve_engine.h"
#include "tests/support/resolve_mounts.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kNameBits = VT_NTFS | VT_FAT | VT_REFS | VT_OTHER | VT_LTFS | VT_POSIX;

JobSpec JobFor(uint64_t flags = 0) {
  JobSpec job;
  job.mode = JOB_COPY;
  job.flags = flags | kDefaultCopyFlags;
  job.errorMode = EM_NO_CONFIRM;
  job.bufSize = 64 << 20;
  job.maxClusterSize = 65536;
  job.minClusterSize = 512;
  return job;
}

// The fundamental block size the system reports for a path ("stat -f").
uint32_t BlockSizeOf(const std::string& path) {
  std::string out;
  if (RunTool({"stat", "-f", "-c", "%S", path}, &out) != 0) return 0;
  return static_cast<uint32_t>(std::stoul(out));
}

class VolumeTraitsTest : public ::testing::Test {
 protected:
  // A loop-mounted image at <scratch>/<name>, or a skip with the reason.
  ResolveMount* Image(const std::string& fsType, const std::vector<std::string>& mkfsArgs,
                      const std::string& name, int sizeMiB = 64) {
    if (!RunningAsRoot()) {
      skipReason = "loop-mounting an image needs root";
      return nullptr;
    }
    auto m = std::make_unique<ResolveMount>();
    std::string why;
    if (!m->Image(scratch.Path() + "/" + name + ".img", sizeMiB, fsType, mkfsArgs,
                  scratch.Path() + "/" + name, &why)) {
      skipReason = why.empty() ? "mkfs." + fsType + " is not installed" : why;
      return nullptr;
    }
    mounts.push_back(std::move(m));
    return mounts.back().get();
  }

  uint32_t Traits(const std::string& root) {
    engine.Setup(JobFor(), {}, {});
    return engine.GetVolumeTraits(utf::Decode(root));
  }

  // Resolves a copy from a directory on the root volume into root/dst and returns the engine.
  ResolveEngine& CopyInto(const std::string& root, uint64_t flags = 0) {
    fs::create_directories(scratch.Path() + "/src");
    engine.Setup(JobFor(flags), {utf::Decode(scratch.Path() + "/src")},
                 {utf::Decode(root + "/dst/")});
    EXPECT_TRUE(engine.ResolveCopy()) << utf::Encode(engine.ErrorText());
    return engine;
  }

  ScratchDir scratch;  // outlives the mounts below it
  std::vector<std::unique_ptr<ResolveMount>> mounts;
  std::string skipReason;
  ResolveEngine engine;
};

TEST_F(VolumeTraitsTest, RootVolume) {
  const uint32_t t = Traits("/");
  EXPECT_EQ(std::popcount(t & kNameBits), 1) << std::hex << t;
  EXPECT_FALSE(t & VT_REMOTE);
  EXPECT_EQ(engine.ErrorText(), L"");
  plat::VolumeInfo info;
  ASSERT_TRUE(plat::GetVolumeInformation(L"/", &info));
  if (info.fsType == L"ext4" || info.fsType == L"xfs" || info.fsType == L"btrfs") {
    EXPECT_EQ(t & kNameBits, VT_POSIX);
    EXPECT_TRUE(t & VT_REPARSE);
    EXPECT_TRUE(t & VT_HARDLINK);
    EXPECT_TRUE(t & VT_STREAMS);
  }

  uint32_t sector = 0;
  const uint32_t unit = engine.GetAllocUnit(L"/", &sector);
  EXPECT_GE(sector, 512u);
  EXPECT_TRUE(std::has_single_bit(sector)) << sector;
  EXPECT_EQ(unit, std::clamp(BlockSizeOf("/"), 512u, 65536u));
}

TEST_F(VolumeTraitsTest, Tmpfs) {
  std::unique_ptr<ResolveMount> own;
  std::string root = "/dev/shm";
  plat::VolumeInfo info;
  if (!plat::GetVolumeInformation(L"/dev/shm/", &info) || info.fsType != L"tmpfs") {
    if (!RunningAsRoot()) GTEST_SKIP() << "no tmpfs at /dev/shm and no root to mount one";
    own = std::make_unique<ResolveMount>();
    root = scratch.Path() + "/mem";
    ASSERT_TRUE(own->Tmpfs(root));
  }
  const uint32_t t = Traits(root + "/");
  EXPECT_EQ(t & kNameBits, VT_POSIX);
  EXPECT_TRUE(t & VT_SSD) << "memory has no seek penalty";
  EXPECT_TRUE(t & VT_REPARSE);
  EXPECT_TRUE(t & VT_HARDLINK);
  EXPECT_FALSE(t & VT_REMOTE);
  EXPECT_TRUE(t & VT_CHEAP_KERNEL_COPY) << "a copy inside the kernel stays in memory";

  // No block device: the alignment falls back to 4096 (tmpfs may refuse unbuffered I/O).
  uint32_t sector = 0;
  EXPECT_EQ(engine.GetAllocUnit(utf::Decode(root + "/"), &sector), 4096u);
  EXPECT_EQ(sector, 4096u);
  EXPECT_FALSE(plat::KeepsWholeSecondTimes(utf::Decode(root + "/").c_str()));
}

TEST_F(VolumeTraitsTest, Ext4Image) {
  ResolveMount* m = Image("ext4", {"-q", "-F", "-b", "4096", "-I", "256"}, "ext4");
  if (!m) GTEST_SKIP() << skipReason;
  const std::string root = m->Dir() + "/";
  EXPECT_EQ(Traits(root) & ~VT_SSD, VT_POSIX | VT_ACL | VT_STREAMS | VT_REPARSE | VT_HARDLINK);
  uint32_t sector = 0;
  EXPECT_EQ(engine.GetAllocUnit(utf::Decode(root), &sector), 4096u);
  EXPECT_EQ(sector, 512u) << "a loop device takes 512-byte unbuffered I/O";
  EXPECT_FALSE(plat::KeepsWholeSecondTimes(utf::Decode(root).c_str()));

  // Both volumes keep fine times: no allowance is added, and unbuffered writes start at the
  // NTFS-class size.
  ResolveEngine& e = CopyInto(m->Dir());
  EXPECT_EQ(e.timeGrace, 0);
  EXPECT_EQ(e.nbMinSize, e.state.job.nbMinSizeNtfs);
  EXPECT_EQ(e.ioAlignUnit, std::max(e.srcAllocUnit, 4096u));
  EXPECT_EQ(e.memAlign, std::max({e.srcSectorSize, 512u, 4096u}));
  EXPECT_EQ(e.isSameDrive, DiskTakesTurns(m->Dir()))
      << "the image file lies on the same disk as the source";
}

TEST_F(VolumeTraitsTest, AllocationUnitIsClamped) {
  ResolveMount* m = Image("ext4", {"-q", "-F", "-b", "1024"}, "small");
  if (!m) GTEST_SKIP() << skipReason;
  const std::wstring root = utf::Decode(m->Dir() + "/");
  struct Case {
    int32_t minCluster, maxCluster;
    uint32_t unit;
  };
  for (const Case& c : {Case{512, 16384, 1024}, Case{8192, 65536, 8192}, Case{512, 512, 512}}) {
    JobSpec job = JobFor();
    job.minClusterSize = c.minCluster;
    job.maxClusterSize = c.maxCluster;
    engine.Setup(job, {}, {});
    uint32_t sector = 0;
    EXPECT_EQ(engine.GetAllocUnit(root, &sector), c.unit);
  }
}

TEST_F(VolumeTraitsTest, Ext4WithSmallInodesKeepsWholeSeconds) {
  ResolveMount* m = Image("ext4", {"-q", "-F", "-I", "128"}, "ext4small");
  if (!m) GTEST_SKIP() << skipReason;
  EXPECT_TRUE(plat::KeepsWholeSecondTimes(utf::Decode(m->Dir() + "/").c_str()));
  EXPECT_EQ(Traits(m->Dir() + "/") & kNameBits, VT_POSIX);
  // A fine-grained source copied there would look changed on every run without a one-second
  // allowance.
  ResolveEngine& e = CopyInto(m->Dir());
  EXPECT_EQ(e.timeGrace, 10000000);
}

// On a read-only volume no probe file can be made: whole seconds are then told by the missing
// birth time, and the alignment comes from the block device.
TEST_F(VolumeTraitsTest, ReadOnlyVolumesAreJudgedWithoutAProbeFile) {
  ResolveMount* small = Image("ext4", {"-q", "-F", "-I", "128"}, "rosmall");
  if (!small) GTEST_SKIP() << skipReason;
  ResolveMount* large = Image("ext4", {"-q", "-F", "-I", "256"}, "rolarge");
  if (!large) GTEST_SKIP() << skipReason;
  for (ResolveMount* m : {small, large}) {
    ASSERT_EQ(RunTool({"mount", "-o", "remount,ro", m->Dir()}), 0);
  }
  EXPECT_TRUE(plat::KeepsWholeSecondTimes(utf::Decode(small->Dir() + "/").c_str()));
  EXPECT_FALSE(plat::KeepsWholeSecondTimes(utf::Decode(large->Dir() + "/").c_str()));
  engine.Setup(JobFor(), {}, {});
  uint32_t sector = 0;
  engine.GetAllocUnit(utf::Decode(large->Dir() + "/"), &sector);
  EXPECT_EQ(sector, 512u) << "the loop device's logical block size";
}

TEST_F(VolumeTraitsTest, XfsImage) {
  ResolveMount* m = Image("xfs", {"-q", "-f"}, "xfs", 320);  // xfs needs 300 MiB (sparse)
  if (!m) GTEST_SKIP() << skipReason;
  const std::string root = m->Dir() + "/";
  const uint32_t t = Traits(root);
  EXPECT_EQ(t & kNameBits, VT_POSIX);
  EXPECT_EQ(t & (VT_ACL | VT_STREAMS | VT_REPARSE | VT_HARDLINK),
            VT_ACL | VT_STREAMS | VT_REPARSE | VT_HARDLINK);
  EXPECT_TRUE(t & VT_CHEAP_KERNEL_COPY) << "a copy inside the kernel shares the source's blocks";
  uint32_t sector = 0;
  EXPECT_EQ(engine.GetAllocUnit(utf::Decode(root), &sector), BlockSizeOf(m->Dir()));
  EXPECT_GE(sector, 512u);
  EXPECT_FALSE(plat::KeepsWholeSecondTimes(utf::Decode(root).c_str()));
}

TEST_F(VolumeTraitsTest, VfatImage) {
  ResolveMount* m = Image("vfat", {}, "fat");
  if (!m) GTEST_SKIP() << skipReason;
  const uint32_t t = Traits(m->Dir() + "/");
  EXPECT_EQ(t & kNameBits, VT_FAT);
  EXPECT_FALSE(t & (VT_ACL | VT_STREAMS | VT_REPARSE | VT_HARDLINK)) << std::hex << t;

  // FAT times are coarse and local: an allowance of at least 1 ms, the FAT unbuffered size,
  // and neither access lists nor extended attributes are copied there.
  ResolveEngine& e = CopyInto(m->Dir(), JF_WITH_ACL | JF_WITH_ALTSTREAM);
  EXPECT_EQ(e.timeGrace, 10000);
  EXPECT_EQ(e.nbMinSize, e.state.job.nbMinSizeFat);
  EXPECT_FALSE(e.enableAcl);
  EXPECT_FALSE(e.enableStream);
  EXPECT_EQ(e.sysSecurityAccess, 0u);
}

// Kernel file systems stand for every type outside the POSIX, NTFS and FAT families: they get
// the cautious settings (a 1-ms allowance, the FAT-class unbuffered size).
TEST_F(VolumeTraitsTest, OtherFileSystems) {
  const uint32_t t = Traits("/proc/");
  EXPECT_EQ(t & kNameBits, VT_OTHER) << std::hex << t;
  EXPECT_FALSE(t & (VT_ACL | VT_STREAMS | VT_REMOTE));

  engine.Setup(JobFor(), {L"/proc/self"}, {L"/proc/sys"});
  ASSERT_TRUE(engine.InitDstPath()) << utf::Encode(engine.ErrorText());
  EXPECT_EQ(engine.nbMinSize, engine.state.job.nbMinSizeFat);
  ASSERT_TRUE(engine.InitSrcPath(0, nullptr)) << utf::Encode(engine.ErrorText());
  EXPECT_EQ(engine.timeGrace, 10000);

  JobSpec job = JobFor();
  job.timeGrace = 30000000;  // a larger allowance of the job's own stays
  engine.Setup(job, {L"/proc/self"}, {L"/proc/sys"});
  ASSERT_TRUE(engine.ResolveCopy());
  EXPECT_EQ(engine.timeGrace, 30000000);
}

TEST_F(VolumeTraitsTest, AccessListsAndAttributesNeedBothVolumes) {
  // Both on the root volume.
  ResolveEngine& e = CopyInto(scratch.Path(), JF_WITH_ACL | JF_WITH_ALTSTREAM);
  const uint32_t both = e.srcTraits & e.dstTraits;
  EXPECT_EQ(e.enableAcl, (both & VT_ACL) != 0);
  EXPECT_EQ(e.enableStream, (both & VT_STREAMS) != 0);
  ResolveEngine& plain = CopyInto(scratch.Path());
  EXPECT_FALSE(plain.enableAcl);
  EXPECT_FALSE(plain.enableStream);
}

TEST_F(VolumeTraitsTest, UnreadableVolumeIsAFatalError) {
  engine.Setup(JobFor(), {}, {});
  const uint32_t t = engine.GetVolumeTraits(L"/no/such/volume/");
  EXPECT_EQ(t & kNameBits, 0u);
  EXPECT_TRUE(engine.state.Aborted());
  EXPECT_EQ(engine.ErrorText().rfind(L"GetVolumeInformation(", 0), 0u)
      << utf::Encode(engine.ErrorText());
  EXPECT_NE(engine.ErrorText().find(L" : /no/such/volume/\n"), std::wstring::npos);

  uint32_t sector = 0;
  EXPECT_EQ(engine.GetAllocUnit(L"/no/such/volume/", &sector), 4096u);
  EXPECT_EQ(sector, 4096u);
}

TEST(PathIdentityTest, RealPathOfAPartlyMissingPath) {
  ScratchDir scratch;
  fs::create_directories(scratch.Path() + "/a/b");
  fs::create_directory_symlink(scratch.Path() + "/a/b", scratch.Path() + "/link");
  std::wstring real;
  ASSERT_TRUE(plat::GetRealPath(utf::Decode(scratch.Path() + "/link/missing/x").c_str(), &real));
  std::wstring top;
  ASSERT_TRUE(plat::GetRealPath(utf::Decode(scratch.Path()).c_str(), &top));
  EXPECT_EQ(real, top + L"/a/b/missing/x");
  ASSERT_TRUE(plat::GetRealPath(L"/", &real));
  EXPECT_EQ(real, L"/");

  plat::FileIdentity viaLink, direct, linkItself;
  ASSERT_TRUE(plat::GetFileIdentity(utf::Decode(scratch.Path() + "/link").c_str(), true, &viaLink));
  ASSERT_TRUE(plat::GetFileIdentity(utf::Decode(scratch.Path() + "/a/b").c_str(), true, &direct));
  ASSERT_TRUE(
      plat::GetFileIdentity(utf::Decode(scratch.Path() + "/link").c_str(), false, &linkItself));
  EXPECT_EQ(viaLink, direct);
  EXPECT_NE(linkItself, direct);
}

}  // namespace
