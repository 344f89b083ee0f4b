// Drive identity: which paths lie on one physical device, and how bits are grouped.
// Volumes are real: loop-mounted images and tmpfs mounts made for the test (as root).
#include "coordination/drive_groups.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "coordination/instance_registry.h"
#include "foundation/utf.h"
#include "platform/block_device.h"
#include "tests/support/coord_mounts.h"

namespace fs = std::filesystem;

namespace {

// These tests check how paths and device identities turn into slots, the bit numbers of a 64-bit
// mask, and how slots of one physical device are grouped. The first part feeds identities, maps,
// network names and mount lines straight into the table and the parsers, so it needs no device.
// The fixture then opens a registry in a scratch directory, attaches it to the table and asks for
// the slots of real mounts. Loop images, partitions and device-mapper volumes are expected to lead
// back to whatever holds their data. A last test repeats the decision with a registry that was not
// opened.
std::wstring W(const std::string& s) { return utf::Decode(s); }

// ---- grouping rules, independent of any device ----

TEST(DriveGroupTable, BitsOfOneIdentityFormOneGroup) {
  DriveGroupTable t;
  const uint64_t a = 0xAAAA, b = 0xBBBB;
  t.SetIdentity(30, &a, 8);
  t.SetIdentity(31, &b, 8);
  t.SetIdentity(32, &a, 8);
  t.SetIdentity(33, &a, 8);
  const uint64_t groupA = (1ull << 30) | (1ull << 32) | (1ull << 33);
  for (int bit : {30, 32, 33}) EXPECT_EQ(t.GroupMask(bit), groupA) << bit;
  // A slot with an identity of its own still forms a group, so its mask holds its own bit rather
  // than 0.
  EXPECT_EQ(t.GroupMask(31), 1ull << 31);
  EXPECT_TRUE(t.SameDevice(30, 33));
  EXPECT_FALSE(t.SameDevice(30, 31));
  // -1 is the slot that an empty path gets. It matches itself but no real slot.
  EXPECT_TRUE(t.SameDevice(-1, -1));
  EXPECT_FALSE(t.SameDevice(30, -1));
  // A shorter identity with the same leading bytes is another identity.
  t.SetIdentity(34, &a, 4);
  EXPECT_FALSE(t.SameDevice(30, 34));

  // A bit that takes another identity leaves its old group.
  t.SetIdentity(33, &b, 8);
  // Both masks must follow the move: slot 30 loses bit 33 and slot 31 gains it, though neither was
  // set again.
  EXPECT_EQ(t.GroupMask(30), (1ull << 30) | (1ull << 32));
  EXPECT_EQ(t.GroupMask(31), (1ull << 31) | (1ull << 33));

  t.Reset(NETDRV_SERVER);
  // After a reset the mask is 0, not the slot's own bit, because the slot no longer has an
  // identity.
  EXPECT_EQ(t.GroupMask(30), 0u);
  EXPECT_EQ(t.Flags(30), 0u);
  EXPECT_EQ(t.NetDrvModeInForce(), NETDRV_SERVER);
}

TEST(DriveGroupTable, MapsAreKeptButChangeNothing) {
  DriveGroupTable t;
  t.ApplyMaps(L"AB,CD", L"ef");
  EXPECT_STREQ(t.DriveMap(), L"AB,CD");
  // The map was given as "ef", so letters are stored in upper case.
  EXPECT_STREQ(t.RaidMap(), L"EF");
  EXPECT_EQ(t.GroupMask(0), 0u);  // no letter got an identity
  // 100 letters overrun both maps. Each is cut to its own limit, 63 and 31 characters, and still
  // ends with a terminator, which wcslen relies on.
  const std::wstring longMap(100, L'A');
  t.ApplyMaps(longMap.c_str(), longMap.c_str());
  EXPECT_EQ(std::wcslen(t.DriveMap()), 63u);
  EXPECT_EQ(std::wcslen(t.RaidMap()), 31u);
}

TEST(DriveGroupTable, NetworkNamesAreShapedByMode) {
  struct Case {
    const char* fsType;
    const char* source;
    int mode;
    const char* expect;
  } cases[] = {
      {"cifs", "//srv/share", NETDRV_SHARE, "//SRV/SHARE"},
      {"cifs", "//srv/share/sub/dir", NETDRV_SHARE, "//SRV/SHARE"},
      {"cifs", "//Srv/Other", NETDRV_SERVER, "SRV"},
      {"cifs", "\\\\srv\\share", NETDRV_SHARE, "//SRV/SHARE"},
      {"nfs4", "fileserver:/export/home/", NETDRV_SHARE, "FILESERVER:/EXPORT/HOME"},
      {"nfs4", "fileserver:/export/home", NETDRV_SERVER, "FILESERVER"},
      {"nfs", "[fe80::1]:/export", NETDRV_SERVER, "[FE80::1]"},
      {"fuse.sshfs", "ann@host.example:/data", NETDRV_SERVER, "HOST.EXAMPLE"},
      {"fuse.sshfs", "ann@host.example:/data", NETDRV_SHARE, "ANN@HOST.EXAMPLE:/DATA"},
      {"davfs", "https://dav.example/remote.php/files", NETDRV_SERVER, "DAV.EXAMPLE"},
      {"9p", "hostshare", NETDRV_SERVER, "HOSTSHARE"},
      {"nfs4", "a:/x", NETDRV_COMMON, "#COMMON#"},
      {"cifs", "//z/w", NETDRV_COMMON, "#COMMON#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " mode " + std::to_string(c.mode));
    EXPECT_EQ(utf::Encode(NetworkIdentityText(W(c.fsType), W(c.source), c.mode)), c.expect);
  }
}

// The kernel writes a blank as \040 and a backslash as \134, in octal. The number of optional
// fields before the lone dash varies, two in the tmpfs line and none in the others, so the file
// system type has to be found from the dash. The garbage line is dropped without ending the parse,
// and the last line counts although no newline follows it.
TEST(BlockDevice, MountInfoLinesAreParsedWithEscapes) {
  const std::string text =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "31 26 0:28 / /mnt/with\\040blank rw,relatime shared:5 master:1 - tmpfs tmp\\134fs rw\n"
      "garbage line\n"
      "40 28 0:40 /sub /srv/nfs rw - nfs4 server:/export rw,vers=4.2";
  const std::vector<plat::MountInfo> m = plat::ParseMountInfo(text);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].mountId, 28u);
  EXPECT_EQ(m[0].major, 254u);
  EXPECT_EQ(m[0].source, L"/dev/vda");
  EXPECT_EQ(m[1].mountPoint, L"/mnt/with blank");
  EXPECT_EQ(m[1].fsType, L"tmpfs");
  EXPECT_EQ(m[1].source, L"tmp\\fs");
  EXPECT_EQ(m[2].root, L"/sub");
  EXPECT_EQ(m[2].source, L"server:/export");
  EXPECT_TRUE(plat::IsNetworkFsType(m[2].fsType));
  EXPECT_FALSE(plat::IsNetworkFsType(m[0].fsType));
}

