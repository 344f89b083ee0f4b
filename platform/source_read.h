// Opening source files for the copy's read side, and what the read side asks of an open source.
//
// A source is opened only when it is a regular file: a final symbolic link is never followed
// (unless the caller asks for it), and FIFOs, sockets and devices are never opened at all, not
// even for an instant, since an open or a read can block on them or act on a device. The open
// is made non-blocking and the descriptor is checked to be a regular file before it is switched
// back, so an entry that was replaced by a FIFO after it was listed cannot hang the reader.
//
// Direct reads: with `direct` asked for, the file is opened to bypass the page cache when its
// file system supports that, and the alignment such reads need is reported; where the file
// system refuses, the file is opened buffered and *direct says so. Source access times are left
// alone where the caller may ask for that (the owner of the file, or with the capability).
//
// Every call is safe from any thread; calls return a success flag (or a handle) and leave
// plat::LastError(): ERROR_NOT_SUPPORTED for an object that is not a regular file,
// ERROR_CANT_RESOLVE_FILENAME for a link that was not to be followed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/file_ops.h"

namespace plat {

struct SourceOpenResult {
  bool direct = false;       // reads bypass the page cache
  uint32_t offsetAlign = 0;  // direct reads: file offsets and lengths are multiples of this
  uint32_t memAlign = 0;     // direct reads: buffer addresses are multiples of this
  // The file that was opened, for the check that it is the one a listing saw.
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
};

// `sequential` asks for read-ahead advice, worth its call only for a file read in several
// pieces.
FileHandle OpenSourceFile(const wchar_t* path, bool followLink, bool direct,
                          SourceOpenResult* result, bool sequential = true);

// The directory a job's source paths start from, held open for the job so that the files
// below it are opened from it (OpenSourceFileBelow). The path is resolved as given: links in
// it are followed. Invalid, with the error set, when it is no directory or cannot be opened.
FileHandle OpenSourceBase(const wchar_t* dir);

// As OpenSourceFile, for the file at path + relStart below base (path is the whole path, for
// fault rules): no symbolic link is followed on the way nor at its end, and the resolution
// never leaves base, so a directory of the tree swapped for a link meanwhile fails the open
// (ERROR_CANT_RESOLVE_FILENAME or ERROR_PATH_NOT_FOUND) rather than leading to other files.
FileHandle OpenSourceFileBelow(FileHandle base, const wchar_t* path, size_t relStart, bool direct,
                               SourceOpenResult* result, bool sequential = true);

// Turns direct reads on an open source off (or on again); for a descriptor whose file system
// refuses the alignment the read side uses.
bool SetDirectRead(FileHandle handle, bool on);

// A descriptor of its own, for direct reads, of the file `handle` is open on (the same file,
// whatever became of its name). Invalid, with the error set, when the file system takes no
// direct reads or the open fails. The alignment is not asked for: a direct read of whole pages
// into a page-aligned buffer fails with ERROR_INVALID_PARAMETER where the device needs more.
FileHandle ReopenForDirectRead(FileHandle handle);

// Starts reading the first `length` bytes of an open source into the page cache without
// waiting for them, so that the reads of many files are in flight at once.
void PrefetchSource(FileHandle handle, int64_t length);

// Size and last-write time of an open file, for the check that it did not change while read.
bool SourceFileState(FileHandle handle, int64_t* size, int64_t* mtimeSec, uint32_t* mtimeNsec);

// The text a symbolic link holds, as raw bytes; fails with ERROR_FILE_TOO_LARGE when it is
// longer than maxLen.
bool ReadLinkText(const wchar_t* path, std::string* text, size_t maxLen);

}  // namespace plat
