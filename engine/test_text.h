// The text of a test-write job, given in place of the first source: what to write, or to read
// back, and how often.
//
//   w=size,dirs,files[,opt[,loop]]   write `loop` passes of `dirs` directories "dname_<d>" below
//                                    the destination, each with `files` files "fname_<f>" of
//                                    `size` bytes
//   r[=opt[,loop]]                   read back what a write test left, `loop` times
//
// The first token ends at the first "="; later ones are separated by "," or blanks (empty
// tokens collapse). size is a size expression (ParseSizeExpr); dirs and files are decimal, at
// least 1; opt is hexadecimal (TO_* bits); loop is decimal, and below 1 (or absent) means 1.
// Pure text work; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

// testOpts bits.
enum : uint32_t {
  TO_NO_PATTERN = 0x1,    // write: the data areas go as they are, without the test pattern
  TO_FIXED_BUFFER = 0x2,  // write: no pattern, every piece written from one buffer
  TO_DELETE_AFTER = 0x4,  // write: files never get a name, and the directories made go after
};

struct TestText {
  bool write = false;
  int64_t size = 0;
  int64_t dirs = 0;
  int64_t files = 0;
  uint32_t opts = 0;
  int64_t loop = 1;
};

// The format message for a text that does not parse.
inline constexpr wchar_t kTestFormatError[] =
    L"format err (w=file-size,n-dirs,n-files[,opt,loop] | r=[opt,loop])";

// False for a malformed text: empty, a first letter other than "w" or "r", a size, count or
// option that is not a number or overflows, in write mode a negative size or dirs or files
// below 1.
bool ParseTestText(std::wstring_view text, TestText* out);

// A size with an optional unit letter (K, M, G, T: powers of 1024, upper or lower case) after
// its leading decimal number; "+" or "-" joins a further expression, grouping to the right:
// "1G+512M" is 1,610,612,736, "1G-1" is 1,073,741,823, "10-2-3" is 11. False when there is
// no leading number or a value overflows.
bool ParseSizeExpr(std::wstring_view text, int64_t* out);

// Fills one piece of a test file: the first 8 bytes are a header word, then words holding their
// own byte offset in the file (offset | 0x1A00000000000000), a marker word after every 101 of
// them and as the last whole word; header and markers carry the low 48 bits of fileId. Words
// are little-endian; bytes after the last whole word are zeroed. Pieces below 32 bytes are left
// as they are.
void FillTestPattern(uint8_t* data, size_t length, uint64_t fileId, int64_t fileOffset);
