// Files that are only ever appended to: the main log shared by every run, and the per-job
// file logs.
//
// Every write goes to the end of the file, also when another process appends to it at the same
// time (the file is opened in append mode), so records never overwrite each other; keeping
// whole records together is the business of the caller's cross-process lock. A FIFO or socket
// is never opened (it could hang the program). Handles are close-on-exec. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_ops.h"

namespace plat {

// Opens path for appending, creating it with the permission bits createMode (the umask
// applies) when it is missing; with createNew a file that exists already fails with
// ERROR_FILE_EXISTS (for names that must be new). A directory fails with ERROR_ACCESS_DENIED,
// a FIFO or socket with ERROR_NOT_SUPPORTED. INVALID_HANDLE_VALUE and the last error on failure.
FileHandle OpenLogFile(const std::wstring& path, bool createNew, uint32_t createMode = 0644);

// Appends all len bytes at the end of the file, continuing after interruptions and short
// writes. False with the last error set (a full disk, a quota).
bool AppendLogFile(FileHandle handle, const void* data, size_t len);

}  // namespace plat
