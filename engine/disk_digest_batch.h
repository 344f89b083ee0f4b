// DiskDigestBatch: digests of files up to 16 MiB read from the disk together.
//
// Proving a file costs one read past the page cache. One file at a time, each read waits for
// the one before, and on a virtual disk every read is also its own notice to the device. A
// batch opens each file for direct reads and sends all the reads to the kernel in one trip, so
// they are in flight together. Files of a few MiB gain too: a copy held for a batch is written
// back while the next ones are made, instead of being waited for alone.
//
// Only a clean read counts. A read the disk fails leaves its error in the entry, for the caller
// to report (reading again might succeed and hide a failing disk). A file that cannot be read
// directly (its file system or alignment refuses), that fails to open again, or that holds more
// or fewer bytes than expected keeps neither digest nor error: the caller reads it on its own, in
// the way that reports what is wrong. So a batch never changes what is reported, only how fast
// the good files go.
//
// Threads: an object belongs to the thread that runs it, with that thread's I/O queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/digest_calc.h"
#include "foundation/units.h"
#include "platform/async_io.h"
#include "platform/file_ops.h"
#include "platform/vbuf.h"

class DiskDigestBatch {
 public:
  // Files up to this size go into batches; a batch holds at most this many files and bytes
  // (its buffer is as large: small beside the ring).
  static constexpr int64_t kMaxFile = 16 * kMiB;
  static constexpr size_t kMaxFiles = 128;
  static constexpr int64_t kMaxBytes = 64 * kMiB;

  struct Entry {
    plat::FileHandle file = plat::INVALID_HANDLE_VALUE;  // open: read through one of its own
    int64_t size = 0;  // the bytes the file must hold, 1..kMaxFile
    bool digested = false;
    int error = 0;  // errno of a read that failed
    uint8_t digest[kMaxDigestLength] = {};
  };

  // True when a batch of `files` files of `bytes` bytes in all takes no more (the last file may
  // take it past kMaxBytes, by at most kMaxFile).
  static bool Full(size_t files, int64_t bytes) { return files >= kMaxFiles || bytes >= kMaxBytes; }

  // Reads and digests every entry with `calc` (its type decides the digest). Returns when all
  // reads have ended; after an abort some entries may be left undigested.
  void Run(std::vector<Entry>* entries, plat::AsyncIo* io, DigestCalc* calc,
           const std::atomic<int>* abort);

 private:
  VBuf buf_;  // the batch's reads, side by side
};
