/*
 * Looks up digest lengths and names in one table, and turns verify flags into a type through
 * another.
 */
#include "engine/digest_type.h"

#include "settings/job_options.h"

namespace {

struct DigestInfo {
  int length;
  const wchar_t* lower;
  const wchar_t* upper;
};

const DigestInfo kNone = {0, L"none", L"NONE"};

const DigestInfo& Info(int32_t type) {
  // Rows stand in the order of the DigestType values, since the type is the index: DT_SHA256 is 3
  // and finds length 32.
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

int32_t DigestTypeForFlags(uint32_t verifyFlags) {
  static const struct {
    uint32_t flag;
    DigestType type;
  } choices[] = {{VF_MD5, DT_MD5},       {VF_SHA1, DT_SHA1},     {VF_SHA256, DT_SHA256},
                 {VF_SHA512, DT_SHA512}, {VF_XXHASH, DT_XXHASH}, {VF_XXH3, DT_XXH3}};
  // The first match wins, so VF_MD5 together with VF_SHA256 gives DT_MD5.
  for (const auto& choice : choices)
    if (verifyFlags & choice.flag) return choice.type;
  return DT_XXH3;
}

int DigestLength(int32_t type) { return Info(type).length; }

const wchar_t* DigestName(int32_t type, bool upper) {
  return upper ? Info(type).upper : Info(type).lower;
}
