/*
 * Finds which physical device holds a path, so that paths on one disk get the same id.
 * IdentifyPhysicalDevice climbs to an existing ancestor, and IdentifyFile looks up its mount and
 * settles network file systems first. Local ones go to ResolveBlock, which follows partitions,
 * loop devices and single-device layers down through sysfs, calling IdentifyFile again for a loop
 * device's backing file. What has no block device of its own gets an id from its file system, its
 * mount source or its device number. The depth argument passed along this recursion bounds it.
 */
#include "platform/block_device.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/utf.h"
#include "platform/error.h"

namespace plat {

namespace {

// Loop devices backed by files on loop devices, dm over md over loop: deeper chains are
// certainly a cycle or a mistake, and the device found so far stands.
constexpr int kMaxDepth = 8;

// Reads to the end of the file without asking for its size, which proc and sysfs files do not
// report usefully. On a read error the result is false and out may hold the part read so far.
bool ReadSmallFile(const std::string& path, std::string* out) {
  out->clear();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// lstat, so a link counts as present even when its target is missing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Text after the second number is ignored, so the newline that ends a sysfs dev file does no harm.
bool ParseDevNumbers(const std::string& text, unsigned* major, unsigned* minor) {
  return std::sscanf(text.c_str(), "%u:%u", major, minor) == 2;
}

// Serves both for sysfs paths and for device ids: 8 and 1 give "/sys/dev/block/8:1" or "blk:8:1",
// depending on the prefix.
std::string DevKey(const char* prefix, unsigned major, unsigned minor) {
  return std::string(prefix) + std::to_string(major) + ":" + std::to_string(minor);
}

// Undoes the octal escapes (\040 \011 \012 \134) of a mountinfo field.
std::string Unescape(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      // The first digit stops at 3 because the value must fit a byte. \040 gives 0*64 + 4*8 + 0 =
      // 32, a space; a backslash without three such digits is copied as it stands.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  return fields;
}

// Returns false when the headers or the running kernel do not offer mount ids; FindMountBytes then
// compares paths instead.
bool MountIdOf(const std::string& path, uint32_t* id) {
#ifdef STATX_MNT_ID
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID)) {
    *id = static_cast<uint32_t>(sx.stx_mnt_id);
    return true;
  }
#endif
  return false;
}

// The match must end at a component boundary: "/mnt" holds "/mnt/a" but not "/mntx".
bool IsComponentPrefix(const std::string& prefix, const std::string& path) {
  if (prefix == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool FindMountBytes(const std::string& path, MountInfo* out) {
  std::string text;
  if (!ReadSmallFile("/proc/self/mountinfo", &text)) return FailWithErrno();
  const std::vector<MountInfo> mounts = ParseMountInfo(text);
  uint32_t id;
  // The mount id names the mount exactly, even where several are stacked on one point, so it is
  // tried before the text comparison.
  if (MountIdOf(path, &id)) {
    for (const MountInfo& m : mounts) {
      if (m.mountId == id) {
        *out = m;
        return true;
      }
    }
  }
  // Links must be resolved before the comparison, since a link can lead to a different mount than
  // its own path suggests.
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return FailWithErrno();
  const std::string resolved = real;
  free(real);
  const MountInfo* best = nullptr;
  size_t bestLen = 0;
  for (const MountInfo& m : mounts) {
    const std::string mp = utf::Encode(m.mountPoint);
    // ">=": of mounts stacked on one point the later line is the visible one.
    if (IsComponentPrefix(mp, resolved) && (!best || mp.size() >= bestLen)) {
      best = &m;
      bestLen = mp.size();
    }
  }
  if (!best) {
    SetLastError(ENOENT);
    return false;
  }
  *out = *best;
  return true;
}

bool IsWebDav(const std::wstring& fsType, const std::wstring& source) {
  return fsType == L"davfs" || fsType == L"fuse.davfs" || fsType == L"fuse.davfs2" ||
         source.rfind(L"http://", 0) == 0 || source.rfind(L"https://", 0) == 0;
}

bool IdentifyFile(const std::string& path, int depth, PhysicalDevice* out);

// Follows a block device to the disk that stands for it. false when sysfs does not know it.
// The bus a whole disk hangs on, or for a SCSI disk its vendor, tells a hypervisor's disk.
bool IsVirtualDisk(const std::string& diskDir) {
  if (char* bus = realpath((diskDir + "/device/subsystem").c_str(), nullptr)) {
    // The subsystem link resolves to the bus directory, whose last component is the bus name.
    const std::string name = std::strrchr(bus, '/') + 1;
    free(bus);
    if (name == "virtio" || name == "xen") return true;
  }
  std::string vendor;
  if (!ReadSmallFile(diskDir + "/device/vendor", &vendor)) return false;
  vendor = Chomp(vendor);
  for (const char* known : {"QEMU", "VMware", "Msft", "VBOX", "Google"}) {
    // Compared as a prefix, because the vendor field may be padded with spaces after the name.
    if (vendor.rfind(known, 0) == 0) return true;
  }
  return false;
}

// Follows a device number to the underlying disk and fills in kind, id and the disk's properties.
// A layer that cannot be followed is not a failure: the device reached so far is reported. False
// means that sysfs has no entry for the number or that the disk above a partition could not be
// read.
bool ResolveBlock(unsigned major, unsigned minor, int depth, PhysicalDevice* out) {
  char* real = realpath(DevKey("/sys/dev/block/", major, minor).c_str(), nullptr);
  if (!real) return false;
  std::string dir = real;
  free(real);

  if (Exists(dir + "/partition")) {
    // A partition's directory lies inside that of its disk, so dropping the last component gives
    // the disk. Its numbers replace the partition's, and two partitions of one disk end up with
    // the same id.
    dir.resize(dir.rfind('/'));
    std::string dev;
    if (!ReadSmallFile(dir + "/dev", &dev) || !ParseDevNumbers(dev, &major, &minor)) return false;
  }

  if (depth < kMaxDepth) {
    std::string backing;
    if (ReadSmallFile(dir + "/loop/backing_file", &backing)) {
      backing = Chomp(backing);
      struct stat st;
      // A backing file that was deleted or lies outside our view leaves the loop device itself.
      if (!backing.empty() && stat(backing.c_str(), &st) == 0 &&
          IdentifyFile(backing, depth + 1, out)) {
        return true;
      }
    }

    std::vector<std::string> slaves;
    if (DIR* d = opendir((dir + "/slaves").c_str())) {
      while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          slaves.push_back(e->d_name);
        }
      }
      closedir(d);
    }
    // A mapping over one device stands for that device. With several below it no single disk can
    // be named, so the layered device keeps its own id.
    if (slaves.size() == 1) {
      std::string dev;
      unsigned smaj, smin;
      if (ReadSmallFile("/sys/class/block/" + slaves[0] + "/dev", &dev) &&
          ParseDevNumbers(dev, &smaj, &smin) && ResolveBlock(smaj, smin, depth + 1, out)) {
        return true;
      }
    }
  }

  out->kind = DeviceKind::kDisk;
  out->id = DevKey("blk:", major, minor);
  std::string rotational;
  // An unreadable rotational file counts as a seek penalty.
  out->noSeekPenalty =
      ReadSmallFile(dir + "/queue/rotational", &rotational) && Chomp(rotational) == "0";
  out->virtualDisk = IsVirtualDisk(dir);
  return true;
}

// A multi-device btrfs is spread over several disks: its identity is the file system.
bool BtrfsMultiDevice(const std::string& path, std::string* id) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging when path is a FIFO without a writer.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct btrfs_ioctl_fs_info_args info;
  std::memset(&info, 0, sizeof info);
  const bool ok = ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0;
  close(fd);
  if (!ok || info.num_devices <= 1) return false;
  char hex[2 * BTRFS_FSID_SIZE + 1];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator;
  // the buffer has one extra unit for the last.
  for (int i = 0; i < BTRFS_FSID_SIZE; ++i) std::snprintf(hex + 2 * i, 3, "%02x", info.fsid[i]);
  *id = std::string("btrfs:") + hex;
  return true;
}

