// What the engine learns about a volume before a job, and the identity of paths.
//
// A volume is a mounted file system; its root is the mount point with a trailing '/' (see
// PathRoot in platform/paths.h). For each root the engine asks for the file-system type and
// what the file system keeps (access lists, user extended attributes, fine-grained times),
// and for the alignment that unbuffered I/O needs and the allocation unit.
//
// Probes that need a file create an unnamed temporary file in the root (it never appears in
// the directory and vanishes when closed); where that is refused (a read-only volume, no write
// permission, a file system without unnamed files) the answer comes from the kernel's
// description of the block device or from the file-system type instead.
//
// Path identity: two texts may name one object through symbolic links, bind mounts or hard
// links. GetFileIdentity and GetRealPath let callers compare objects rather than texts.
//
// Every call reads the system afresh and is safe from any thread. A call returns a success flag
// and leaves plat::LastError() on failure.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct VolumeInfo {
  std::wstring fsType;      // the mount table's type: "ext4", "vfat", "nfs4", "fuse.sshfs"
  std::wstring mountPoint;  // where the file system is mounted, without a trailing '/'
  bool remote = false;      // a network file system (or a WebDAV share)
  bool posixAcl = false;    // keeps POSIX access lists
  bool userXattr = false;   // keeps user.* extended attributes
};

// The type and capabilities of the file system holding root. remote is filled in as soon as
// the mount is known, so it is valid even when a later step fails; false when the root cannot
// be examined at all.
bool GetVolumeInformation(const wchar_t* root, VolumeInfo* info);

// Whether the file system holding root stores modification times in whole seconds only (ext2,
// ext3, ext4 with 128-byte inodes). Found by setting a time with a fraction on an unnamed
// temporary file; where none can be made, the ext family is judged by whether the root
// reports a birth time (only large inodes have room for both it and fractions). false when
// the root cannot be examined or the file system keeps fractions.
bool KeepsWholeSecondTimes(const wchar_t* root);

// The O_DIRECT alignment (offsets and lengths) and the allocation unit of the file system
// holding root. *sectorSize is 0 when no alignment could be learnt (for example tmpfs, which
// has no block device and may refuse unbuffered I/O altogether). false when the file system
// cannot be asked at all.
bool GetVolumeGeometry(const wchar_t* root, uint32_t* sectorSize, uint32_t* allocUnit);

// Whether names in the directory dir are looked up without regard to letter case (FAT and
// exFAT volumes, also through FUSE; directories with the casefold flag; shares that fold
// case). Told by the casefold flag and the file-system type; where the type does not tell
// (FUSE, shares), by making a file of a unique lower-case name in dir, looking for its
// upper-case form and removing it again (the directory's times are put back). false when
// nothing says so (also when dir cannot be opened).
bool IgnoresNameCase(const wchar_t* dir);

// Whether files in the directory dir can have a second name (a hard link). FAT and exFAT
// cannot; behind FUSE a probe file is linked and both names removed again (the directory's
// times are put back). true when nothing says otherwise (also when dir cannot be opened).
bool KeepsHardLinks(const wchar_t* dir);

// The device and inode of the object at path; followLink decides whether a final symbolic link
// is followed or examined itself. Any path length.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};
bool GetFileIdentity(const wchar_t* path, bool followLink, FileIdentity* id);

// The absolute path with every symbolic link, "." and ".." resolved, as far as the path
// exists: the longest existing prefix is resolved by the kernel and the missing rest is
// appended as written. false when not even "/" can be examined on the way, or when the
// resolved text cannot be had.
bool GetRealPath(const wchar_t* path, std::wstring* real);

}  // namespace plat
