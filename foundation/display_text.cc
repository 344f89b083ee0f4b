#include "foundation/display_text.h"

#include "foundation/utf.h"

namespace {

// Appends "\xNN" to a narrow or a wide text.
template <class Text>
void AppendHexEscape(Text* out, unsigned byte) {
  static const char kHex[] = "0123456789abcdef";
  using Char = typename Text::value_type;
  out->push_back(static_cast<Char>('\\'));
  out->push_back(static_cast<Char>('x'));
  out->push_back(static_cast<Char>(kHex[(byte >> 4) & 0xF]));
  out->push_back(static_cast<Char>(kHex[byte & 0xF]));
}

// The marks that reorder the text around them (U+061C, U+200E/F, U+202A..E, U+2066..9) and
// the line and paragraph separators: shown as they are, a name "a\u202Etxt.exe" reads
// "aexe.txt" and a separator breaks the line.
bool IsLayoutMark(wchar_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool IsEscapedInName(wchar_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == L'\\' || IsLayoutMark(c) ||
         utf::IsEscapedByte(c);
}

}  // namespace

std::wstring ShownName(std::wstring_view name) {
  std::wstring out;
  out.reserve(name.size());
  char bytes[4];
  for (wchar_t c : name) {
    if (!IsEscapedInName(c)) {
      out.push_back(c);
      continue;
    }
    // An escaped byte encodes back to its one byte; a control character to its UTF-8 form.
    const int n = utf::EncodeOne(c, bytes);
    for (int i = 0; i < n; i++) AppendHexEscape(&out, static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

std::string DisplayUtf8(std::wstring_view text, bool asName) {
  if (asName) return DisplayUtf8(std::wstring_view(ShownName(text)));
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  char tmp[4];
  for (wchar_t c : text) {
    if (utf::IsEscapedByte(c)) {
      // Maps the escape character back to its raw byte; kEscapeBase itself gives 0x80.
      AppendHexEscape(&out, static_cast<unsigned>(c - utf::kEscapeBase + 0x80));
    } else {
      out.append(tmp, static_cast<size_t>(utf::EncodeOne(c, tmp)));
    }
  }
  return out;
}

std::string DisplayUtf8(std::string_view text, bool asName) {
  if (asName) return DisplayUtf8(std::wstring_view(ShownName(utf::Decode(text))));
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    wchar_t c = utf::DecodeOne(text.data(), text.size(), &pos);
    if (utf::IsEscapedByte(c)) {
      AppendHexEscape(&out, static_cast<unsigned char>(text[start]));
    } else {
      // Copies the source bytes of a decoded character unchanged, so nothing is re-encoded.
      out.append(text.data() + start, pos - start);
    }
  }
  return out;
}

std::string CrLfToLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // Drops a CR only directly before an LF; a lone or final CR stays, and CR CR LF becomes CR LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}
