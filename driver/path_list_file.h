// Source-list files (--srcfile= and --srcfile_w=): one path per line.
//
// --srcfile= lists are 8-bit: UTF-8 (a leading byte-order mark EF BB BF is skipped), and any
// bytes that are not UTF-8 are kept as the bytes of the names they stand for. --srcfile_w=
// lists are UTF-16 little-endian (a leading FF FE is skipped; surrogate pairs are joined).
// Lines end at LF or CR LF, and only that line end is removed: each line is taken exactly as
// written, blanks and quotes included, and relative paths stay relative. Empty lines are
// skipped.
//
// Driver thread only (the path array is not locked).
#pragma once

#include <string>
#include <string_view>
#include <vector>

class PathArray;

// The lines of a list file's content, as described above. A line holding a NUL character is
// returned whole: it names no path, and cutting it at the NUL would name another one.
std::vector<std::wstring> PathListLines(std::string_view bytes, bool utf16);

// UTF-16 little-endian bytes to wide text (an odd last byte is dropped). Unpaired surrogates
// are kept as they are.
std::wstring DecodeUtf16Le(std::string_view bytes);

// What reading a list file came to.
enum class ListFileRead {
  kAdded,       // at least one line was new to the paths
  kCannotRead,  // the file cannot be read
  kNoLines,     // the file holds no line: it names no source
  kNothingNew,  // every line was already among the paths
  kHoldsNul,    // a line holds a NUL character; nothing was added at all
};

// Reads the list file at path and adds its lines to paths.
ListFileRead ReadPathListFile(const std::wstring& path, PathArray* paths, bool utf16);
