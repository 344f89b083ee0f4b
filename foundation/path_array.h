// PathArray: an ordered list of paths that drops duplicates, found through a hash table.
//
// Entries keep the order in which they were first added. Two paths are duplicates when their
// keys are equal: the key is the path itself, without its trailing '/' when the list ignores
// trailing separators, and upper-cased when paths are compared without regard to case. Only
// '/' separates names; '\' is an ordinary name character.
//
// Whether paths compare with regard to case is one process-wide switch. It is on from start-up,
// because names that differ only in case are different files here; a job that works on a
// case-insensitive volume may turn it off while it runs.
//
// A PathArray owns its entries and their texts. No locking: one owner at a time. The case
// switch itself may be read and set from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/hash_table.h"

void SetCaseSensitivePaths(bool on);
bool CaseSensitivePaths();

class PathArray : public THashTblT<unsigned int> {
 public:
  enum : uint32_t {
    allowDuplicates = 1,          // skip the duplicate test
    ignoreTrailingSeparator = 2,  // a trailing '/' is not part of the key
    keepQuotes = 4,               // callers that split a list keep the quotes of its items
  };

  class PathObj : public THashObjT<unsigned int> {
   public:
    PathObj() = default;
    ~PathObj() override;

    // Builds path, key, lengths and hash from path (null or empty leaves the object empty).
    // Returns 0 only when the texts could not be allocated.
    int Set(const wchar_t* path, bool ignoreTrailingSep);
    // Deep copy of other's texts and fields, key included as it stands (hash links untouched).
    // 0 when the texts could not be allocated.
    int CopyFrom(const PathObj& other);
    // Takes over other's texts and fields, leaving other empty (hash links are untouched).
    void TakeFrom(PathObj* other);

    const wchar_t* Path() const { return path; }
    const wchar_t* Key() const { return key; }
    int PathLen() const { return pathLen; }
    int KeyLen() const { return keyLen; }
    bool EndsWithSeparator() const { return endsWithSeparator != 0; }
    uint32_t Hash() const { return hash; }

   private:
    void Clear();

    wchar_t* path = nullptr;  // exactly as passed in
    wchar_t* key = nullptr;
    int32_t pathLen = 0;
    int32_t keyLen = 0;
    int32_t endsWithSeparator = 0;
    uint32_t hash = 0;  // MakeHash32 over the key's bytes
    int32_t ignoreTrailingSeparator = 0;
  };

  static constexpr int kFirstBuckets = 64;  // the table's size until the list outgrows it
  static constexpr int kBuckets = 10000;

  explicit PathArray(uint32_t flags = 0);
  PathArray(const PathArray& other);
  PathArray& operator=(const PathArray& other);
  ~PathArray() override;

  bool KeyEquals(Node* node, const void* key) override;

  // Appends path and returns 1. Returns 0 for null or empty text, and for a duplicate: then
  // the existing entry takes the new spelling (path, key, trailing separator) in its place.
  int AddPath(const wchar_t* path);

  // Deletes every entry; the flags stay.
  void Reset();

  int Count() override { return pathCount; }
  const wchar_t* Path(int i) const {
    return (i >= 0 && i < pathCount) ? items[i]->Path() : nullptr;
  }
  PathObj* Obj(int i) const { return (i >= 0 && i < pathCount) ? items[i] : nullptr; }
  uint32_t Flags() const { return flags; }

  // Writes the paths in order into out (outSize characters, terminator included), separated
  // by sep; a path that contains any character of quoteChars is enclosed in double quotes;
  // withTrailingSep also writes sep after the last path. Returns the characters written, or -1
  // when a path does not fit: out then ends after the last path that did.
  int JoinPaths(wchar_t* out, int outSize, const wchar_t* sep, const wchar_t* quoteChars,
                bool withTrailingSep) const;

 private:
  void DeleteEntries();
  void Append(PathObj* obj);

  int32_t pathCount = 0;        // entries in the list (all of them are in the table)
  std::vector<PathObj*> items;  // grown 100 entries at a time
  uint32_t flags = 0;
};
