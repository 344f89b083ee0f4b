// What the write side does to destination objects besides writing their bytes: opening the
// directories it works in, creating a destination file out of sight and putting it in place
// when it is finished, sizing it, its times, permission bits and owner, hard and symbolic
// links, special files, renames that never replace, and removing a tree.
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

// ---- Directories the write side works in.

// Opens the directory at path for working relative to it. Links on the way, the last one
// included, are followed: the path is the place the user named.
FileHandle OpenDirectory(const wchar_t* path);

// Opens the directory `name` of dir itself, never through a link: a link at name fails with
// ERROR_CANT_RESOLVE_FILENAME, anything else that is no directory with ERROR_PATH_NOT_FOUND.
FileHandle OpenDirAt(FileHandle dir, const wchar_t* name);

// Opens the directory `relative` below dir (names separated by '/', of any length), reaching
// each name from the one before it without following a link at any of them: a link there,
// like anything else that is no directory, fails with ERROR_PATH_NOT_FOUND, and a name "." or
// ".." is refused (ERROR_INVALID_NAME). So a directory
// swapped for a link after it was listed is never entered through the link. An empty
// `relative` opens dir itself again.
FileHandle OpenDirBelow(FileHandle dir, const wchar_t* relative);

// ---- Creating a destination file.

// A destination file being written. Its bytes never go to the name it will have: the file has
// no name at all (an unnamed file of the directory) or, where the file system has no unnamed
// files, a temporary name that a later run recognises as a leftover (IsDestLeftover).
struct DestFile {
  FileHandle handle = INVALID_HANDLE_VALUE;
  bool direct = false;   // the handle bypasses the page cache (it was asked for and granted)
  std::string tempName;  // the file's temporary name in its directory; empty while unnamed
};

// Opens a new, empty regular file with the permission bits 0600 (the final ones are set when
// the file is finished) in the directory `dir`, without touching any entry a user sees. `name`
// is the name it will take (CommitDestFile); until then the file is known by it only to the
// fault rules of tests (platform/fault_seam.h). With `direct`, the page cache is bypassed
// where the file system allows it.
bool CreateDestFile(FileHandle dir, const wchar_t* name, bool direct, DestFile* file);

// Gives the finished file the name `name` in dir, replacing what holds the name in one step
// (a file, a symbolic link or a special file is replaced as a name, never written through or
// opened). Refused, with the entry left as it is: a directory (ERROR_ACCESS_DENIED) and
// the object being copied, named by notDev/notIno (a hard link of it or the source itself
// through a bind mount; ERROR_ACCESS_DENIED). The handle stays open; on failure the file
// still has to be discarded.
bool CommitDestFile(FileHandle dir, const wchar_t* name, uint64_t notDev, uint64_t notIno,
                    DestFile* file);

// Closes the file and removes its temporary name: a file that was not committed leaves
// nothing behind.
void DiscardDestFile(FileHandle dir, DestFile* file);

// Whether name has the form of the temporary names CreateDestFile gives (a user's file may
// have it too: IsDestLeftover tells).
bool IsDestTempName(const wchar_t* name);

// Whether the entry `name` of dir is a temporary file CreateDestFile made: a regular file
// whose name has the form of those names and the digits this program gives that very file
// (they come from its device and inode number). A user's file of the same form, or a copy of
// a temporary file, is not one.
bool IsDestLeftover(FileHandle dir, const wchar_t* name);

// The temporary name a file of that device and inode number is given (for tests that make
// leftovers of their own).
std::wstring DestTempNameOf(uint64_t dev, uint64_t ino);

// Removes the temporary files that interrupted runs left in dir (IsDestLeftover). A temporary
// file that a live process is still writing is held under a lock and stays. *removed counts
// the removed files.
bool RemoveDestLeftovers(FileHandle dir, int64_t* removed);

// A second, page-cached handle for writing to the same open file (the unaligned end of a file
// written with a direct handle).
FileHandle ReopenBuffered(FileHandle handle);

// ---- Size and data.

