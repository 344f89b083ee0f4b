#include "foundation/path_array.h"

#include <atomic>
#include <cwchar>
#include <new>

#include "foundation/case_map.h"
#include "foundation/make_hash.h"
#include "foundation/units.h"

namespace {

// Relaxed is enough: the switch is set between jobs, never while a list is being built.
std::atomic<bool> caseSensitivePaths{true};

constexpr size_t kItemStep = 100;

wchar_t* CopyText(const wchar_t* s, size_t len) {
  wchar_t* out = new (std::nothrow) wchar_t[len + 1];
  if (!out) return nullptr;
  std::wmemcpy(out, s, len);
  out[len] = 0;
  return out;
}

}  // namespace

void SetCaseSensitivePaths(bool on) { caseSensitivePaths.store(on, std::memory_order_relaxed); }
bool CaseSensitivePaths() { return caseSensitivePaths.load(std::memory_order_relaxed); }

// ---- PathArray::PathObj ----------------------------------------------------------------

PathArray::PathObj::~PathObj() { Clear(); }

void PathArray::PathObj::Clear() {
  delete[] path;
  delete[] key;
  path = nullptr;
  key = nullptr;
  pathLen = keyLen = endsWithSeparator = 0;
  hash = 0;
}

int PathArray::PathObj::Set(const wchar_t* src, bool ignoreTrailingSep) {
  Clear();
  ignoreTrailingSeparator = ignoreTrailingSep ? 1 : 0;
  if (!src || !*src) return 1;
  size_t len = std::wcslen(src);
  path = CopyText(src, len);
  if (!path) return 0;
  pathLen = static_cast<int32_t>(len);
  keyLen = pathLen;
  if (path[len - 1] == L'/') {
    endsWithSeparator = 1;
    if (ignoreTrailingSep) keyLen--;
  }
  key = CopyText(path, static_cast<size_t>(keyLen));
  if (!key) {
    Clear();
    return 0;
  }
  if (!CaseSensitivePaths()) UpperCaseInPlace(key, static_cast<size_t>(keyLen));
  hash = MakeHash32(key, static_cast<size_t>(keyLen) * sizeof(wchar_t));
  return 1;
}

void PathArray::PathObj::TakeFrom(PathObj* other) {
  Clear();
  path = other->path;
  key = other->key;
  pathLen = other->pathLen;
  keyLen = other->keyLen;
  endsWithSeparator = other->endsWithSeparator;
  hash = other->hash;
  ignoreTrailingSeparator = other->ignoreTrailingSeparator;
  other->path = nullptr;
  other->key = nullptr;
  other->Clear();
}

int PathArray::PathObj::CopyFrom(const PathObj& other) {
  Clear();
  ignoreTrailingSeparator = other.ignoreTrailingSeparator;
  if (!other.path) return 1;
  path = CopyText(other.path, static_cast<size_t>(other.pathLen));
  key = CopyText(other.key, static_cast<size_t>(other.keyLen));
  if (!path || !key) {
    Clear();
    return 0;
  }
  pathLen = other.pathLen;
  keyLen = other.keyLen;
  endsWithSeparator = other.endsWithSeparator;
  hash = other.hash;
  return 1;
}

// ---- PathArray ---------------------------------------------------------------------------

// The table is made with the first entry, small: most lists stay empty or short, and a program
// run makes many of them.
PathArray::PathArray(uint32_t flagsArg) : flags(flagsArg) {}

PathArray::PathArray(const PathArray& other) : PathArray(other.flags) { *this = other; }

PathArray::~PathArray() {
  DeleteEntries();
  FreeTable();
}

void PathArray::DeleteEntries() {
  // Last to first: each entry leaves the table as it is destroyed.
  for (int i = pathCount - 1; i >= 0; i--) {
    Remove(items[i]);
    delete items[i];
  }
  items.clear();
  items.shrink_to_fit();
  pathCount = 0;
}

void PathArray::Reset() { DeleteEntries(); }

bool PathArray::KeyEquals(Node* node, const void* keyObj) {
  const PathObj* a = static_cast<const PathObj*>(node);
  const PathObj* b = static_cast<const PathObj*>(keyObj);
  return a->Hash() == b->Hash() && a->KeyLen() == b->KeyLen() &&
         std::wmemcmp(a->Key(), b->Key(), static_cast<size_t>(a->KeyLen())) == 0;
}

void PathArray::Append(PathObj* obj) {
  if (items.size() == items.capacity()) items.reserve(items.size() + kItemStep);
  if (BucketNum() == 0) {
    InitTable(kFirstBuckets);
  } else if (BucketNum() < kBuckets && pathCount >= 4 * BucketNum()) {
    // Entries go back in list order, so the newest of equal keys stays first in its bucket.
    InitTable(kBuckets);
    for (PathObj* item : items) Insert(item, item->Hash());
  }
  items.push_back(obj);
  pathCount++;
  Insert(obj, obj->Hash());
}

int PathArray::AddPath(const wchar_t* path) {
  if (!path || !*path) return 0;
  PathObj* obj = new PathObj;
  if (!obj->Set(path, (flags & ignoreTrailingSeparator) != 0)) {
    delete obj;
    return 0;
  }
  if (!(flags & allowDuplicates)) {
    if (Node* found = Find(obj, obj->Hash())) {
      // The entry keeps its place in the list and in its (equal-hash) bucket.
      static_cast<PathObj*>(found)->TakeFrom(obj);
      delete obj;
      return 0;
    }
  }
  Append(obj);
  return 1;
}

PathArray& PathArray::operator=(const PathArray& other) {
  if (this == &other) return *this;
  DeleteEntries();
  flags = other.flags;
  items.reserve(RoundUp(static_cast<size_t>(other.pathCount), kItemStep));
  for (int i = 0; i < other.pathCount; i++) {
    PathObj* obj = new PathObj;
    if (!obj->CopyFrom(*other.items[i])) {
      delete obj;
      continue;
    }
    Append(obj);
  }
  return *this;
}

// Room rule: before each path, what is left (outSize minus what is written, minus the trailing
// separator when one is wanted) must hold the path, its quotes, the separator in front of it
// and the terminator. A path that does not fit ends the text after the previous one.
int PathArray::JoinPaths(wchar_t* out, int outSize, const wchar_t* sep, const wchar_t* quoteChars,
                         bool withTrailingSep) const {
  if (!out || outSize <= 0) return -1;
  if (!sep) sep = L"";
  const int sepLen = static_cast<int>(std::wcslen(sep));
  const int trailLen = withTrailingSep ? sepLen : 0;
  int written = 0;
  for (int i = 0; i < pathCount; i++) {
    const PathObj* obj = items[i];
    const wchar_t* path = obj->Path();
    const int len = obj->PathLen();
    const bool quoted =
        quoteChars && *quoteChars && len > 0 && std::wcspbrk(path, quoteChars) != nullptr;
    const int64_t need = int64_t{len} + (quoted ? 2 : 0) + (i > 0 ? sepLen : 0) + 1;
    if (int64_t{outSize} - written - trailLen < need) {
      out[written] = 0;
      return -1;
    }
    if (i > 0) {
      std::wmemcpy(out + written, sep, static_cast<size_t>(sepLen));
      written += sepLen;
    }
    if (quoted) out[written++] = L'"';
    std::wmemcpy(out + written, path, static_cast<size_t>(len));
    written += len;
    if (quoted) out[written++] = L'"';
  }
  if (withTrailingSep && pathCount > 0) {
    std::wmemcpy(out + written, sep, static_cast<size_t>(sepLen));
    written += sepLen;
  }
  out[written] = 0;
  return written;
}
