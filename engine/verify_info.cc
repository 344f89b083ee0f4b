/*
 * Writes and reads back the short text a verify run stores with a file. FormatVerifyInfo joins its
 * pieces with commas, and ParseVerifyInfo splits at those commas and recognises each piece by its
 * prefix, so the two must change together. Both take algorithm names from AsciiName, which keeps
 * them in step. No state is shared between calls.
 */
#include "engine/verify_info.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/hex.h"
#include "platform/local_time.h"

namespace {

// "20240131-235959": the local calendar parts of a file time (zeros when it has none).
std::string LocalStamp(int64_t fileTime) {
  SystemTime t;
  FileTimeToLocalParts(fileTime, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

std::string Hex(const uint8_t* digest, int length) {
  char text[2 * kMaxDigestLength + 1];
  HexEncode(digest, static_cast<size_t>(length), text);
  return std::string(text, 2 * static_cast<size_t>(length));
}

// The ASCII name of a digest type, as DigestName gives it.
std::string AsciiName(int32_t type) {
  std::string name;
  for (const wchar_t* p = DigestName(type, false); *p; p++) name += static_cast<char>(*p);
  return name;
}

// The number behind the first "0x" of a piece; false without one.
bool HexNumberIn(const std::string& piece, uint64_t* out) {
  const size_t at = piece.find("0x");
  if (at == std::string::npos) return false;
  *out = std::strtoull(piece.c_str() + at + 2, nullptr, 16);
  return true;
}

constexpr int32_t kNamedTypes[] = {DT_XXH3, DT_XXHASH, DT_SHA1, DT_SHA256, DT_SHA512, DT_MD5};

}  // namespace

std::string FormatVerifyInfo(bool done, int64_t checkTime, int64_t mtime, int64_t size,
                             int32_t type, const uint8_t* src, const uint8_t* dst) {
  char head[256];
  std::snprintf(
      head, sizeof head, "{%s=%s(0x%" PRIx64 "), ftime=%s(0x%" PRIx64 "), size=%" PRId64 ", ",
      done ? "done" : "error", LocalStamp(checkTime).c_str(), static_cast<uint64_t>(checkTime),
      LocalStamp(mtime).c_str(), static_cast<uint64_t>(mtime), size);
  const int length = DigestLength(type);
  std::string text = head + AsciiName(type);
  if (done) text += "=" + Hex(src, length);
  else text += "(src=" + Hex(src, length) + ", dst=" + Hex(dst, length) + ")";
  return text + "}";
}

bool ParseVerifyInfo(const char* text, size_t length, VerifyInfoRecord* record) {
  *record = VerifyInfoRecord{};
  // The length test comes first because the brace tests index the text. CheckVerifyInfo cuts an
  // oversized attribute to 513 bytes, one above the limit, so that it is refused here.
  if (length < 2 || length > kVerifyInfoMax || text[0] != '{' || text[length - 1] != '}') {
    return false;
  }
  const std::string body(text + 1, length - 2);
  size_t from = 0;
  // The last piece sets from to body.size() + 1, which ends the loop.
  while (from <= body.size()) {
    size_t end = body.find(',', from);
    if (end == std::string::npos) end = body.size();
    std::string piece = body.substr(from, end - from);
    from = end + 1;
    piece.erase(0, piece.find_first_not_of(' '));
    if (piece.starts_with("done=")) {
      // Leaving the loop here keeps any type already found; in the written order the digest comes
      // last, so the type is still DT_NONE and the result is false.
      if (!HexNumberIn(piece, &record->doneTime)) break;
    } else if (piece.starts_with("ftime=")) {
      if (!HexNumberIn(piece, &record->ftime)) break;
    } else if (piece.starts_with("size=")) {
      record->size = std::strtoull(piece.c_str() + 5, nullptr, 10);
    } else {
      for (int32_t type : kNamedTypes) {
        // The "=" is part of the match: a failed check writes "(" after the name, so its digests
        // match nothing and the type stays DT_NONE.
        const std::string name = AsciiName(type) + "=";
        if (!piece.starts_with(name)) continue;
        const std::string hex = piece.substr(name.size());
        const size_t want = static_cast<size_t>(DigestLength(type));
        // Both tests are needed: the first fixes the digit count (16 for an 8-byte digest), the
        // second requires every byte to decode.
        if (hex.size() != 2 * want || HexDecode(hex.c_str(), record->digest, want) != want) {
          return false;
        }
        record->type = type;
      }
    }
  }
  return record->type != DT_NONE;
}

bool IsOldEmptyXxh3(const VerifyInfoRecord& record) {
  static constexpr uint8_t kOld[16] = {0x07, 0xfd, 0x4e, 0x96, 0x8e, 0x91, 0x6a, 0xe1,
                                       0x1f, 0x17, 0x54, 0x5b, 0xce, 0x10, 0x61, 0xf1};
  // Size and type must match too, so a non-empty file never passes on these bytes alone.
  return record.size == 0 && record.type == DT_XXH3 &&
         std::memcmp(record.digest, kOld, sizeof kOld) == 0;
}
