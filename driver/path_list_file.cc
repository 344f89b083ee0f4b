/*
 * Reads a list file whole, decodes its bytes to wide text, splits that into lines and hands them
 * to a PathArray. Nothing is added until the entire list has been decoded and checked.
 */
#include "driver/path_list_file.h"

#include "foundation/path_array.h"
#include "foundation/utf.h"
#include "platform/settings_store.h"

std::wstring DecodeUtf16Le(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size() / 2);
  const size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
  };
  for (size_t i = 0; i < n; i++) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra i++ then
        // steps over the low half, which is already used.
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        i++;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(u));
  }
  return out;
}

std::vector<std::wstring> PathListLines(std::string_view bytes, bool utf16) {
  std::wstring text;
  if (utf16) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
      bytes.remove_prefix(2);
    }
    text = DecodeUtf16Le(bytes);
  } else {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    text = utf::Decode(bytes);
  }

  // A line is a name exactly as written: Linux names may begin or end with blanks or hold
  // quotes, and trimming them would name another file. Only the line end goes.
  std::vector<std::wstring> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(L'\n', pos);
    // A last line without LF ends at the text's end; pos then becomes size + 1, which stops the
    // loop.
    if (end == std::wstring::npos) end = text.size();
    size_t stop = end;
    // "a\r\n" yields "a", but a final "a\r" without LF keeps its CR. Testing stop > pos keeps the
    // index from going below the line's start.
    if (end < text.size() && stop > pos && text[stop - 1] == L'\r') stop--;
    if (stop > pos) lines.push_back(text.substr(pos, stop - pos));
    pos = end + 1;
  }
  return lines;
}

ListFileRead ReadPathListFile(const std::wstring& path, PathArray* paths, bool utf16) {
  std::string bytes;
  if (!plat::ReadWholeFile(path, &bytes)) return ListFileRead::kCannotRead;
  const std::vector<std::wstring> lines = PathListLines(bytes, utf16);
  if (lines.empty()) return ListFileRead::kNoLines;
  // A separate pass, because finding a NUL while adding would leave the earlier lines in paths.
  for (const std::wstring& line : lines) {
    if (line.find(L'\0') != std::wstring::npos) return ListFileRead::kHoldsNul;
  }
  bool added = false;
  for (const std::wstring& line : lines) {
    // One accepted line is enough for kAdded; refused ones do not stop the loop.
    if (paths->AddPath(line.c_str())) added = true;
  }
  return added ? ListFileRead::kAdded : ListFileRead::kNothingNew;
}
