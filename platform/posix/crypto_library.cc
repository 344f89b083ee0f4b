/*
 * Loads libcrypto at run time and hands out a table of its digest functions, or null when the
 * library or one of the symbols is missing. The first call does the work, and its outcome, success
 * or failure, holds for the life of the process.
 */
#include "platform/crypto_library.h"

#include <openssl/opensslv.h>

#include <mutex>
#include <string>

#include "platform/posix/shared_library.h"

namespace plat {

const CryptoLibrary* Crypto() {
  static CryptoLibrary api;
  static bool loaded = false;
  static std::once_flag once;
  // Threads that arrive during the first call wait here, so none sees a half-filled table.
  std::call_once(once, [] {
    // The version the program was built against: its functions' signatures are the ones the
    // header declares.
    const std::string name = "libcrypto.so." + std::to_string(OPENSSL_SHLIB_VERSION);
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      DebugPrint("%s not loaded: %s\n", name.c_str(), dlerror());
      return;
    }
    CryptoLibrary& a = api;
    const auto Resolve = [library, &name](const char* symbol, auto* fn) {
      return posix::ResolveSymbol(library, name.c_str(), symbol, fn);
    };
    // The chain stops at the first missing symbol, leaving loaded false.
    loaded = Resolve("EVP_MD_fetch", &a.mdFetch) && Resolve("EVP_Digest", &a.digest) &&
             Resolve("EVP_MD_CTX_new", &a.ctxNew) && Resolve("EVP_MD_CTX_free", &a.ctxFree) &&
             Resolve("EVP_DigestInit_ex", &a.init) && Resolve("EVP_DigestUpdate", &a.update) &&
             Resolve("EVP_DigestFinal_ex", &a.final);
  });
  return loaded ? &api : nullptr;
}

}  // namespace plat