// ---- real devices ----

class DriveGroupDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::create_directory(runtime_.Path() + "/reg"));
    // create_directory applies the umask, so the mode is set explicitly to owner-only access
    // before the registry opens the directory.
    fs::permissions(runtime_.Path() + "/reg", fs::perms::owner_all, fs::perm_options::replace);
    RegistryPlace place;
    place.dir = W(runtime_.Path() + "/reg");
    ASSERT_TRUE(registry_.Open(place)) << utf::Encode(registry_.Warning());
    table_.SetRegistry(&registry_);
  }

  int Bit(const std::string& path) { return table_.DriveSlotOf(W(path).c_str()); }

  void NeedRoot() {
    if (!RunningAsRoot()) GTEST_SKIP() << "mounting test volumes needs root";
  }

  // Members are destroyed in reverse order: the table goes before the registry it points to, and
  // the directory holding the registry goes last.
  ScratchDir runtime_;
  InstanceRegistry registry_;
  DriveGroupTable table_;
};

// The missing path has three absent levels, so the lookup has to climb until it reaches the
// existing scratch directory. /proc is a mount of its own and must not fall into the root's slot.
TEST_F(DriveGroupDevices, PathsOfOneVolumeShareABitAndMissingPathsUseTheirAncestor) {
  const int root = Bit("/");
  ASSERT_GE(root, 26);
  EXPECT_EQ(Bit("/."), root);
  fs::create_directory(runtime_.Path() + "/sub");
  EXPECT_EQ(Bit(runtime_.Path() + "/sub"), Bit(runtime_.Path()));
  EXPECT_NE(Bit("/proc"), root);
  EXPECT_EQ(Bit(runtime_.Path() + "/not/yet/there"), Bit(runtime_.Path()));
  EXPECT_EQ(Bit(""), -1);
}

