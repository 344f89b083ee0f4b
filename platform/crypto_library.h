// The message digests of the system's crypto library (SHA-1, MD5, SHA-256, SHA-512), loaded the
// first time a job asks for one of them rather than when the program starts: the library and
// its start-up work cost every run some 5 ms of processor time and, from a cold cache, several
// megabytes of reads, while most jobs use the built-in digest or none at all.
#pragma once

#include <openssl/evp.h>

namespace plat {

struct CryptoLibrary {
  decltype(&EVP_MD_fetch) mdFetch;
  decltype(&EVP_Digest) digest;
  decltype(&EVP_MD_CTX_new) ctxNew;
  decltype(&EVP_MD_CTX_free) ctxFree;
  decltype(&EVP_DigestInit_ex) init;
  decltype(&EVP_DigestUpdate) update;
  decltype(&EVP_DigestFinal_ex) final;
};

// The library's functions, loaded once (safe from any thread); null when the library cannot be
// loaded or lacks one of them (a debug line says which).
const CryptoLibrary* Crypto();

}  // namespace plat
