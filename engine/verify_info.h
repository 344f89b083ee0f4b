// The verify-information record: what a verified copy keeps about its own check, in the
// extended attribute "user.tw_verify" of the file itself. One short ASCII text without a
// terminator, for example (one line in the attribute):
//
//   {done=20240201-093000(0x1da54f13a21dc00), ftime=20240131-235959(0x1da54a198bf6980),
//    size=10, xxhash=0123456789abcdef}
//
// the outcome ("done", or "error" for a copy that failed), the moment of the check in local
// time and as a file time (UTC, hexadecimal), the file's modification time the same two ways,
// its size, and the algorithm with the digest in lower-case hexadecimal; a failed check gives
// "<algorithm>(src=<hex>, dst=<hex>)" instead. A later run reads the record back (verify_read)
// or digests the file again and compares (verify_check): data that changed on the disk without
// its time or size changing shows.
//
// Pure text work apart from the local-time conversion; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/digest_calc.h"

// The attribute's name.
inline constexpr char kVerifyInfoName[] = "user.tw_verify";
// Only this much of a stored record is read; a longer text is no record.
constexpr size_t kVerifyInfoMax = 512;

struct VerifyInfoRecord {
  uint64_t doneTime = 0;  // file time of the check
  uint64_t ftime = 0;     // the file's modification time, file time
  uint64_t size = 0;
  int32_t type = DT_NONE;  // DT_NONE when the text names no complete digest
  uint8_t digest[kMaxDigestLength] = {};
};

// The record of one check: done (the digests matched) or not, the moment of the check and the
// file's modification time (file times), its size, and the digests (the type's length each;
// only src is written for a done record).
std::string FormatVerifyInfo(bool done, int64_t checkTime, int64_t mtime, int64_t size,
                             int32_t type, const uint8_t* src, const uint8_t* dst);

// Reads a stored text. True when it is a record in braces of at most kVerifyInfoMax bytes that
// names a digest of a known algorithm with exactly its length in hexadecimal digits (a digest
// cut short makes the record damaged, not a different digest). The record of a failed check
// names no digest and so is no usable record.
bool ParseVerifyInfo(const char* text, size_t length, VerifyInfoRecord* record);

// An early version stored this XXH3 value for empty files; such a record of an empty file is
// still taken as matching.
bool IsOldEmptyXxh3(const VerifyInfoRecord& record);
