/*
 * Turns the text of a test job into a TestText and fills buffers with the test pattern.
 * ParseTestText cuts the text at its first "=", lets Tokens split what follows, and hands each
 * token to ParseSizeExpr, Decimal or Hex. These readers report a number too large for its type as
 * a failure instead of wrapping. FillTestPattern stands apart from the parser: its output depends
 * on its arguments alone.
 */
#include "engine/test_text.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;
constexpr uint64_t kHeaderTag = 0xDAFC;  // the bytes 252, 218
constexpr uint64_t kMarkerTag = 0xDCFC;  // the bytes 252, 220
constexpr uint64_t kOffsetTag = 0x1A00000000000000;
constexpr int kWordsPerRun = 101;

// Reads the leading digits and leaves the rest to the caller: "12K" gives 12 with *used at 2. An
// overflow returns false before *used and *out are written.
bool DecimalPrefix(std::wstring_view text, size_t* used, int64_t* out) {
  int64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; i++) {
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, text[i] - L'0', &value)) {
      return false;
    }
  }
  *used = i;
  *out = value;
  return i > 0;
}

bool Decimal(std::wstring_view text, int64_t* out) {
  size_t used = 0;
  return DecimalPrefix(text, &used, out) && used == text.size();
}

bool Hex(std::wstring_view text, uint32_t* out) {
  // Eight digits fill 32 bits exactly, so the shift below loses none.
  if (text.empty() || text.size() > 8) return false;
  uint32_t value = 0;
  for (wchar_t c : text) {
    int digit = c >= L'0' && c <= L'9'   ? c - L'0'
                : c >= L'a' && c <= L'f' ? c - L'a' + 10
                : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                         : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *out = value;
  return true;
}

// The tokens behind the first "=", split at "," and blanks, empty ones dropped.
std::vector<std::wstring_view> Tokens(std::wstring_view rest) {
  std::vector<std::wstring_view> tokens;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); i++) {
    // The position just past the end counts as a separator, which closes the last token.
    if (i == rest.size() || rest[i] == L',' || rest[i] == L' ' || rest[i] == L'\t') {
      if (i > start) tokens.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return tokens;
}

void PutWord(uint8_t* at, uint64_t word) {
  for (int i = 0; i < 8; i++) at[i] = static_cast<uint8_t>(word >> (8 * i));
}

}  // namespace

// The recursion evaluates everything right of the first sign before this term is added: "1K-2K"
// gives tail 2048, rest -2048 and the result -1024. Callers that need a size must therefore check
// the sign.
bool ParseSizeExpr(std::wstring_view text, int64_t* out) {
  const size_t split = text.find_first_of(L"+-");
  std::wstring_view head = text.substr(0, split);
  int64_t rest = 0;
  if (split != std::wstring_view::npos) {
    int64_t tail = 0;
    if (!ParseSizeExpr(text.substr(split + 1), &tail)) return false;
    if (text[split] == L'-' && __builtin_sub_overflow(int64_t{0}, tail, &rest)) return false;
    if (text[split] == L'+') rest = tail;
  }
  size_t used = 0;
  int64_t value = 0;
  if (!DecimalPrefix(head, &used, &value)) return false;
  int shift = 0;
  for (const auto& [letter, bits] : {std::pair{L'T', 40}, {L'G', 30}, {L'M', 20}, {L'K', 10}}) {
    // The letter may stand anywhere in head, and the largest unit found wins: "5KM" is 5M.
    if (head.find(letter) != std::wstring_view::npos ||
        head.find(static_cast<wchar_t>(letter - L'A' + L'a')) != std::wstring_view::npos) {
      shift = bits;
      break;
    }
  }
  // Tested before the shift, which would drop high bits without a report.
  if (shift > 0 && value > (INT64_MAX >> shift)) return false;
  value <<= shift;
  return !__builtin_add_overflow(value, rest, out);
}

bool ParseTestText(std::wstring_view text, TestText* out) {
  TestText t;
  if (text.empty() || (text[0] != L'w' && text[0] != L'r')) return false;
  t.write = text[0] == L'w';
  const size_t eq = text.find(L'=');
  const std::vector<std::wstring_view> tokens = eq == std::wstring_view::npos
                                                    ? std::vector<std::wstring_view>{}
                                                    : Tokens(text.substr(eq + 1));
  size_t next = 0;
  if (t.write) {
    if (tokens.size() < 3 || !ParseSizeExpr(tokens[0], &t.size) || t.size < 0 ||
        !Decimal(tokens[1], &t.dirs) || !Decimal(tokens[2], &t.files) || t.dirs < 1 ||
        t.files < 1) {
      return false;
    }
    next = 3;
  }
  if (tokens.size() > next + 2) return false;
  if (tokens.size() > next && !Hex(tokens[next], &t.opts)) return false;
  if (tokens.size() > next + 1) {
    std::wstring_view loop = tokens[next + 1];
    const bool negative = loop.starts_with(L'-');
    // Decimal takes no sign, so it is cut off first and the digits are still checked: "-5" becomes
    // 1, "-x" fails.
    if (!Decimal(negative ? loop.substr(1) : loop, &t.loop)) return false;
    if (negative) t.loop = 1;
  }
  if (t.loop < 1) t.loop = 1;
  *out = t;
  return true;
}

void FillTestPattern(uint8_t* data, size_t length, uint64_t fileId, int64_t fileOffset) {
  if (length < 32) return;
  const uint64_t id = (fileId & kLow48) << 16;
  const size_t words = length / 8;
  PutWord(data, kHeaderTag | id);
  int run = 0;
  for (size_t w = 1; w < words; w++) {
    // A piece of 1,024 bytes has 128 words: the header at 0, offsets at 1 to 101, a marker at 102,
    // offsets at 103 to 126 and the closing marker at 127.
    const bool marker = w == words - 1 || run == kWordsPerRun;
    if (marker) {
      PutWord(data + w * 8, kMarkerTag | id);
      run = 0;
    } else {
      PutWord(data + w * 8, (static_cast<uint64_t>(fileOffset) + w * 8) | kOffsetTag);
      run++;
    }
  }
  std::memset(data + words * 8, 0, length - words * 8);
}
