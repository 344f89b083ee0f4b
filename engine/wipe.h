// Wiping a file before it is deleted: its contents overwritten in place with patterns made
// once per job, then cut to nothing, and its name replaced by a random one of the same length
// (with its dot at the same distance from the end) just before it goes, so that neither the
// data nor the name is left where the file was. What cannot go keeps its own name.
//
// A file with other hard links is not overwritten: its data still lives under those names.
// Only a regular file opened without following a link, and checked to be the object the
// caller examined, is ever written. A WipePatterns object belongs to one thread; the random
// sources behind it are process-wide and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_ops.h"

class WipePatterns {
 public:
  // One pattern of random bytes, or with `nsa` three: random, random, zeros. With
  // strongRandom the bytes come from the system's cryptographic generator.
  WipePatterns(bool nsa, bool strongRandom, size_t patternBytes);

  int Count() const { return static_cast<int>(patterns_.size()); }

  enum class Result { kOverwritten, kOtherLinks, kFailed };
  // Overwrites the regular file `name` of dir, whose device and inode the caller examined,
  // with every pattern in turn (each written through to the device), then cuts it to 0 bytes.
  // Only the ranges that hold data are written: holes stay holes, so a sparse file takes no
  // new space (where the file system cannot tell, the whole file is written).
  // kOtherLinks: nothing was written because the file has other names. kFailed leaves the
  // last error; the file is cut to 0 bytes whenever it was opened.
  Result Overwrite(plat::FileHandle dir, const std::wstring& name, uint64_t dev, uint64_t ino,
                   int64_t* bytesWritten) const;

 private:
  std::vector<std::vector<uint8_t>> patterns_;
};

// Gives the entry `*name` of dir a random name: the same length (longer when every name of
// that length is taken), letters, digits, '@' and '$', with a '.' kept at the same distance
// from the end. Never replaces an existing entry. On success *name is the new name; a name of
// 256 bytes or more keeps its name (false), as does a failed rename.
bool RandomRename(plat::FileHandle dir, std::wstring* name);

// Removes the entry `name` of dir through remove(), which is given the name the entry has by
// then: a random one (RandomRename) where it could take one. An entry that stays gets its own
// name back, so that it is found, and reported, where it was. remove's failure is the last
// error.
bool RemoveUnderRandomName(plat::FileHandle dir, const std::wstring& name,
                           const std::function<bool(const std::wstring&)>& remove);
