// Reading whole files through open handles (plat::CreateFileW): positioned reads that deliver
// everything up to the end of the file, the size of an open file, whether its reads bypass the
// page cache and which alignment they then need, and hints to the page cache.
//
// Unbuffered reads: a handle opened with FILE_FLAG_NO_BUFFERING bypasses the page cache when the
// file system allows it (CreateFileW opens buffered where it does not). Such reads need a buffer
// address aligned to memAlign and a file offset and length aligned to offsetAlign; the caller
// provides an aligned buffer and aligned pieces. The last piece of a file whose size is not a
// multiple of the alignment is still read with its full aligned length and returns fewer bytes.
//
// Every call is safe from any thread; reads on one handle at different offsets may run at once.
// A call returns a success flag and leaves plat::LastError() on failure.
#pragma once

#include <cstdint>

#include "platform/file_ops.h"

namespace plat {

// Reads len bytes at offset into buf. A short count from the system is not the end of the
// file: the rest is asked for again, and interrupted calls are repeated, so *transferred < len
// only at the end of the file. False on a failed read; *transferred then holds the bytes that
// arrived before it.
bool ReadFileAt(FileHandle handle, void* buf, uint64_t len, uint64_t offset, uint64_t* transferred);

// The size of the open file in bytes.
bool GetFileSizeEx(FileHandle handle, int64_t* size);

struct DirectIoInfo {
  bool direct = false;       // reads on the handle bypass the page cache
  uint32_t memAlign = 0;     // buffer address alignment of such reads; at least 4096
  uint32_t offsetAlign = 0;  // offset and length alignment; 0 when the file takes no such reads
};

// Whether reads on the handle bypass the page cache, and the alignment the file needs for it.
// The alignment is reported for buffered handles too (it is what an unbuffered open of the same
// file would need).
bool GetDirectIoInfo(FileHandle handle, DirectIoInfo* info);

// Tells the page cache that the file will be read once from start to end.
bool AdviseSequential(FileHandle handle);

// Writes the file's changed pages to the disk and drops its cached pages, so that a following
// buffered read comes from the disk and not from memory. Memory-backed file systems keep their
// pages (they have no other copy).
bool DropCachedPages(FileHandle handle);

// True when a file's type bits (FileInfo::mode) name a FIFO, a socket or a device: objects that
// are never opened for reading, since an open or read can block or act on the device.
bool IsSpecialFileMode(uint32_t mode);

}  // namespace plat
