// Small helpers of the settings tests: a private temporary directory and whole-file reads and
// writes of the settings file as bytes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/utf.h"

namespace inifixture {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A directory below the temporary directory, removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(const char* tag) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + ".XXXXXX")).string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // The directory, or a name in it, as wide text.
  std::wstring W() const { return utf::Decode(path_.string()); }
  std::wstring W(const char* name) const { return utf::Decode((path_ / name).string()); }

 private:
  fs::path path_;
};

}  // namespace inifixture
