// FileStat: the record of one directory entry (source or destination). It is made from the
// directory listing, travels inside every request that concerns the entry, and is read by the
// write, delete and digest sides.
//
// The record is variable-sized: the fixed part, then the name (wide, terminated), then, for
// records that are hashed to find counterparts by name, the name again in its matching form
// (upper-cased unless names are case-sensitive). Requests carry only the first `minStatSize`
// bytes (the fixed part and the name).
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings/job_options.h"

// FileStat::flags bits.
enum : uint16_t {
  FS_MATCHED = 0x1,        // the entry has a counterpart on the other side
  FS_CASE_DIFFERS = 0x2,   // the counterpart's name differs in letter case only
  FS_OPENED_SHARED = 0x4,  // the source was opened while others may write it
  FS_DELETE_FIRST = 0x8,   // delete the destination entry before writing this one
  FS_TIMES_EQUAL = 0x10,   // directory time stamps are equal
  // The source file's allocated blocks cover less than its size: it has holes, and its copy
  // keeps them (all-zero aligned pieces are not written).
  FS_SPARSE = 0x20,
  // The destination ignores letter case and an earlier entry of this source directory has the
  // same name but for case: this one is not copied (it would overwrite that one).
  FS_CASE_COLLIDES = 0x40,
  // The source's second digest from the disk failed (reported and counted there): its copy
  // cannot be proven and must not stand.
  FS_SOURCE_UNPROVEN = 0x80,
  // The read side did not read the content: the write side copies it inside the kernel from
  // the open source in hFile, which is the write side's from then on (see
  // ReadSide::HandOverSource).
  FS_KERNEL_COPY = 0x100,
};

// Attribute bits (FileStat::attr), as the listing reports them.
enum : uint32_t {
  FA_READONLY = 0x1,  // the owner may not write
  FA_DIRECTORY = 0x10,
  FA_NORMAL = 0x80,
  FA_REPARSE_POINT = 0x400,  // a symbolic link
};

constexpr uint32_t kReparseTagSymlink = 0xA000000C;

struct FileStat {
  uint64_t fileId;     // per-job serial, 0 before the entry is processed
  int hFile;           // open descriptor, -1 when not open
  wchar_t* upperName;  // matching form of the name (null when not hashed)
  int64_t ctime;       // creation (birth) time, FILETIME; mtime when the volume has none
  int64_t atime;       // FILETIME
  int64_t mtime;       // FILETIME
  int64_t fileSize;
  uint32_t attr;
  uint32_t reparseTag;
  uint16_t flags;        // FS_* bits
  int32_t filterResult;  // FR_* of the filter check
  int32_t renameNum;     // number of a modified name, 0 = none
  int32_t statSize;      // bytes of the record with the matching name, multiple of 8
  int32_t minStatSize;   // bytes without the matching name, multiple of 8
  uint32_t nameHash;     // MakeHash32 of the matching name, terminator included
  int hOvl;              // second descriptor for direct reads, -1 when none
  FileStat* hashNext;    // next record in the same hash bucket
  uint8_t* acl;          // security data (owner, group, access lists)
  uint8_t* ead;          // extended attributes
  uint8_t* rep;          // link text of a symbolic link
  int32_t aclSize, eadSize, repSize;
  uint8_t digest[64];

  // What the POSIX listing adds.
  uint32_t mode;  // st_mode: type and permission bits
  uint32_t uid, gid;
  uint64_t dev, ino;  // identity, for hard links and the copy-onto-itself check
  uint64_t rdev;      // the device a character or block device node stands for
  uint32_t nlink;
  uint8_t ctimeNs, atimeNs, mtimeNs;  // nanoseconds below the 100-ns unit of the times
  uint8_t hasBtime;                   // ctime is a real birth time

  wchar_t cFileName[1];  // the name, terminated; the record is allocated larger
};

// Bytes of the record before the name.
constexpr size_t kStatFixedSize = offsetof(FileStat, cFileName);

// minStatSize of a record for a name of nameLen characters.
constexpr int32_t MinStatSizeFor(size_t nameLen) {
  return static_cast<int32_t>((kStatFixedSize + (nameLen + 1) * sizeof(wchar_t) + 7) / 8 * 8);
}

// statSize of a hashed record: the matching name starts at minStatSize.
constexpr int32_t HashedStatSizeFor(size_t nameLen) {
  return static_cast<int32_t>((MinStatSizeFor(nameLen) + (nameLen + 1) * sizeof(wchar_t) + 7) / 8 *
                              8);
}

// Whether an entry is copied as a symbolic link: always without following links, and also
// with it when the link leads nowhere (its record then keeps the link's own type). Both sides
// decide by this, so that what is read as a link's text is made a link again.
inline bool IsCopiedAsLink(const FileStat& st, uint64_t jobFlags) {
  return (st.attr & FA_REPARSE_POINT) &&
         (!(jobFlags & JF_FOLLOW_REPARSE) || (st.mode & 0170000) == 0120000);
}

// The permission bits a copy of the entry gets. Set-user and set-group bits only go with the
// owner and group they were meant for, and so do the group's and others' rights on a device
// node (a root copy of an untrusted image must not leave a disk that everybody may write). A
// record without POSIX bits gets them from its attributes.
inline uint32_t CopyMode(const FileStat& stat, bool ownerRestored) {
  const uint32_t type = stat.mode & 0170000;
  uint32_t mode = stat.mode & 07777;
  if (type == 0) {
    mode = (stat.attr & FA_DIRECTORY) ? 0755 : 0644;
    if (stat.attr & FA_READONLY) mode &= ~0222u;
  }
  if (!ownerRestored) mode &= ~06000u;
  if (!ownerRestored && (type == 0020000 || type == 0060000)) mode &= ~077u;
  return mode;
}
