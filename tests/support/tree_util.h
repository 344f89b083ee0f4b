// Test helpers that build, read, compare and remove directory trees with plain system calls,
// independent of twk's own file code, so that tests can check twk's results against them.
//
// Paths are byte strings. Every walk goes through directory handles (openat and friends), so
// trees nested deeper than the system's per-call path limit work too; links are never
// followed. Helpers report failure with false and a message in *err (when given).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace treeutil {

enum class Kind { File, Dir, Symlink, Fifo, Other };
const char* KindName(Kind kind);

// A directory below the system's temporary directory ($TMPDIR, else /tmp), made unique and
// removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "twk");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::wstring wpath() const;
  // path() + "/" + rel.
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }
  std::wstring WSub(const std::string& rel) const;

 private:
  std::string path_;
};

// One entry to build. mode 0 means 0644 for files, 0755 for directories.
struct Item {
  Item(std::string p, Kind k = Kind::File, std::string d = std::string(), uint32_t m = 0)
      : path(std::move(p)), kind(k), data(std::move(d)), mode(m) {}
  std::string path;  // relative to the root, '/'-separated
  Kind kind;
  std::string data;  // file content, or link target
  uint32_t mode;
};

// Builds the entries below root (root and missing parents are made as directories).
bool Build(const std::string& root, const std::vector<Item>& items, std::string* err = nullptr);

// Writes a whole file (created or replaced) at any depth.
bool WriteFile(const std::string& path, const std::string& data, uint32_t mode = 0644);
bool ReadFile(const std::string& path, std::string* data);

// What one entry of a tree looks like.
struct Entry {
  std::string path;  // relative, '/'-separated; "" is the root itself
  Kind kind = Kind::Other;
  uint32_t mode = 0;  // permission bits (07777)
  uint32_t uid = 0, gid = 0;
  uint64_t size = 0;
  uint64_t nlink = 0;
  int64_t mtimeNs = 0;
  std::string data;                           // file content or link target
  std::map<std::string, std::string> xattrs;  // files and directories only
};

struct ReadOptions {
  bool content = true;
  bool xattrs = false;
};

// Reads every entry below root (root itself included as ""), sorted by path.
bool Read(const std::string& root, std::vector<Entry>* entries, std::string* err = nullptr,
          const ReadOptions& options = {});

struct CompareOptions {
  bool content = true;
  bool mode = true;
  bool owner = false;
  bool mtime = false;
  bool xattrs = false;
  bool root = false;  // compare the two roots' own attributes too
};

// Differences between two listings, one line each; empty when they match.
std::string Compare(const std::vector<Entry>& a, const std::vector<Entry>& b,
                    const CompareOptions& options = {});
std::string CompareTrees(const std::string& a, const std::string& b,
                         const CompareOptions& options = {});

// The relative paths of a listing, in order ("" for the root left out).
std::vector<std::string> Paths(const std::vector<Entry>& entries);

// Removes path and everything below it, at any depth, without following links; write
// permission is added to directories on the way as needed. True when nothing is left.
bool Remove(const std::string& path);

// True when something (even a dangling link) is at path, at any depth.
bool Exists(const std::string& path);

// How many of the file's pages the page cache holds; -1 when that cannot be asked.
int64_t CachedPages(const std::string& path);

// Runs fn in a child process whose user and group are uid/gid, with no capabilities beyond
// what that user has; returns fn's result (0..255), or -1 when the child could not run it.
int RunAs(uint32_t uid, uint32_t gid, const std::function<int()>& fn);
constexpr uint32_t kNobody = 65534;

}  // namespace treeutil
