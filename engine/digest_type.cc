#include "engine/digest_type.h"

namespace {

struct DigestInfo {
  int length;
  const wchar_t* lower;
  const wchar_t* upper;
};

const DigestInfo kNone = {0, L"none", L"NONE"};

const DigestInfo& Info(int32_t type) {
  static const DigestInfo table[] = {
      kNone,
      {20, L"sha1", L"SHA1"},
      {16, L"md5", L"MD5"},
      {32, L"sha256", L"SHA256"},
      {8, L"xxhash", L"XXHASH"},
      {16, L"xxh3", L"XXH3"},
      {64, L"sha512", L"SHA512"},
  };
  if (type < 0 || type >= static_cast<int32_t>(sizeof table / sizeof table[0])) return kNone;
  return table[type];
}

}  // namespace

int DigestLength(int32_t type) { return Info(type).length; }

const wchar_t* DigestName(int32_t type, bool upper) {
  return upper ? Info(type).upper : Info(type).lower;
}