// Gives the file its final size before it is written. With `allocate`, blocks are reserved
// as well (a full volume shows here, ERROR_DISK_FULL); file systems that cannot reserve get
// the size alone. Without it, only the size is set and unwritten ranges stay holes.
bool ExtendFile(FileHandle handle, int64_t size, bool allocate);
bool SetFileSize(FileHandle handle, int64_t size);
// Writes length bytes at offset completely (short writes are continued).
bool WriteAt(FileHandle handle, const uint8_t* data, size_t length, int64_t offset);
// The first range [*start, *end) at or after offset, and before size, of the open file that
// holds data: holes (never written, they read as zeros and take no space) are passed over.
// Where the file system cannot tell holes from data, all from offset to size is data. No
// data left: *start == *end == size.
bool NextDataRange(FileHandle handle, int64_t offset, int64_t size, int64_t* start, int64_t* end);

// Copies up to length bytes at offset of the open file `from` to the same offset of `to`
// inside the kernel, so the bytes never pass through this process (a file system that can
// shares the blocks instead). Where the kernel cannot copy between the two (other file systems,
// or a file system without the call) the bytes go through a buffer of this process instead.
// *copied is the count moved; fewer than length only when `from` ends early. On failure
// *sourceFailed says whether reading `from` failed rather than writing `to` (a failure inside
// the kernel's own copy counts as the write's).
bool CopyFileData(FileHandle from, FileHandle to, int64_t offset, int64_t length, int64_t* copied,
                  bool* sourceFailed);
// Whether contents may be copied with CopyFileData: not while the test build's fault rules
// are installed, since they act on the reads and writes this process makes itself.
bool KernelCopyAvailable();

// ---- Times, mode, owner.

// A point in time in seconds and nanoseconds since 1970-01-01 UTC; `omit` leaves it as it is.
struct TimeSpec {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool omit = false;
};
bool SetHandleTimes(FileHandle handle, const TimeSpec& atime, const TimeSpec& mtime);

// Permission bits (07777); where the file system refuses the set-user, set-group and sticky
// bits (exFAT through FUSE), the others alone.
bool SetHandleMode(FileHandle handle, uint32_t mode);
bool SetHandleOwner(FileHandle handle, uint32_t uid, uint32_t gid);

// What fstat tells about an open object.
struct HandleInfo {
  uint32_t mode = 0;
  uint32_t uid = 0, gid = 0;
  int64_t size = 0;
  uint64_t dev = 0, ino = 0;
  uint64_t nlink = 0;
  TimeSpec mtime;
};
bool GetHandleInfo(FileHandle handle, HandleInfo* info);

// ---- Entries of an open directory.
//
// The entry `name` (one component) of the open directory `dir`: the directory is reached
// through its handle, never by walking its path again, and a link at name is never followed,
// so a directory swapped for a link after it was opened cannot redirect a change.

// What lstat says about the entry; attributes are DIRECTORY for a directory, REPARSE_POINT
// for a link (never both), READONLY when the owner may not write.
bool GetEntryInfo(FileHandle dir, const wchar_t* name, FileInfo* info);
// mkdir; an existing object fails with ERROR_ALREADY_EXISTS.
bool CreateDirectoryAt(FileHandle dir, const wchar_t* name, uint32_t mode);
// Removes a name that is not a directory (a link is removed as a link).
bool DeleteFileAt(FileHandle dir, const wchar_t* name);
// Removes an empty directory, or a link standing at name.
bool RemoveDirectoryAt(FileHandle dir, const wchar_t* name);
// Gives the entry the name `to` in the same directory, failing with ERROR_ALREADY_EXISTS when
// `to` exists, so that nothing is replaced by accident. Where the file system cannot rename
// that way, a file is linked under the new name and the old name removed; where it has no
// links either (FAT, exFAT), or for a directory, the new name is checked to be free just
// before a plain rename.
bool RenameNoReplaceAt(FileHandle dir, const wchar_t* from, const wchar_t* to);
// A symbolic link with the target's exact bytes. An object already at name fails with
// ERROR_ALREADY_EXISTS.
bool CreateSymlinkAt(FileHandle dir, const wchar_t* name, std::string_view target);
bool ReadSymlinkAt(FileHandle dir, const wchar_t* name, std::string* target);
// A FIFO, socket or device node with the type and permission bits of `mode` (permission bits
// are limited to 0600 until the final mode is set) and, for devices, the device number.
// Devices need the privilege to make them. Where the volume leaves an empty plain file instead,
// that file is removed again and the call fails (ERROR_NOT_SUPPORTED if the volume had claimed
// success).
bool CreateSpecialFileAt(FileHandle dir, const wchar_t* name, uint32_t mode, uint64_t rdev);
// A new name for the file at `fromPath`, a relative path below the open directory fromDir
// whose every step is taken without following a link.
bool CreateHardLinkAt(FileHandle dir, const wchar_t* name, FileHandle fromDir,
                      const wchar_t* fromPath);
