#include "engine/digest_calc.h"

#include <xxhash.h>

#include <cstring>
#include <mutex>

#include "platform/crypto_library.h"

namespace {

bool IsEvpType(int32_t type) {
  return type == DT_SHA1 || type == DT_MD5 || type == DT_SHA256 || type == DT_SHA512;
}

// The algorithm objects are fetched once per process and kept: an implicit fetch on every
// Init would look the algorithm up again for every file. Null when the library is missing.
const EVP_MD* Fetch(const char* name) {
  const plat::CryptoLibrary* crypto = plat::Crypto();
  return crypto ? crypto->mdFetch(nullptr, name, nullptr) : nullptr;
}

const EVP_MD* EvpAlgorithm(int32_t type) {
  static const EVP_MD* const sha1 = Fetch("SHA1");
  static const EVP_MD* const md5 = Fetch("MD5");
  static const EVP_MD* const sha256 = Fetch("SHA256");
  static const EVP_MD* const sha512 = Fetch("SHA512");
  switch (type) {
    case DT_SHA1: return sha1;
    case DT_MD5: return md5;
    case DT_SHA256: return sha256;
    case DT_SHA512: return sha512;
    default: return nullptr;
  }
}

// One-shot digest of empty input; the table below computes each once.
void ComputeEmptyDigest(int32_t type, uint8_t* out) {
  if (IsEvpType(type)) {
    const EVP_MD* md = EvpAlgorithm(type);
    unsigned int len = 0;
    if (md == nullptr || plat::Crypto()->digest("", 0, out, &len, md, nullptr) != 1) {
      memset(out, 0, static_cast<size_t>(DigestLength(type)));
    }
  } else if (type == DT_XXHASH) {
    XXH64_canonical_t canon;
    XXH64_canonicalFromHash(&canon, XXH64(nullptr, 0, 0));
    memcpy(out, canon.digest, sizeof canon.digest);
  } else if (type == DT_XXH3) {
    XXH128_canonical_t canon;
    XXH128_canonicalFromHash(&canon, XXH3_128bits(nullptr, 0));
    memcpy(out, canon.digest, sizeof canon.digest);
  }
}

// Each kind's digest of empty input, computed the first time that kind asks for it: a job
// using a built-in digest never loads the crypto library for the others.
struct EmptyDigests {
  uint8_t value[DT_SHA512 + 1][kMaxDigestLength] = {};
  std::once_flag computed[DT_SHA512 + 1];
  const uint8_t* Of(int32_t type) {
    std::call_once(computed[type], [&] { ComputeEmptyDigest(type, value[type]); });
    return value[type];
  }
};

}  // namespace

DigestCalc::~DigestCalc() { FreeState(); }

void DigestCalc::FreeState() {
  if (state == nullptr) return;
  if (IsEvpType(type)) {
    plat::Crypto()->ctxFree(static_cast<EVP_MD_CTX*>(state));
  } else if (type == DT_XXHASH) {
    XXH64_freeState(static_cast<XXH64_state_t*>(state));
  } else if (type == DT_XXH3) {
    XXH3_freeState(static_cast<XXH3_state_t*>(state));
  }
  state = nullptr;
}

bool DigestCalc::Init(int32_t newType) {
  if (newType != type) {
    FreeState();
    type = DT_NONE;
  }
  updated = 0;
  finalized = 0;
  bool ok = false;
  if (IsEvpType(newType)) {
    const EVP_MD* md = EvpAlgorithm(newType);
    // A state exists only where the library was loaded (md is null otherwise).
    if (state == nullptr && md != nullptr) state = plat::Crypto()->ctxNew();
    ok =
        state != nullptr && plat::Crypto()->init(static_cast<EVP_MD_CTX*>(state), md, nullptr) == 1;
  } else if (newType == DT_XXHASH) {
    if (state == nullptr) state = XXH64_createState();
    ok = state != nullptr && XXH64_reset(static_cast<XXH64_state_t*>(state), 0) == XXH_OK;
  } else if (newType == DT_XXH3) {
    // The library picks the vector unit of the processor itself; the result does not depend
    // on the choice.
    if (state == nullptr) state = XXH3_createState();
    ok = state != nullptr && XXH3_128bits_reset(static_cast<XXH3_state_t*>(state)) == XXH_OK;
  }
  // FreeState needs to know what the state is, so the type is set before it runs.
  type = newType;
  if (!ok) {
    FreeState();
    type = DT_NONE;
  }
  return ok;
}

bool DigestCalc::Reset() {
  if (!updated && !finalized) return type != DT_NONE;
  return Init(type);
}

bool DigestCalc::Update(const void* data, size_t len) {
  if (state == nullptr || finalized) return false;
  updated = 1;
  if (len == 0) return true;
  if (IsEvpType(type)) {
    return plat::Crypto()->update(static_cast<EVP_MD_CTX*>(state), data, len) == 1;
  }
  if (type == DT_XXHASH)
    return XXH64_update(static_cast<XXH64_state_t*>(state), data, len) == XXH_OK;
  if (type == DT_XXH3) {
    return XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, len) == XXH_OK;
  }
  return false;
}

bool DigestCalc::Final(uint8_t* out) {
  if (state == nullptr || finalized) return false;
  finalized = 1;
  if (IsEvpType(type)) {
    unsigned int len = 0;
    return plat::Crypto()->final(static_cast<EVP_MD_CTX*>(state), out, &len) == 1 &&
           static_cast<int>(len) == Length();
  }
  if (type == DT_XXHASH) {
    XXH64_canonical_t canon;
    XXH64_canonicalFromHash(&canon, XXH64_digest(static_cast<XXH64_state_t*>(state)));
    memcpy(out, canon.digest, sizeof canon.digest);
    return true;
  }
  if (type == DT_XXH3) {
    XXH128_canonical_t canon;
    XXH128_canonicalFromHash(&canon, XXH3_128bits_digest(static_cast<XXH3_state_t*>(state)));
    memcpy(out, canon.digest, sizeof canon.digest);
    return true;
  }
  return false;
}

void DigestCalc::EmptyDigest(uint8_t* out) const {
  if (Length() == 0) return;
  static EmptyDigests table;
  memcpy(out, table.Of(type), static_cast<size_t>(Length()));
}
