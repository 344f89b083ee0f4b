// The file-system side of the settings: reading the settings file whole, replacing it so that
// it is never seen half-written, and the per-user configuration directory.
//
// Paths are wide text (see foundation/utf.h for how bytes that are not UTF-8 survive). Every
// call returns a success flag and leaves plat::LastError() on failure. All functions are
// re-entrant and may be called from any thread; ordering the writers of one file between
// processes is the caller's business (the settings file takes its cross-process lock first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Reads the whole regular file at path into *bytes. Fails with ERROR_FILE_NOT_FOUND when
// nothing is there, with ERROR_ACCESS_DENIED for something that is not a regular file (a FIFO
// is never opened for reading), else with the reason.
bool ReadWholeFile(const std::wstring& path, std::string* bytes);

// Replaces the file at path with len bytes of data so that every reader, and a crash or a
// full disk at any moment, finds either the old complete file or the new complete one:
//   1. target = realpath(path), so a settings file reached through a symbolic link stays a
//      link and its target is replaced; a path that does not exist yet is its own target.
//   2. data goes to target + ".tmp" (created 0600 without following a link, locked against
//      a second writer that names the same target another way), is flushed with fsync, and
//      takes the old file's permission bits (and, for root, its owner and group);
//   3. the temporary file is renamed over the target and the directory is flushed.
// On any failure the old file stays untouched and the temporary file is removed.
bool SaveFileAtomic(const std::wstring& path, const void* data, size_t len);

// Renames from onto to, replacing a file that is there.
bool RenameReplace(const std::wstring& from, const std::wstring& to);

// Removes the file at path (not a directory).
bool RemoveFile(const std::wstring& path);

// True when the calling user may create files in dir (write and search permission, on a
// file system mounted writable).
bool IsUserWritableDir(const std::wstring& dir);

// True when no other user can change path: it is owned by the effective user or by root, and
// neither its group nor others may write it. False (with the reason as the last error) when it
// cannot be examined.
bool IsGuardedFromOthers(const std::wstring& path);

// The user's configuration base: $XDG_CONFIG_HOME when it is set to an absolute path, else
// $HOME/.config, with HOME taken from the password database when the variable is unset or
// empty. Fails (ERROR_FILE_NOT_FOUND) when no home directory can be found.
bool UserConfigHome(std::wstring* dir);

}  // namespace plat