bool SetEntryTimes(FileHandle dir, const wchar_t* name, const TimeSpec& atime,
                   const TimeSpec& mtime);
bool SetEntryOwner(FileHandle dir, const wchar_t* name, uint32_t uid, uint32_t gid);
// Permission bits (07777) of the entry, as SetHandleMode sets them; a link is refused with
// ERROR_ACCESS_DENIED.
bool SetEntryMode(FileHandle dir, const wchar_t* name, uint32_t mode);
// Extended attributes of the entry itself (a link's own).
bool SetEntryXattr(FileHandle dir, const wchar_t* name, const char* attr, const void* value,
                   size_t size);
bool RemoveEntryXattr(FileHandle dir, const wchar_t* name, const char* attr);

// Whether the open directory dir is the root of a mount below the open directory parent:
// another file system, or a bind mount (which keeps the device, so the kernel's mount-root
// attribute decides where it is known, else a device that differs from the parent's).
bool IsMountBoundary(FileHandle parent, FileHandle dir);
// Whether the entry `name` of dir (a link is not followed) is the root of a mount, decided as
// for IsMountBoundary. A file can be a mount point too (a bind mount of a file): writing,
// cutting or renaming it would reach the file mounted there, which lies outside the tree.
bool IsMountPointAt(FileHandle dir, const wchar_t* name);
// The same for the object at path (its last component not followed); false when it cannot be
// examined.
bool IsMountPoint(const wchar_t* path);

// Opens the regular file `name` of dir for overwriting its contents in place: never through a
// link (ERROR_CANT_RESOLVE_FILENAME), never anything but a regular file (a FIFO, socket or
// device is refused with ERROR_ACCESS_DENIED before it could block or be written), and
// without cutting it. Callers check with GetHandleInfo that it is the file they examined.
FileHandle OpenFileToOverwriteAt(FileHandle dir, const wchar_t* name);
// A path by which the open file itself (also one without a name) can be opened again.
std::wstring PathOfOpenFile(FileHandle handle);
// The path the open file has now, as the system knows it: for messages only.
std::wstring CurrentPathOfOpenFile(FileHandle handle);
// A second descriptor of the open file, closed on its own (CloseFileHandle); invalid on failure.
FileHandle DuplicateFileHandle(FileHandle handle);
// Writes the file's data (not its times) through to the device.
bool FlushFileData(FileHandle handle);
// Writes everything the file system holding the open entry has not yet written (data of every
// file, names and directories) through to its device. False when a write-back failed.
bool SyncFileSystem(FileHandle handle);

// What RemoveTreeAt removed.
struct RemovedCounts {
  int64_t files = 0;  // files, links and special files
  int64_t dirs = 0;
  int64_t bytes = 0;  // sizes of the removed files
};
// Removes the entry name of dir: a directory with everything in it (links inside are removed
// as links, never entered; a mount point, also a bind mount, is never entered and fails with
// ERROR_NOT_SAME_DEVICE), anything else as a name. Stops at the first failure and leaves the
// last error; *counts tells what was removed so far. `shown` is the entry's path as failures
// name it; `failedPath` (optional) receives the entry that could not be removed.
bool RemoveTreeAt(FileHandle dir, const wchar_t* name, const wchar_t* shown, RemovedCounts* counts,
                  std::wstring* failedPath = nullptr);

}  // namespace plat