// Tries the most specific identity first and falls back to the device number, so once stat has
// succeeded the result is true. A mount that cannot be found merely skips the steps that need it.
bool IdentifyFile(const std::string& path, int depth, PhysicalDevice* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FailWithErrno();
  MountInfo mount;
  const bool haveMount = FindMountBytes(path, &mount);
  if (haveMount) {
    out->fsType = mount.fsType;
    out->source = mount.source;
    if (IsNetworkFsType(mount.fsType) || IsWebDav(mount.fsType, mount.source)) {
      out->kind = DeviceKind::kRemote;
      out->webdav = IsWebDav(mount.fsType, mount.source);
      // A remote file system has no local disk to name, so the id stays empty and kind tells the
      // caller why.
      out->id.clear();
      return true;
    }
  }

  const unsigned major = ::major(st.st_dev), minor = ::minor(st.st_dev);
  // Major number 0 marks an anonymous device, which has no block device entry to follow.
  if (major != 0 && ResolveBlock(major, minor, depth, out)) return true;

  if (haveMount) {
    const std::string source = utf::Encode(mount.source);
    if (mount.fsType == L"btrfs" && BtrfsMultiDevice(path, &out->id)) {
      out->kind = DeviceKind::kOther;
      return true;
    }
    if (mount.fsType == L"zfs") {
      out->kind = DeviceKind::kOther;
      // The pool is the part before the first slash: "tank/home" and "tank" both give "zfs:tank",
      // so datasets of one pool share an id.
      out->id = "zfs:" + source.substr(0, source.find('/'));
      return true;
    }
    // btrfs and others with anonymous device numbers: the device named as mount source.
    struct stat src;
    if (!source.empty() && source[0] == '/' && stat(source.c_str(), &src) == 0 &&
        S_ISBLK(src.st_mode) &&
        ResolveBlock(::major(src.st_rdev), ::minor(src.st_rdev), depth, out)) {
      return true;
    }
  }

  out->kind = DeviceKind::kOther;
  out->id = "dev:" + std::to_string(static_cast<unsigned long long>(st.st_dev));
  out->noSeekPenalty = haveMount && (mount.fsType == L"tmpfs" || mount.fsType == L"ramfs");
  return true;
}

}  // namespace

