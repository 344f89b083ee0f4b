// Libraries loaded on first use rather than at start-up, and the functions looked up in them.
#pragma once

#include <dlfcn.h>

#include "platform/debug_log.h"

namespace plat::posix {

// Looks up `name` in the loaded library into *fn; false (with a debug line naming both) when
// the library lacks it.
template <typename Fn>
bool ResolveSymbol(void* library, const char* libraryName, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(library, name));
  if (*fn == nullptr) DebugPrint("%s lacks %s\n", libraryName, name);
  return *fn != nullptr;
}

}  // namespace plat::posix
