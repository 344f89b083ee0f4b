// File-system calls on whole paths, shaped after the Win32 calls that the path utilities and
// the retry ladders are written against: attributes, directory creation and removal, file
// deletion, opening and creating files, and a plain directory listing.
//
// Paths are wide text; utf::Encode gives the bytes the OS sees, so names that are not UTF-8
// reach the file system unchanged. A path may be longer than the system's per-call limit: it
// is then resolved piece by piece through directory handles and the call is made relative to
// the last one, so trees nested deeper than that limit can be created, listed and removed.
//
// Every call is safe from any thread. A call returns a success flag (or a handle or attribute
// value with a failure value) and leaves plat::LastError() on failure. Every handle is
// close-on-exec, so a spawned program never inherits one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Attribute bits, numbered as their Win32 counterparts.
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;    // the owner may not write (mode lacks 0200)
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;  // a directory, or a link to one
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;     // none of the others
constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// The attributes of the object at path itself (a link is not followed): a symbolic link is
// REPARSE_POINT, plus DIRECTORY when it leads to a directory; a dangling link exists too.
// INVALID_FILE_ATTRIBUTES when nothing is there or the path cannot be searched.
uint32_t GetFileAttributesW(const wchar_t* path);

// What lstat says about the object at path, for callers that need more than attributes.
struct FileInfo {
  uint32_t attributes = 0;  // as GetFileAttributesW
  uint32_t mode = 0;        // type and permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
};
bool GetFileInfo(const wchar_t* path, FileInfo* info);

// Sets the permission bits (07777) of path; links are never changed (their target is not
// touched either), which fails with ERROR_ACCESS_DENIED.
bool SetFileMode(const wchar_t* path, uint32_t mode);

// The "clear the read-only attribute" step: adds the owner's write bit (and, for a directory,
// the owner's search bit) when the calling user owns the object; refuses with
// ERROR_ACCESS_DENIED otherwise, and for links. Nothing else of the mode changes.
bool ClearReadOnly(const wchar_t* path);

// mkdir with the given permission bits (the creator's umask applies). An existing object
// fails with ERROR_ALREADY_EXISTS.
bool CreateDirectoryW(const wchar_t* path, uint32_t mode = 0700);

// Removes a name that is not a directory: a file, a special file, or a symbolic link (also
// one leading to a directory). A directory fails with ERROR_ACCESS_DENIED.
bool DeleteFileW(const wchar_t* path);

// Removes an empty directory. A symbolic link to a directory is removed as a link (its target
// stays). A directory with entries fails with ERROR_DIR_NOT_EMPTY.
bool RemoveDirectoryW(const wchar_t* path);

// Open handles. A handle is an integer; INVALID_HANDLE_VALUE marks failure.
using FileHandle = intptr_t;
constexpr FileHandle INVALID_HANDLE_VALUE = -1;
bool CloseFileHandle(FileHandle handle);

// Access (any combination; 0 opens the object for queries only).
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;

// Dispositions.
constexpr uint32_t CREATE_NEW = 1;     // fails with ERROR_FILE_EXISTS when path exists
constexpr uint32_t CREATE_ALWAYS = 2;  // creates, or truncates an existing file
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;
constexpr uint32_t TRUNCATE_EXISTING = 5;

// Flags.
constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;    // directories may be opened
constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;  // open a final link itself
constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000;        // bypass the page cache if possible

// Opens or creates path. Sharing modes do not exist on this platform and are ignored.
// - A final symbolic link is never followed by a creating disposition: CREATE_ALWAYS on a link
//   replaces the link by a new file instead of truncating whatever the link leads to.
// - Special files (FIFOs, sockets, devices) are never opened: they fail with
//   ERROR_NOT_SUPPORTED, so that a FIFO can never hang the caller.
// - Without FILE_FLAG_BACKUP_SEMANTICS a directory fails with ERROR_ACCESS_DENIED.
// - FILE_FLAG_NO_BUFFERING falls back to a buffered open where the file system refuses it.
// - New files get the permission bits createMode (the umask applies).
FileHandle CreateFileW(const wchar_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                       uint32_t flagsAndAttributes, uint32_t createMode = 0600);

// One entry of a directory listing (never "." or "..").
struct DirEntry {
  std::wstring name;
  uint32_t attributes = 0;  // as GetFileAttributesW; 0 when the entry vanished before the query
};

// Lists the directory at path (a link to a directory is followed) in the file system's order.
bool ListDirectory(const wchar_t* path, std::vector<DirEntry>* entries);

// The current directory as wide text (decoded from its bytes); false when it has been
// removed or cannot be read.
bool GetCurrentDir(std::wstring* dir);

// Whether the calling user is the super-user (effective uid 0).
bool IsSuperUser();

}  // namespace plat
