// Fuzz target: source-list files. The first byte chooses the encoding (its low bit: UTF-16
// little-endian, else UTF-8), the rest is the file's content. Invariants: every line returned
// is one path (no CR or LF, not empty, no double quote) unless it holds a NUL. (The path
// array that a list file's lines go into is met by the command-line target, through the list
// options.)
#include <cstdint>
#include <string>
#include <vector>

#include "driver/path_list_file.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool utf16 = data[0] & 1;
  const std::string_view content = fuzz::Bytes(data + 1, size - 1);
  const std::vector<std::wstring> lines = PathListLines(content, utf16);
  for (const std::wstring& line : lines) {
    if (line.find(L'\0') != std::wstring::npos) continue;
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.find_first_of(L"\r\n\"") == std::wstring::npos);
  }
  return 0;
}
