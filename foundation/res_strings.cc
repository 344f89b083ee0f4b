/*
 * Turns a string number into a wide or narrow text. LoadResString and LoadResStringU8 pass the
 * stored language to a cache of their own width; on a miss the cache copies the entry from the
 * constant table, converting it for the narrow form, and keeps the copy. Setting a language only
 * stores a number: each cache notices the difference at its own next lookup and starts afresh. The
 * language, the module pointer and the read counter are relaxed atomics, while a mutex in each
 * cache guards its map.
 */
#include "foundation/res_strings.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/text_convert.h"

namespace {

struct ResEntry {
  uint32_t id;
  const wchar_t* text;
};

// Ids are those the program's texts refer to; multi-line texts use "\n" line ends.
constexpr ResEntry kTable[] = {
    {5, L"Same HDD mode"},
    {6, L"Diff HDD mode"},
    {20, L"Diff (No overwrite)"},
    {21, L"Diff (Size/Date)"},
    {22, L"Diff (Newer)"},
    {23, L"Copy (Overwrite)"},
    {25, L"Sync (Size/Date)"},
    {29, L"Move (Size/Date)"},
    {31, L"Move (Overwrite)"},
    {32, L"Delete all"},
    {34, L"Test Write"},
    {35, L"Verify"},
    {36, L"TW Verify Info Disp"},
    {37, L"TW Verify Info Check"},
    {47, L"Source and DestDir are identical."},
    {48, L"Can not move parent directory to child directory"},
    {60,
     L"'\\' is missing after ':'. If you want to copy the contents of SourceDir to DestDir, "
     L"append '*' to the end of SourceDir"},
    {70, L"Specified Job can not be found"},
    {79, L"Shutting down\n"},
    {80, L"Entering hibernation mode.\n"},
    {81, L"Entering standby mode.\n"},
    {82, L"(Waiting for another running Tarnwick...)"},
    {83, L"(Auto executing will be done in %2dsec)"},
    {87,
     L"Illegal date format.\nYYYYMMDD [HHMMSS] ex) 20090101\n-numberW|D|h|m|s     ex) -52W, -1D"},
    {88, L"Illegal size format.\n number[K|M|G|T]  ex) 100, 1K, 100M"},
    {89,
     L"Number of running Tarnwick procs are limit.\nPlease wait for finish...\n\n"
     L"(The limit value can be changed in \"settings\" -> \"parallel running\")"},
    {90, L"Another running tarnwick uses the same physical HDD\nPlease wait for finish..."},
    {97, L"Same UNC_share are same physical drive group"},
    {98, L"Same UNC_server are same physical drive group"},
    {99, L"All UNC_server are same physical drive group"},
    {142, L"Normal"},
    {143, L"Standby"},
    {144, L"Hibernate"},
    {145, L"Shutdown"},
    {155, L"Drive group format is illegal."},
    {156, L"RAID Drive group format is illegal."},
    {1159, L"%04d%02d%02d-%02d%02d%02d-%d.log"},
    {1160, L"Log"},
};

std::atomic<uint64_t> g_tableReads{0};
std::atomic<uint32_t> g_language{kDefaultResLanguage};
std::atomic<void*> g_module{nullptr};

// The table read behind a cache miss; an id without a string reads as "".
const wchar_t* ReadTable(uint32_t id) {
  // Both caches come through here, so an id asked for once wide and once narrow counts as two
  // reads.
  g_tableReads.fetch_add(1, std::memory_order_relaxed);
  // The scan is linear and takes the first match, so entries need no particular order, but a
  // repeated id would hide the later one.
  for (const ResEntry& e : kTable)
    if (e.id == id) return e.text;
  return L"";
}

// One cache per result width, marked with the language it was filled in.
template <typename C>
class ResCache {
 public:
  const C* Get(uint32_t id, uint32_t language) {
    std::lock_guard<std::mutex> lock(mu_);
    // A fresh cache also enters here, since its mark is 0 and g_language is never 0; its map is
    // still empty, so nothing is retired.
    if (language != language_) {
      // Moving the unique_ptr leaves the array where it is, so pointers handed out earlier still
      // point at their text. Clearing the map without this step would free them.
      for (auto& [key, text] : texts_) retired_.push_back(std::move(text));
      texts_.clear();
      language_ = language;
    }
    auto it = texts_.find(id);
    if (it != texts_.end()) return it->second.get();
    std::unique_ptr<C[]> text(Load(id));
    // A failed allocation is not cached: the caller gets a literal, and the next lookup of the id
    // tries again.
    if (!text) return Empty();
    // Taken before the move below, after which text is null.
    const C* result = text.get();
    texts_.emplace(id, std::move(text));
    return result;
  }

 private:
  static C* Load(uint32_t id) {
    // Strings are copied the way every bounded copy of wide text is: without a dangling
    // high surrogate.
    if constexpr (sizeof(C) == 1) {
      // wide frees the intermediate copy once the UTF-8 array, which the cache will own, has been
      // made from it.
      std::unique_ptr<wchar_t[]> wide(WideDupN(ReadTable(id)));
      return wide ? Utf16ToUtf8Dup(wide.get()) : nullptr;
    } else {
      return WideDupN(ReadTable(id));
    }
  }

  static const C* Empty() {
    if constexpr (sizeof(C) == 1) {
      return "";
    } else {
      return L"";
    }
  }

  std::mutex mu_;
  uint32_t language_ = 0;  // 0: not built yet
  std::unordered_map<uint32_t, std::unique_ptr<C[]>> texts_;
  std::vector<std::unique_ptr<C[]>> retired_;
};

// Built on first use, so that lookups from other static initialisers are safe.
ResCache<wchar_t>& WideCache() {
  static ResCache<wchar_t> cache;
  return cache;
}

ResCache<char>& NarrowCache() {
  static ResCache<char> cache;
  return cache;
}

}  // namespace

const wchar_t* LoadResString(uint32_t id) {
  return WideCache().Get(id, g_language.load(std::memory_order_relaxed));
}

const char* LoadResStringU8(uint32_t id) {
  return NarrowCache().Get(id, g_language.load(std::memory_order_relaxed));
}

void SetResLanguage(uint32_t lcid) {
  g_language.store(lcid ? lcid : kDefaultResLanguage, std::memory_order_relaxed);
}

uint32_t GetResLanguage() { return g_language.load(std::memory_order_relaxed); }

void ApplyThreadLanguage() {}

void SetResInstance(void* module) { g_module.store(module, std::memory_order_relaxed); }

void* GetResInstance() { return g_module.load(std::memory_order_relaxed); }

uint64_t ResStringTableReads() { return g_tableReads.load(std::memory_order_relaxed); }
