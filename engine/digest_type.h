// Digest algorithms and how texts name them.
#pragma once

#include <cstdint>

enum DigestType : int32_t {
  DT_NONE = 0,
  DT_SHA1 = 1,
  DT_MD5 = 2,
  DT_SHA256 = 3,
  DT_XXHASH = 4,  // xxHash64, seed 0, stored big-endian
  DT_XXH3 = 5,    // XXH3 128-bit, seed 0: high then low 64 bits, each big-endian
  DT_SHA512 = 6,
};

// The algorithm a job's digest flags (VF_MD5 ... VF_XXH3) choose; XXH3 when none is chosen.
int32_t DigestTypeForFlags(uint32_t verifyFlags);

// Digest length in bytes; 0 for an unknown type.
int DigestLength(int32_t type);

// The name in listings and stored verify information: "md5", "xxh3", ...; "none" for an unknown
// type. With upper set: "MD5", "XXH3", "NONE".
const wchar_t* DigestName(int32_t type, bool upper);
