// The kind, capabilities, alignment and allocation unit of a volume, as the engine's choices
// need them: unbuffered I/O and its alignment, the time allowance, whether access lists and
// extended attributes are copied, and how hard the throttle leans on a disk.
//
// Kinds by file-system type:
//   VT_POSIX  local file systems with UTC times in fractions of a second (ext2/3/4, xfs, btrfs,
//             tmpfs, f2fs, zfs, ...); the engine treats them as it treats NTFS and ReFS
//   VT_NTFS   the NTFS drivers (ntfs3, ntfs-3g)
//   VT_FAT    vfat, msdos, exfat
//   VT_LTFS   tape file systems
//   VT_OTHER  everything else, network file systems included (they add VT_REMOTE)
#include <algorithm>
#include <cwctype>
#include <initializer_list>
#include <string>

#include "engine/tarnwick.h"
#include "platform/volume_info.h"

namespace {

bool IsOneOf(const std::wstring& name, std::initializer_list<const wchar_t*> list) {
  for (const wchar_t* item : list) {
    if (name == item) return true;
  }
  return false;
}

std::wstring LowerCase(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// Exactly one name bit for a file-system type (lower case).
uint32_t KindBit(const std::wstring& type) {
  if (IsOneOf(type, {L"ext2", L"ext3", L"ext4", L"xfs", L"btrfs", L"tmpfs", L"ramfs", L"f2fs",
                     L"zfs", L"bcachefs", L"jfs", L"nilfs2", L"overlay"})) {
    return VT_POSIX;
  }
  if (IsOneOf(type, {L"ntfs", L"ntfs3", L"fuse.ntfs-3g", L"ntfs-3g"})) return VT_NTFS;
  if (type.rfind(L"fat", 0) == 0 ||
      IsOneOf(type, {L"vfat", L"msdos", L"umsdos", L"exfat", L"fuse.exfat"})) {
    return VT_FAT;
  }
  if (type == L"refs") return VT_REFS;
  if (IsOneOf(type, {L"ltfs", L"fuse.ltfs"})) return VT_LTFS;
  return VT_OTHER;
}

// File systems that never overwrite a block in place (copy-on-write and log-structured ones).
bool WritesOutOfPlace(const std::wstring& type) {
  return IsOneOf(type, {L"btrfs", L"zfs", L"bcachefs", L"f2fs", L"nilfs2"});
}

// File systems where a copy inside the kernel moves no bytes through new page-cache pages: it
// shares the source's blocks, or the file system lives in the page cache.
bool CopiesInKernelCheaply(const std::wstring& type) {
  return IsOneOf(type, {L"btrfs", L"xfs", L"zfs", L"bcachefs", L"ocfs2", L"tmpfs", L"ramfs"});
}

}  // namespace

uint32_t Tarnwick::GetVolumeTraits(const std::wstring& root) {
  uint32_t traits = 0;
  const int slot = drives.DriveSlotOf(root.c_str());
  if (slot >= 0) {
    const uint64_t flags = drives.Flags(slot);
    if (flags & DF_NO_SEEK_PENALTY) traits |= VT_SSD;
    if (flags & DF_WEBDAV) traits |= VT_WEBDAV;
  }

  plat::VolumeInfo info;
  const bool known = plat::GetVolumeInformation(root.c_str(), &info);
  // A network file system copies inside the kernel by asking the server to.
  if (info.remote) traits |= VT_REMOTE | VT_CHEAP_KERNEL_COPY;
  if (!known) {
    // A share that cannot be asked keeps its drive bits silently.
    if (!info.remote) {
      ConfirmErr(L"GetVolumeInformation", root.c_str(), mainThread.Exists() ? 0 : CEF_STOP);
    }
    return traits;
  }

  const std::wstring type = LowerCase(info.fsType);
  const uint32_t kind = KindBit(type);
  traits |= kind;
  if (WritesOutOfPlace(type)) traits |= VT_COPY_ON_WRITE;
  if (CopiesInKernelCheaply(type)) traits |= VT_CHEAP_KERNEL_COPY;
  if (info.posixAcl) traits |= VT_ACL;
  if (info.userXattr) traits |= VT_STREAMS;
  if (kind != VT_FAT) traits |= VT_REPARSE | VT_HARDLINK;
  return traits;
}

uint32_t Tarnwick::GetAllocUnit(const std::wstring& root, uint32_t* sectorSize) {
  uint32_t sector = 0, unit = 0;
  if (!plat::GetVolumeGeometry(root.c_str(), &sector, &unit)) {
    *sectorSize = 4096;
    return 4096;
  }
  sector = sector == 0 ? 4096 : std::max<uint32_t>(sector, 512);
  if (unit == 0) unit = sector;
  const JobSpec& job = state.job;
  if (job.maxClusterSize > 0) unit = std::min(unit, static_cast<uint32_t>(job.maxClusterSize));
  if (job.minClusterSize > 0) unit = std::max(unit, static_cast<uint32_t>(job.minClusterSize));
  *sectorSize = sector;
  return unit;
}