// Lines that do not parse are skipped, and the order of the rest is kept because FindMountBytes
// relies on it for stacked mounts.
std::vector<MountInfo> ParseMountInfo(const std::string& text) {
  std::vector<MountInfo> mounts;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::vector<std::string> f = SplitFields(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The number of optional fields varies, so type and source are found from the dash. In "36 35
    // 98:0 / /mnt rw - ext4 /dev/sda1 rw" the dash is field 6, the type field 7 and the source
    // field 8.
    if (f.size() < 6 || dash + 2 >= f.size()) continue;
    MountInfo m;
    unsigned major, minor;
    char* endp;
    const unsigned long id = std::strtoul(f[0].c_str(), &endp, 10);
    if (*endp != '\0' || !ParseDevNumbers(f[2], &major, &minor)) continue;
    m.mountId = static_cast<uint32_t>(id);
    m.major = major;
    m.minor = minor;
    // Unescaping comes after the split; done earlier, an escaped space would break one field into
    // two.
    m.root = utf::Decode(Unescape(f[3]));
    m.mountPoint = utf::Decode(Unescape(f[4]));
    m.fsType = utf::Decode(Unescape(f[dash + 1]));
    m.source = utf::Decode(Unescape(f[dash + 2]));
    mounts.push_back(std::move(m));
  }
  return mounts;
}

bool FindMount(const std::wstring& path, MountInfo* out) {
  return FindMountBytes(utf::Encode(path), out);
}

bool IsNetworkFsType(const std::wstring& t) {
  static const wchar_t* const kTypes[] = {L"nfs",   L"nfs4", L"cifs",       L"smb3",
                                          L"smbfs", L"9p",   L"fuse.sshfs", L"ceph"};
  for (const wchar_t* k : kTypes) {
    if (t == k) return true;
  }
  return false;
}

// Climbs until stat succeeds: a missing "/mnt/new/a" tries "/mnt/new", then "/mnt". A relative
// name without a slash ends at ".", and a failure at "." or "/" is final, so the loop ends.
bool IdentifyPhysicalDevice(const std::wstring& path, PhysicalDevice* out) {
  *out = PhysicalDevice();
  std::string p = utf::Encode(path);
  // A destination may not exist yet: its nearest existing ancestor lies on the same volume.
  for (;;) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) break;
    // A missing part or a file used as a directory is worth climbing from; other errors, such as a
    // denied search, are reported.
    if (errno != ENOENT && errno != ENOTDIR) return FailWithErrno();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      if (p == ".") return FailWithErrno();
      p = ".";
    } else if (slash == 0) {
      if (p == "/") return FailWithErrno();
      p = "/";
    } else {
      p.resize(slash);
    }
  }
  return IdentifyFile(p, 0, out);
}

}  // namespace plat
