// What the write side does to destination objects besides writing their bytes: creating a
// destination file safely, sizing it, its times, permission bits and owner, hard and symbolic
// links, special files, renames that never replace, durable data, and removing a tree.
//
// Paths are wide text as in platform/file_ops.h (encoded with utf::Encode, any length). Nothing
// here follows a final symbolic link unless it says so: a destination name that is a link is
// changed or removed as a link, never through it. Every call is safe from any thread, returns a
// success flag and leaves plat::LastError() on failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_ops.h"

namespace plat {

// ---- Creating a destination file.

// Result of CreateDestFile.
struct DestFile {
  FileHandle handle = INVALID_HANDLE_VALUE;
  bool direct = false;  // the handle bypasses the page cache (it was asked for and granted)
};

// Opens path for writing as a new, empty regular file with the permission bits 0600 (the
// final ones are set when the file is finished). An existing file is emptied in place; a
// symbolic link, FIFO, socket or device at path is removed first and a new file made, so
// nothing is ever written through it. `notDev`/`notIno` name the object being copied: when
// path turns out to be that very object (a hard link, a bind mount), it is left untouched and
// the call fails with ERROR_ACCESS_DENIED. With `direct`, the page cache is bypassed where the
// file system allows it. A directory at path fails with ERROR_ACCESS_DENIED.
//
// `likelyNew` is a hint from a caller that expects the name to be free (it made the directory
// itself): the file is then first created exclusively, which makes a new regular file at once
// and spares the checks above; anything found at the name makes the call go the way above, so
// the result is the same either way.
bool CreateDestFile(const wchar_t* path, bool direct, uint64_t notDev, uint64_t notIno,
                    DestFile* out, bool likelyNew = false);

// A second, page-cached handle for writing to the same open file (the unaligned end of a file
// written with a direct handle).
FileHandle ReopenBuffered(FileHandle handle);

// Opens a directory itself (never through a link) for changing its metadata.
FileHandle OpenDirForMeta(const wchar_t* path);

// ---- Size and data.

// Gives the file its final size before it is written. With `allocate`, blocks are reserved
// as well (a full volume shows here, ERROR_DISK_FULL); file systems that cannot reserve get
// the size alone. Without it, only the size is set and unwritten ranges stay holes.
bool ExtendFile(FileHandle handle, int64_t size, bool allocate);
bool SetFileSize(FileHandle handle, int64_t size);
// Writes length bytes at offset completely (short writes are continued).
bool WriteAt(FileHandle handle, const uint8_t* data, size_t length, int64_t offset);
// Flushes the file's data (and the metadata needed to read it) to the device.
bool SyncFileData(FileHandle handle);

// ---- Times, mode, owner.

// A point in time in seconds and nanoseconds since 1970-01-01 UTC; `omit` leaves it as it is.
struct TimeSpec {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool omit = false;
};
bool SetHandleTimes(FileHandle handle, const TimeSpec& atime, const TimeSpec& mtime);
// The object at path itself: a link's own times.
bool SetPathTimes(const wchar_t* path, const TimeSpec& atime, const TimeSpec& mtime);

bool SetHandleMode(FileHandle handle, uint32_t mode);
bool SetHandleOwner(FileHandle handle, uint32_t uid, uint32_t gid);
// The object at path itself (a link's own owner).
bool SetPathOwner(const wchar_t* path, uint32_t uid, uint32_t gid);

// What fstat tells about an open object.
struct HandleInfo {
  uint32_t mode = 0;
  uint32_t uid = 0, gid = 0;
  int64_t size = 0;
  uint64_t dev = 0, ino = 0;
};
bool GetHandleInfo(FileHandle handle, HandleInfo* info);

// ---- Links, special files, renames.

// A new name `path` for the file at `existing` (neither is followed if it is a link).
bool CreateHardLink(const wchar_t* path, const wchar_t* existing);
// A symbolic link at path with the target's exact bytes. An object already at path fails with
// ERROR_ALREADY_EXISTS.
bool CreateSymlink(const wchar_t* path, std::string_view target);
// The target bytes of the link at path.
bool ReadSymlink(const wchar_t* path, std::string* target);
// A FIFO, socket or device node with the type and permission bits of `mode` (permission bits
// are limited to 0600 until the final mode is set) and, for devices, the device number.
// Devices need the privilege to make them.
bool CreateSpecialFile(const wchar_t* path, uint32_t mode, uint64_t rdev);

// Renames from -> to, failing with ERROR_ALREADY_EXISTS when `to` exists, so that nothing is
// replaced by accident. Where the file system cannot rename that way, a file is linked under
// the new name and the old name removed; where it has no links either (FAT, exFAT), or for a
// directory, the new name is checked to be free just before a plain rename.
bool RenameNoReplace(const wchar_t* from, const wchar_t* to);

// What RemoveTree removed.
struct RemovedCounts {
  int64_t files = 0;  // files, links and special files
  int64_t dirs = 0;
  int64_t bytes = 0;  // sizes of the removed files
};
// Removes the object at path: a directory with everything in it (links inside are removed as
// links, never entered), anything else as a name. Stops at the first failure and leaves the
// last error; *counts tells what was removed so far. `failedPath` (optional) receives the
// entry that could not be removed.
bool RemoveTree(const wchar_t* path, RemovedCounts* counts, std::wstring* failedPath = nullptr);

}  // namespace plat
