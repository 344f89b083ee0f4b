// Path utilities shared by the engine, the driver and the settings code: joining, root and
// parent of a path, the extended-length forms, the full path, directory creation, and
// deletion, removal and creation with escalating retries.
//
// Paths are wide text with '/' as the only separator; a backslash or a colon is an ordinary
// name character. Paths may be longer than the system's per-call limit: every file-system
// call goes through platform/file_ops.h, which reaches any depth. Names are compared exactly
// (names that differ only in case are different files).
//
// Buffers: a caller's buffer of kMaxPathBuf units holds any path the program handles.
// Functions that fill a caller's buffer take its size in units (terminator included), never
// write past it and always terminate it.
//
// All functions are re-entrant and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_ops.h"

// The longest path the program handles, in units, and a buffer size that always holds one
// together with a file name.
constexpr int kMaxLongPath = 32767;
constexpr int kMaxPathBuf = 32768 + 260;

// dst = dir + '/' + name. dir is copied unless it is null or dst itself (then dst's own text
// is the directory); a separator is added unless the directory text is empty or already ends
// in '/'. The name is cut so that the whole fits maxLen units with the terminator; when the
// directory alone fills maxLen the name is left out. Returns the resulting length.
// Pass 2147483647 as maxLen when dst is known to be large enough.
int JoinPath(wchar_t* dst, const wchar_t* dir, const wchar_t* name, int maxLen);

// The longest leading part of the full path `full` that exists ("/" at least). false on an
// error other than a missing part.
bool LongestExistingPart(const std::wstring& full, std::wstring* part);

// The root of path: the mount point of the file system that holds it, with a trailing '/'
// ("/" or "/mnt/usb/"). A path that does not exist yet gets the root of its nearest existing
// ancestor. Relative paths count from the current directory. Fails (false, root empty) when
// no ancestor can be examined or the root does not fit size units.
bool PathRoot(const wchar_t* path, wchar_t* root, int size);
bool PathRoot(std::wstring_view path, std::wstring* root);

// The absolute form of path, naming what the kernel makes of it: the current directory is put
// in front of a relative path, "." components and repeated separators are dropped, and ".."
// goes up from where the part before it leads: where that part exists as a directory, its
// links are resolved before going up (with a link l to "../other/x", "d/l/../y" is
// "other/y"); else ".." removes the component before it (nothing above "/"). Only a ".." asks
// the file system: a path without one keeps its text and its links, and a trailing '/' is
// kept. *filePart (when given) points at the last component inside buf, or is null when
// the result ends in '/'. Returns the length written; when buf (size units) is too small,
// returns the size needed including the terminator and leaves buf empty. 0 on failure (an
// empty path: ERROR_INVALID_NAME; no current directory; the part before a ".." cannot be
// examined or resolved).
int FullPathName(const wchar_t* path, wchar_t* buf, int size, wchar_t** filePart);
bool FullPath(std::wstring_view path, std::wstring* full);

// The directory that contains path, from its full form: "/a" gives "/", "/a/b" gives "/a".
// Returns false and copies path unchanged (cut to size) when the full form cannot be made or
// has no last component (it ends in '/').
bool ParentDir(const wchar_t* path, wchar_t* parent, int size);
bool ParentDir(std::wstring_view path, std::wstring* parent);

// The extended-length forms. Paths here have no such form: both copy src (at most
// kMaxLongPath units, dst holds kMaxLongPath + 1) and return the prefix length, 0. src and
// dst may be the same buffer.
int ToLongPath(const wchar_t* src, wchar_t* dst);
int FromLongPath(const wchar_t* src, wchar_t* dst);

// True when a directory (or a link to one) is at path, or when one can be created there with
// the given permission bits. Anything else at path fails with ERROR_ALREADY_EXISTS.
bool EnsureDir(const wchar_t* path, uint32_t mode = 0700);

// Creates path and every missing directory above it. True when path is a directory at the end.
bool CreateDirTree(const wchar_t* path, uint32_t mode = 0700);

// Retry flags of the ladders below; each rung acts only on ERROR_ACCESS_DENIED, except
// retryWaitEmpty, which acts on ERROR_DIR_NOT_EMPTY.
enum RetryFlags : uint32_t {
  // Access-list resets. Permissions are never rewritten by these rungs on this platform:
  // they do nothing and report failure, so the ladder moves on.
  retryInheritAcl = 0x1,
  retryGrantUser = 0x2,
  // Directories only: wait up to about a second for other processes to empty the directory.
  retryWaitEmpty = 0x4,
  // Give the owner write permission (directories also search permission) when the calling
  // user owns the object, then try once more.
  retryClearAttributes = 0x100,
};

// Removes a file, special file or link; the ladder of retries described above.
bool DeleteFileRetry(const wchar_t* path, uint32_t flags);

// Removes an empty directory (a link to a directory is removed as a link). With
// retryWaitEmpty and a directory that still has entries, waits for changes in it and tries
// again, up to ten times 100 ms; the access rungs are not used then.
bool RemoveDirRetry(const wchar_t* path, uint32_t flags);

// plat::CreateFileW with the access ladder.
plat::FileHandle CreateFileRetry(const wchar_t* path, uint32_t access, uint32_t share,
                                 uint32_t disposition, uint32_t flagsAndAttributes, uint32_t flags,
                                 uint32_t createMode = 0600);

// Deletion with POSIX semantics. Ordinary deletion already has them here: always false, and
// the last error is left as it was, so that the callers' ladders move on.
bool PosixDelete(const wchar_t* path);

// The program's own file and its directory (cached after the first call; empty when the
// system does not tell).
const std::wstring& ProgramPath();
const std::wstring& ProgramDir();
