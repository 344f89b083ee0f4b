// Fuzz target: the text of a test-write job and the size expressions in it. Invariants: a text
// taken for a write names a size of at least 0 and at least one directory and file; a pass
// count is at least 1; a size written back as a number reads back the same; the pattern fills
// exactly the piece it is given.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/test_text.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::wstring text = fuzz::Wide(fuzz::Bytes(data, size));
  TestText t;
  if (ParseTestText(text, &t)) {
    FUZZ_CHECK(t.loop >= 1);
    if (t.write) FUZZ_CHECK(t.size >= 0 && t.dirs >= 1 && t.files >= 1);
  }
  int64_t value = 0;
  if (ParseSizeExpr(text, &value) && value >= 0) {
    int64_t back = -1;
    FUZZ_CHECK(ParseSizeExpr(std::to_wstring(value), &back) && back == value);
  }
  // The piece is the input's length; guard bytes on both sides must stay untouched.
  std::vector<uint8_t> piece(size + 16, 0xA5);
  FillTestPattern(piece.data() + 8, size, size * 31, static_cast<int64_t>(size) * 8);
  for (int i = 0; i < 8; i++) FUZZ_CHECK(piece[i] == 0xA5 && piece[size + 8 + i] == 0xA5);
  return 0;
}