TEST_F(DriveGroupDevices, LoopImagesOnOneDiskAreOneDeviceAndTmpfsIsNot) {
  NeedRoot();
  ScratchDir scratch;  // on the disk that holds the temporary directory
  // Declared after scratch, so the mounts are destroyed before the directory that contains their
  // mount points.
  ScopedMount first, second, memory;
  if (!first.MountImage(scratch.Path() + "/a.img", 32, "ext4", scratch.Path() + "/a") ||
      !second.MountImage(scratch.Path() + "/b.img", 32, "ext4", scratch.Path() + "/b")) {
    GTEST_SKIP() << "loop devices or mkfs.ext4 unavailable";
  }
  ASSERT_TRUE(memory.MountTmpfs(scratch.Path() + "/m"));

  const int a = Bit(first.Dir()), b = Bit(second.Dir()), m = Bit(memory.Dir());
  const int holder = Bit(scratch.Path());
  ASSERT_GE(a, 0);
  EXPECT_TRUE(table_.SameDevice(a, b));
  // Equal slots say more than SameDevice: the image gets no slot of its own but shares the one of
  // the disk below it.
  EXPECT_EQ(a, holder) << "an image counts as the disk holding its file";
  EXPECT_FALSE(table_.SameDevice(a, m));
  EXPECT_TRUE(table_.Flags(m) & DF_NO_SEEK_PENALTY);

  // The identity of a loop volume is the holder's, whatever the holder is.
  plat::PhysicalDevice loopDev, holderDev;
  // The same question is put to the platform layer directly, without the table, so that a wrong
  // identity can be told from wrong grouping.
  ASSERT_TRUE(plat::IdentifyPhysicalDevice(W(first.Dir()), &loopDev));
  ASSERT_TRUE(plat::IdentifyPhysicalDevice(W(scratch.Path()), &holderDev));
  EXPECT_EQ(loopDev.id, holderDev.id);
  EXPECT_EQ(loopDev.noSeekPenalty, holderDev.noSeekPenalty);
  EXPECT_EQ(loopDev.virtualDisk, holderDev.virtualDisk);
}

// A disk on the virtio bus is a hypervisor's, whatever its rotational flag says.
TEST_F(DriveGroupDevices, AVirtioDiskIsKnownAsAVirtualMachinesDisk) {
  plat::PhysicalDevice dev;
  ASSERT_TRUE(plat::IdentifyPhysicalDevice(L"/", &dev));
  unsigned major = 0, minor = 0;
  // The id carries the device number as text: "blk:254:0" yields 254 and 0 and leads to
  // /sys/dev/block/254:0. Fewer than two numbers means there is no such sysfs entry to look up.
  if (dev.kind != plat::DeviceKind::kDisk ||
      std::sscanf(dev.id.c_str(), "blk:%u:%u", &major, &minor) != 2) {
    GTEST_SKIP() << "the root volume has no block device";
  }
  const std::string bus =
      "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/device/subsystem";
  std::error_code ec;
  // The link's last component names the bus. With the error_code overload a missing link gives an
  // empty path, which skips the test instead of throwing.
  if (fs::read_symlink(bus, ec).filename() != "virtio") {
    GTEST_SKIP() << "the root volume is not on a virtio disk";
  }
  EXPECT_TRUE(dev.virtualDisk);
  const int root = Bit("/");
  ASSERT_GE(root, 0);
  EXPECT_TRUE(table_.Flags(root) & DF_VIRTUAL_DISK);
}

