// MakeDigest: the digest of one whole file, read from the disk by the calling thread.
//
// Verify jobs digest each source and destination file this way, and verify-information checks
// digest a file again to compare it with its stored record. Unless the job asks for cached
// reads, the file is read past the page cache where its file system allows it, and elsewhere
// its cached pages are written out and dropped first, so that the digest describes what the
// disk holds rather than what memory remembers. It is read in pieces into the caller's read
// buffer (for a file read in parallel pieces, up to maxOvlNum reads in flight on the calling
// thread's I/O queue) and fed to the DigestCalc in order.
//
// Never opened, with the digest of empty input as result: empty files, symbolic links that the
// job does not follow, and FIFOs, sockets and devices (an open or read could block for ever or
// act on a device). A file replaced by such an object after the scan is refused by the open
// without blocking.
//
// Ownership: the caller owns calc and readBuf; MakeDigest leaves the digest in calc->value.
// readBuf must be able to hold maxOvlNum reads of maxDigestReadSize (the job reserves that; a
// buffer without a reservation is reserved so on first use); MakeDigest commits what it needs,
// and cuts larger pieces to what the reservation holds. Threads: one call per DigestCalc and read
// buffer at a time; calls on different objects may run at once. The abort flag is read with relaxed
// order between pieces: it publishes no data, it only ends the loop early.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/digest_calc.h"
#include "foundation/units.h"
#include "platform/vbuf.h"

// What the scan knows about the file.
struct MakeDigestFile {
  int64_t fileSize = 0;  // the digest counts only when exactly this many bytes were read
  uint32_t attr = 0;     // plat::FILE_ATTRIBUTE_* bits
  uint32_t mode = 0;     // type and permission bits (plat::FileInfo::mode); 0 when unknown
};

// The job's settings that shape the reads.
struct MakeDigestOptions {
  bool followReparse = false;        // a symbolic link is digested through to its target
  bool readOsCache = false;          // read through the page cache, as it is
  bool overlapped = false;           // the job reads files of 512 KiB and more in parallel pieces
  int64_t maxDigestReadSize = kMiB;  // bytes per read
  int32_t maxOvlNum = 8;             // reads in flight per file
  int64_t maxOvlSize = kMiB;         // largest single read
};

// Why a call returned false.
enum class MakeDigestFail {
  kNone,
  kOpen,         // the file could not be opened (the caller reports it, with the last error)
  kBuffer,       // the read buffer could not be reserved or committed
  kRead,         // a read failed; the engine reports "MakeDigest(WaitOvl)" with the last error
  kSizeChanged,  // the file did not hold exactly fileSize bytes
  kDigest,       // the DigestCalc has no type or refused the data
  kAborted,
};

struct MakeDigestResult {
  MakeDigestFail fail = MakeDigestFail::kNone;
  int64_t bytesRead = 0;    // source digests add this to the job's verify-transfer count
  int32_t openRetries = 0;  // opens repeated because another process held the file
};

// Digests the whole file at path into calc->value (calc->Length() bytes) with calc's type.
// True on success; false with result->fail saying why (and plat::LastError() for kOpen, kBuffer
// and kRead). calc->value is zeroed before the file is read, so a failure never leaves an older
// digest behind. abort may be null.
bool MakeDigest(const wchar_t* path, const MakeDigestFile& file, DigestCalc* calc, VBuf* readBuf,
                const std::atomic<int>* abort, const MakeDigestOptions& options,
                MakeDigestResult* result);

// The piece length of digest reads of a file of fileSize bytes: maxDigestReadSize; when the
// file is read in parallel pieces and is smaller than n = min(maxOvlNum, 20) full-size pieces,
// 256 KiB instead, or, when size / n exceeds 256 KiB, the largest power of two not above
// size / n, at most maxOvlSize. So a file of 10 MiB with maxOvlNum 8 and maxOvlSize 4 MiB is
// read in pieces of 1 MiB, and one of 1 MiB in pieces of 256 KiB.
int64_t DigestPieceLength(int64_t fileSize, bool overlapped, int64_t maxDigestReadSize,
                          int32_t maxOvlNum, int64_t maxOvlSize);

// The report of a digest mismatch: "Verify Error src:<hex> dst:<hex> " (lower-case, `length`
// bytes of each digest).
std::wstring VerifyErrText(const uint8_t* src, const uint8_t* dst, int length);
