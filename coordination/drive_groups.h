// Which paths lie on the same physical device: every path gets a drive bit (0-63) whose
// identity is the device behind it, and bits with equal identities form one group.
//
// A path's identity is its whole disk (partitions, loop devices, single-device device-mapper
// and md stacks resolved, see platform/block_device.h), its network server or share as
// netDrvMode says, or the device number of a volume without a block device. The identity is
// hashed to a key, and the key gets a slot of the shared instance table, so that every
// process numbers one device alike (bits 26-63). There are no drive letters: bits 0-25 serve
// only as process-local numbers while the instance table is unavailable, so the same-disk
// decision still works when coordination is off.
//
// The drive-map and RAID-map settings name drive letters, which do not exist here: they are
// kept as given and change nothing.
//
// One table per engine, reset for every job, used from the engine's control thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class InstanceRegistry;

// Entry flags.
enum DriveFlags : uint64_t {
  DF_NO_SEEK_PENALTY = 1,  // solid-state or memory-backed
  DF_WEBDAV = 2,           // a WebDAV share
  DF_VIRTUAL_DISK = 4,     // a hypervisor's disk: its seek penalty is unknown
};

// How network paths are grouped (settings key netdrv_mode).
enum NetDrvMode {
  NETDRV_SHARE = 0,   // same share, same device
  NETDRV_SERVER = 1,  // same server, same device
  NETDRV_COMMON = 2,  // all network paths are one device
};

// The upper-cased text that names a network mount for grouping: the server and share
// ("//SRV/SHARE", "SRV:/EXPORT/DIR"), the server alone ("SRV"), or "#COMMON#".
std::wstring NetworkIdentityText(const std::wstring& fsType, const std::wstring& source,
                                 int netDrvMode);

class DriveGroupTable {
 public:
  static constexpr int kBits = 64;
  static constexpr int kLocalBits = 26;  // bits below the shared slots

  explicit DriveGroupTable(InstanceRegistry* registry = nullptr) : registry_(registry) {
    Reset(NETDRV_SHARE);
  }

  void SetRegistry(InstanceRegistry* registry) { registry_ = registry; }

  // Forgets every identity and the drive map, and takes the network grouping for the job.
  void Reset(int netDrvMode);
  // Keeps the drive map (63 characters at most) and the RAID map (31, upper-cased).
  void ApplyMaps(const wchar_t* driveMap, const wchar_t* raidMap);

  // Gives bit the identity bytes[0..length) (1-8 bytes) and joins it with every bit of the
  // same identity. Setting the identity a bit already has changes nothing.
  void SetIdentity(int bit, const void* bytes, size_t length);

  // The drive bit of the device holding path (normally a volume root), or -1 when the path is
  // empty or no slot is free. A path that cannot be examined gets the identity shared by all
  // such paths.
  int DriveSlotOf(const wchar_t* path);

  // True for equal bits, or for two resolved bits of the same identity.
  bool SameDevice(int bitA, int bitB) const;

  uint64_t Flags(int bit) const;      // DF_* bits, 0 for bits not resolved
  uint64_t GroupMask(int bit) const;  // the bits of the same identity, 0 for bits not resolved
  int NetDrvModeInForce() const { return netDrvMode_; }
  const wchar_t* DriveMap() const { return driveMapCopy_; }
  const wchar_t* RaidMap() const { return raidMapCopy_; }

 private:
  struct Entry {
    uint8_t identity[8];
    uint32_t identityLen;  // 0 = not resolved
    uint64_t groupMask;
    uint64_t flags;
  };

  int LocalBit(uint64_t key) const;

  InstanceRegistry* registry_;
  int netDrvMode_ = NETDRV_SHARE;
  Entry entries_[kBits];
  wchar_t driveMapCopy_[64];
  wchar_t raidMapCopy_[32];
};