TEST_F(DriveGroupDevices, ImageStoredOnTmpfsIsThatTmpfs) {
  NeedRoot();
  ScratchDir scratch;
  // The order matters: image is destroyed first, and its backing file lies on memory, which could
  // not be unmounted while the loop device still uses it.
  ScopedMount memory, image;
  ASSERT_TRUE(memory.MountTmpfs(scratch.Path() + "/m"));
  if (!image.MountImage(memory.Dir() + "/x.img", 12, "ext4", scratch.Path() + "/x")) {
    GTEST_SKIP() << "loop devices or mkfs.ext4 unavailable";
  }
  const int x = Bit(image.Dir()), m = Bit(memory.Dir());
  EXPECT_EQ(x, m);
  // The mount point lies in scratch, but the place where a volume is mounted has no say; only the
  // place of its data counts.
  EXPECT_NE(x, Bit(scratch.Path()));
  EXPECT_TRUE(table_.Flags(x) & DF_NO_SEEK_PENALTY);
}

// btrfs hands out anonymous device numbers: the mount source leads to the disk.
TEST_F(DriveGroupDevices, BtrfsVolumeIsTheDiskOfItsDevice) {
  NeedRoot();
  ScratchDir scratch;
  ScopedMount vol;
  if (!vol.MountImage(scratch.Path() + "/b.img", 128, "btrfs", scratch.Path() + "/b")) {
    GTEST_SKIP() << "btrfs unavailable";
  }
  plat::MountInfo mount;
  ASSERT_TRUE(plat::FindMount(W(vol.Dir()), &mount));
  EXPECT_EQ(mount.fsType, L"btrfs");
  // Major 0 confirms the premise: the device number cannot name a disk here, so the next check
  // passes only by way of the mount source.
  EXPECT_EQ(mount.major, 0u);
  EXPECT_EQ(Bit(vol.Dir()), Bit(scratch.Path()));
}

TEST_F(DriveGroupDevices, PartitionsOfOneDiskAreOneDevice) {
  NeedRoot();
  ScratchDir scratch;
  const std::string image = scratch.Path() + "/p.img";
  {
    // An MBR with two Linux partitions of 20 MiB each.
    std::vector<unsigned char> mbr(512, 0);
    // Partition entries start at byte 446 and take 16 bytes each, so slot 1 begins at 462. Within
    // an entry, byte 4 is the type, bytes 8 to 11 the first sector and bytes 12 to 15 the sector
    // count.
    auto entry = [&](int slot, uint32_t start, uint32_t count) {
      unsigned char* e = mbr.data() + 446 + 16 * slot;
      e[4] = 0x83;
      std::memcpy(e + 8, &start, 4);
      std::memcpy(e + 12, &count, 4);
    };
    // 40960 sectors of 512 bytes are 20 MiB. The second partition starts where the first ends,
    // 2048 + 40960 = 43008, and ends at sector 83968, or 41 MiB, within the 48 MiB image.
    entry(0, 2048, 40960);
    entry(1, 43008, 40960);
    // Without this signature in the last two bytes the sector is not taken as a partition table.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // The temporary stream closes at the end of this statement, so the sector is written before
    // the file is extended.
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<char*>(mbr.data()), 512);
    fs::resize_file(image, 48u << 20);
  }
  ScopedLoop loop;
  if (!loop.Attach(image, true)) GTEST_SKIP() << "loop devices unavailable";
  const std::string p1 = loop.Device() + "p1", p2 = loop.Device() + "p2";
  if (!fs::exists(p1) || !fs::exists(p2)) {
    GTEST_SKIP() << "the kernel made no partition devices for " << loop.Device();
  }
  ScopedMount m1, m2;
  ASSERT_EQ(RunTool({"mkfs.ext4", "-q", "-F", p1}), 0);
  ASSERT_EQ(RunTool({"mkfs.ext4", "-q", "-F", p2}), 0);
  ASSERT_TRUE(m1.MountDevice(p1, "ext4", scratch.Path() + "/1"));
  ASSERT_TRUE(m2.MountDevice(p2, "ext4", scratch.Path() + "/2"));
  EXPECT_EQ(Bit(m1.Dir()), Bit(m2.Dir()));
  // Two steps are followed here: from the partition to its whole loop device, then to the disk
  // holding the image.
  EXPECT_EQ(Bit(m1.Dir()), Bit(scratch.Path()));
}

