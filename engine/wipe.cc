#include "engine/wipe.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "platform/error.h"
#include "platform/file_meta.h"
#include "platform/process_info.h"

namespace {

constexpr wchar_t kNameAlphabet[] =
    L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz@$";
constexpr size_t kLongestName = 255;
constexpr int kTriesPerLength = 128;

// The fast generator: one per process, seeded once from the system's random device.
uint64_t FastRandom() {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return generator();
}

void FillRandom(std::vector<uint8_t>* bytes, bool strong) {
  // When the strong source fails, the fast generator fills the whole buffer instead.
  if (strong && plat::StrongRandom(bytes->data(), bytes->size())) return;
  for (size_t i = 0; i < bytes->size(); i += 8) {
    uint64_t draw = FastRandom();
    // The last draw may be used in part: 20 bytes take 8, 8 and 4.
    std::copy_n(reinterpret_cast<uint8_t*>(&draw), std::min<size_t>(8, bytes->size() - i),
                bytes->data() + i);
  }
}

// A random name of `length` characters with a '.' `dotFromEnd` characters before the end
// (none when dotFromEnd is 0).
std::wstring RandomName(size_t length, size_t dotFromEnd) {
  std::wstring name;
  uint64_t draw = 0;
  int left = 0;
  while (name.size() < length) {
    // Each character uses 6 bits, so one 64-bit draw serves 10 characters.
    if (left == 0) draw = FastRandom(), left = 10;
    name += kNameAlphabet[draw & 63];
    draw >>= 6;
    left--;
  }
  if (dotFromEnd > 0 && dotFromEnd <= length) name[length - dotFromEnd] = L'.';
  return name;
}

}  // namespace

WipePatterns::WipePatterns(bool nsa, bool strongRandom, size_t patternBytes) {
  // patternBytes must be above zero, because Overwrite advances by the pattern's size.
  patterns_.resize(nsa ? 3 : 1, std::vector<uint8_t>(patternBytes, 0));
  FillRandom(&patterns_[0], strongRandom);
  if (nsa) FillRandom(&patterns_[1], strongRandom);  // the third stays zeros
}

WipePatterns::Result WipePatterns::Overwrite(plat::FileHandle dir, const std::wstring& name,
                                             uint64_t dev, uint64_t ino,
                                             int64_t* bytesWritten) const {
  plat::FileHandle file = plat::OpenFileToOverwriteAt(dir, name.c_str());
  if (file == plat::INVALID_HANDLE_VALUE) return Result::kFailed;
  plat::HandleInfo info;
  if (!plat::GetHandleInfo(file, &info) || info.dev != dev || info.ino != ino) {
    // Another file took the name since it was examined: it is not the one to wipe.
    plat::CloseFileHandle(file);
    plat::SetLastError(plat::Condition::ERROR_FILE_NOT_FOUND);
    return Result::kFailed;
  }
  if (info.nlink > 1) {
    plat::CloseFileHandle(file);
    return Result::kOtherLinks;
  }
  bool ok = true;
  for (size_t p = 0; ok && p < patterns_.size(); p++) {
    const std::vector<uint8_t>& pattern = patterns_[p];
    // Holes hold none of the file's data, and filling them would take space the volume
    // may not have: a sparse file far larger than its volume would fail to go.
    for (int64_t from = 0; ok && from < info.size;) {
      int64_t start = 0, end = 0;
      ok = plat::NextDataRange(file, from, info.size, &start, &end);
      for (int64_t at = start; ok && at < end; at += static_cast<int64_t>(pattern.size())) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(end - at, pattern.size()));
        ok = plat::WriteAt(file, pattern.data(), piece, at);
        if (ok) *bytesWritten += static_cast<int64_t>(piece);
      }
      from = end;
    }
    ok = ok && plat::FlushFileData(file);
  }
  const plat::Error err = plat::LastError();
  // Whatever was or was not overwritten, the contents do not stay under the file's name.
  plat::SetFileSize(file, 0);
  plat::CloseFileHandle(file);
  if (!ok) plat::SetLastError(err);
  return ok ? Result::kOverwritten : Result::kFailed;
}

bool RandomRename(plat::FileHandle dir, std::wstring* name) {
  const size_t length = name->size();
  if (length > kLongestName) return false;
  const size_t dot = name->rfind(L'.');
  // Counting from the end keeps the extension's length as names grow: "report.txt" gives 4, so the
  // dot sits at index 6, or at 7 in an 11-character name.
  const size_t dotFromEnd = dot == std::wstring::npos ? 0 : length - dot;
  // Short names can run out, as one character allows only 64, so after 128 collisions the next
  // length is tried.
  for (size_t len = length; len <= kLongestName; len++) {
    for (int tries = 0; tries < kTriesPerLength; tries++) {
      const std::wstring candidate = RandomName(len, dotFromEnd);
      if (plat::RenameNoReplaceAt(dir, name->c_str(), candidate.c_str())) {
        *name = candidate;
        return true;
      }
      // Only a name collision is worth another try; any other error would meet the next candidate
      // as well.
      if (!plat::Is(plat::LastError(), plat::ERROR_ALREADY_EXISTS)) return false;
    }
  }
  return false;
}

bool RemoveUnderRandomName(plat::FileHandle dir, const std::wstring& name,
                           const std::function<bool(const std::wstring&)>& remove) {
  std::wstring current = name;
  const bool renamed = RandomRename(dir, &current);
  if (remove(current)) return true;
  const plat::Error err = plat::LastError();
  if (renamed) plat::RenameNoReplaceAt(dir, current.c_str(), name.c_str());
  plat::SetLastError(err);
  return false;
}
