// The system's table of mounts, and which mount holds a path.
//
// Mounts play the part of volumes: the "root" of a path is the mount point of the file system
// that holds it. The table is read from the process's own view of the mounts (so a chroot or
// mount namespace sees its own points), fresh on every call: mounts come and go while a
// program runs. Strings are the raw bytes the kernel reports, with its octal escapes (\040
// for a blank, \011, \012, \134) undone; callers decode them with utf::Decode.
//
// Safe from any thread; no state is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct MountEntry {
  uint64_t mountId = 0;  // the id that statx reports for files on this mount
  uint64_t parentId = 0;
  uint32_t major = 0;  // device numbers of the file system
  uint32_t minor = 0;
  std::string root;        // the directory of the file system that is mounted here
  std::string mountPoint;  // where it is mounted, absolute
  std::string options;     // per-mount options ("rw,nosuid,relatime")
  std::string fsType;      // "ext4", "tmpfs", "fuse.sshfs"
  std::string source;      // "/dev/sda1", "server:/export", "tmpfs"
  std::string superOptions;
};

// Parses one line of the mount table; false for a line that does not have its fields.
bool ParseMountLine(std::string_view line, MountEntry* entry);

// Undoes the kernel's octal escapes ("\040" and friends) in one field.
std::string UnescapeMountField(std::string_view field);

// Reads the whole table, in the kernel's order (a later mount over the same point hides an
// earlier one).
bool ReadMountTable(std::vector<MountEntry>* entries);

// The mount that holds the object at path (a final link is not followed: the link lives on
// the mount of its directory). path must exist; a missing path fails with
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND so that the caller can try its parent.
bool MountOfPath(const wchar_t* path, MountEntry* entry);

}  // namespace plat