TEST_F(DriveGroupDevices, DeviceMapperOverOneDeviceIsThatDevice) {
  NeedRoot();
  ScratchDir scratch;
  const std::string image = scratch.Path() + "/d.img";
  std::ofstream(image).flush();
  fs::resize_file(image, 32u << 20);
  ScopedLoop loop;
  if (!loop.Attach(image, false)) GTEST_SKIP() << "loop devices unavailable";
  // Device-mapper names are shared by the whole system, so the scratch directory's name is added
  // to keep runs apart.
  const std::string name = "twk-coord-" +
                           std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                           fs::path(scratch.Path()).filename().string();
  // The fields are start, length, target, device and offset. 65536 sectors of 512 bytes are 32
  // MiB, exactly the size of the image.
  const std::string table = "0 65536 linear " + loop.Device() + " 0";
  if (RunTool({"dmsetup", "create", name, "--table", table}) != 0) {
    GTEST_SKIP() << "device-mapper unavailable";
  }
  // Created only once the mapping exists, and placed between loop and m: on exit the volume is
  // unmounted, then the mapping removed, then the loop object destroyed. A mapping still mounted
  // could not be removed.
  struct Remove {
    std::string n;
    ~Remove() { RunTool({"dmsetup", "remove", n}); }
  } remove{name};
  const std::string dev = "/dev/mapper/" + name;
  ASSERT_EQ(RunTool({"mkfs.ext4", "-q", "-F", dev}), 0);
  ScopedMount m;
  ASSERT_TRUE(m.MountDevice(dev, "ext4", scratch.Path() + "/dm"));
  EXPECT_EQ(Bit(m.Dir()), Bit(scratch.Path()));
}

// Without the shared table the bits are this process's own, and still tell devices apart.
TEST(DriveGroupTableAlone, WithoutRegistryLocalBitsKeepTheSameDiskDecision) {
  InstanceRegistry closed;  // never opened
  DriveGroupTable t(&closed);
  ScratchDir scratch;
  fs::create_directory(scratch.Path() + "/sub");
  const int root = t.DriveSlotOf(L"/");
  ASSERT_GE(root, 0);
  // Slots handed out without the registry stay below kLocalBits.
  EXPECT_LT(root, DriveGroupTable::kLocalBits);
  EXPECT_EQ(t.DriveSlotOf(W(scratch.Path() + "/sub").c_str()),
            t.DriveSlotOf(W(scratch.Path()).c_str()));
  EXPECT_NE(t.DriveSlotOf(L"/proc"), root);
  plat::MountInfo m;
  // /dev/shm is not a tmpfs mount on every system, so this comparison runs only where it is one.
  if (plat::FindMount(L"/dev/shm", &m) && m.fsType == L"tmpfs") {
    const int shm = t.DriveSlotOf(L"/dev/shm");
    EXPECT_GE(shm, 0);
    EXPECT_FALSE(t.SameDevice(root, shm));
  }
}

}  // namespace
