// Helpers shared by the fuzz targets (tests/fuzz/*_fuzz.cc): the input split into pieces, the
// bytes as the program's wide text, and a private temporary directory for the targets that
// need files. A target stops the run at a broken invariant with FUZZ_CHECK, which aborts, so
// the fuzzer reports the input like a crash.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/utf.h"

#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces between the separators (an input without one is one piece).
inline std::vector<std::string_view> Split(std::string_view bytes, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t from = 0;;) {
    size_t end = bytes.find(separator, from);
    if (end == std::string_view::npos) {
      pieces.push_back(bytes.substr(from));
      return pieces;
    }
    pieces.push_back(bytes.substr(from, end - from));
    from = end + 1;
  }
}

// Text as the program holds what it read: bytes that are not UTF-8 become U+DC80 + byte.
inline std::wstring Wide(std::string_view bytes) { return utf::Decode(bytes); }

// A directory of this process below the temporary directory. The fuzzer ends without running
// exit handlers, so it is not removed here: scripts/fuzz.sh gives each run a temporary
// directory of its own and removes that.
inline const std::filesystem::path& TempDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "twk-fuzz.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

}  // namespace fuzz
