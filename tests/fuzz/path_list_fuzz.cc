// Fuzz target: source-list files. The first byte chooses the encoding (its low bit: UTF-16
// little-endian, else UTF-8), the rest is the file's content. Invariants: the decoded text
// encodes back to the same bytes, and every line returned is one path, as written (not
// empty, no LF, found as it is in the text) unless it holds a NUL. (The path array that a list
// file's lines go into is met by the command-line target, through the list options.)
#include <cstdint>
#include <string>
#include <vector>

#include "driver/path_list_file.h"
#include "foundation/utf.h"
#include "fuzz_util.h"

namespace {

// UTF-16 little-endian bytes of wide text (beyond U+FFFF as a surrogate pair).
std::string Utf16Le(std::wstring_view text) {
  std::string out;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (wchar_t c : text) {
    const uint32_t u = static_cast<uint32_t>(c);
    if (u > 0xFFFF) {
      unit(0xD800 + ((u - 0x10000) >> 10));
      unit(0xDC00 + ((u - 0x10000) & 0x3FF));
    } else {
      unit(u);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool utf16 = data[0] & 1;
  const std::string_view content = fuzz::Bytes(data + 1, size - 1);
  // Both decodings lose nothing: the text encodes back to the same bytes.
  if (utf16) {
    FUZZ_CHECK(Utf16Le(DecodeUtf16Le(content)) == content.substr(0, content.size() / 2 * 2));
  } else {
    FUZZ_CHECK(utf::Encode(utf::Decode(content)) == content);
  }
  const std::vector<std::wstring> lines = PathListLines(content, utf16);
  const std::wstring text = utf16 ? DecodeUtf16Le(content) : utf::Decode(content);
  for (const std::wstring& line : lines) {
    if (line.find(L'\0') != std::wstring::npos) continue;
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.find(L'\n') == std::wstring::npos);
    FUZZ_CHECK(text.find(line) != std::wstring::npos);  // nothing trimmed or changed
  }
  return 0;
}
