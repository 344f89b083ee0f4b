// Which physical device holds a path: the mount table, the block-device tree and the
// file-system types that stand for network shares.
//
// A path's device is the whole disk behind its volume: a partition counts as its disk, a loop
// device as the device holding its backing file, a device-mapper or md device as its single
// underlying device (a device built from several is its own identity). A network file system
// is named by its mount source, left for the caller to shape. Volumes without a block device
// (tmpfs, overlay) are named by their device number; btrfs, whose volumes carry anonymous
// device numbers, is named through its mount source.
//
// Every call reads the mount table and sysfs afresh, so it sees mounts made since the last
// one. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// One line of the mount table.
struct MountInfo {
  uint32_t mountId = 0;
  uint32_t major = 0;  // st_dev of the mounted file system
  uint32_t minor = 0;
  std::wstring root;        // the directory of the file system mounted here
  std::wstring mountPoint;  // where it is mounted
  std::wstring fsType;      // "ext4", "fuse.sshfs"
  std::wstring source;      // "/dev/sda1", "server:/export", "//server/share"
};

// Parses the text of a mountinfo file: one entry per well-formed line, with the octal escapes
// of blanks, tabs, line ends and backslashes undone. Lines that do not parse are skipped.
std::vector<MountInfo> ParseMountInfo(const std::string& text);

// The mount holding an existing path: found by the mount id the kernel reports for the path,
// else by the longest mount point that is a whole-component prefix of its real path.
bool FindMount(const std::wstring& path, MountInfo* out);

// True for the file-system types of network shares.
bool IsNetworkFsType(const std::wstring& fsType);

enum class DeviceKind {
  kDisk,    // a block device: id "blk:<major>:<minor>" of the whole disk
  kRemote,  // a network file system: fsType and source tell which share
  kOther,   // no block device found: id "dev:<st_dev>", "btrfs:<fsid>" or "zfs:<pool>"
};

struct PhysicalDevice {
  DeviceKind kind = DeviceKind::kOther;
  std::string id;              // for kDisk and kOther
  std::wstring fsType;         // the type of the mount that decided the identity
  std::wstring source;         // its mount source
  bool noSeekPenalty = false;  // solid-state, memory-backed or otherwise free of seeks
  // Served by a hypervisor (a virtio or Xen disk, or a disk an emulator presents): whatever its
  // rotational flag says, the medium beneath is unknown.
  bool virtualDisk = false;
  bool webdav = false;         // a WebDAV share
};

// Identifies the device of path. A path that does not exist (yet) is looked up through its
// nearest existing ancestor. false + last error only when not even that can be examined.
bool IdentifyPhysicalDevice(const std::wstring& path, PhysicalDevice* out);

}  // namespace plat
