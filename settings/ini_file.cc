/*
 * Holds a settings file in memory as an ordered list of sections, each an ordered list of entries
 * plus an index from lower-cased key to position. LoadFile reads the bytes under the lock and
 * hands them to Parse; callers then pick a section with SelectSection, on which the key getters
 * and setters act, and WriteIni turns the sections back into text through BuildText. After a load
 * or Clear no section is current, so a put fails and a get yields its default until one is
 * selected. A failed load marks the object unreadable unless the file was simply missing, and that
 * mark blocks WriteIni.
 */
#include "settings/ini_file.h"

#include <algorithm>

#include <cstdio>
#include <cstring>

#include "foundation/make_hash.h"
#include "foundation/utf.h"
#include "platform/debug_log.h"
#include "platform/error.h"
#include "platform/settings_store.h"
#include "platform/shared_memory.h"
#include "platform/vbuf.h"

namespace {

constexpr std::string_view kTrimSet = " \t\r\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Bytes of 0x80 and above pass unchanged, so UTF-8 sequences stay intact and the result does not
// depend on the locale.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kTrimSet);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kTrimSet);
  return s.substr(b, e - b + 1);
}

bool HasLineBreakOrNul(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; a view built from the bare literal
  // would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A key PutText may store: one that a reload reads back as the same key.
bool IsWritableKey(std::string_view key) {
  if (key.empty() || !IsAlnum(key[0])) return false;
  if (key.find('=') != std::string_view::npos || HasLineBreakOrNul(key)) return false;
  // The first character is already known to be a letter or digit, so this can only catch trailing
  // blanks, which Parse would trim off.
  return Trim(key).size() == key.size();
}

// Stops at the first non-digit, so "-12abc" gives -12 and "abc" gives 0.
int64_t ParseDecimal(const char* s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  uint64_t v = 0;  // wraps like the C conversion routines do on overflow, without UB
  while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<uint64_t>(*s++ - '0');
  return static_cast<int64_t>(neg ? 0 - v : v);
}

}  // namespace

namespace {

std::string LowerKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

}  // namespace

// The pointer leads into the entries vector, so adding, removing or moving entries can leave it
// dangling or on another entry.
TIniEntry* TIniSection::FindKey(std::string_view key) {
  auto it = keyIndex.find(LowerKey(key));
  return it == keyIndex.end() ? nullptr : &entries[it->second];
}

int TIniSection::AddKey(std::string_view key, std::string_view value) {
  if (key.size() + value.size() > kMaxEntryLen) {
    DebugPrint("Too long entry in TIniSection::AddKey\n");
    return 0;
  }
  // The position is the one push_back fills below. For a known key only the value changes: adding
  // "foo" over "Foo" keeps the spelling "Foo".
  auto [it, added] = keyIndex.try_emplace(LowerKey(key), entries.size());
  if (!added) {
    entries[it->second].value.assign(value);
    return 1;
  }
  entries.push_back(TIniEntry{true, std::string(key), std::string(value)});
  return 1;
}

void TIniSection::AddVerbatim(std::string_view line) {
  if (line.size() > kMaxEntryLen) {
    DebugPrint("Too long entry in TIniSection::AddKey\n");
    return;
  }
  // The line takes a position in entries but gets no index record, so key lookups cannot find it.
  entries.push_back(TIniEntry{false, std::string(), std::string(line)});
}

bool TIniSection::RemoveKey(std::string_view key) {
  auto it = keyIndex.find(LowerKey(key));
  if (it == keyIndex.end()) return false;
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Every entry behind the erased one has moved down by one, so the stored positions must be
  // rebuilt.
  Reindex();
  return true;
}

void TIniSection::MoveKeyToFront(std::string_view key) {
  auto it = keyIndex.find(LowerKey(key));
  if (it == keyIndex.end() || it->second == 0) return;
  const size_t at = it->second;
  // Rotates only the range up to and including the entry, so the others keep their order: moving C
  // in A B C D gives C A B D. Verbatim lines ahead of it shift back as well.
  std::rotate(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(at),
              entries.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  Reindex();
}

void TIniSection::Clear() {
  entries.clear();
  keyIndex.clear();
}

void TIniSection::Reindex() {
  keyIndex.clear();
  for (size_t i = 0; i < entries.size(); ++i) {
    // try_emplace leaves an existing record alone, so the first of several equal keys wins.
    if (entries[i].hasKey) keyIndex.try_emplace(LowerKey(entries[i].key), i);
  }
}

TInifile::TInifile() { Clear(); }

TInifile::~TInifile() { Unlock(); }

void TInifile::Clear() {
  // Releases the lock while the mutex still carries the old file's path; resetting lockUsable
  // below makes the next Lock set a new one.
  Unlock();
  sections.clear();
  auto root = std::make_unique<TIniSection>();
  root->isRoot = true;
  rootSection = root.get();
  sections.push_back(std::move(root));
  currentSection = nullptr;
  fileName.clear();
  lockUsable = false;
  loadError = 0;
  unreadable = false;
  notText = false;
}

std::wstring TInifile::LockPath(const std::wstring& path) {
  const std::string bytes = utf::Encode(path);
  size_t slash = path.find_last_of(L'/');
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  char hash[16];
  // A 32-bit hash prints as at most 8 hexadecimal digits, so 16 bytes hold it with its terminator.
  std::snprintf(hash, sizeof hash, "%x", MakeHash32(bytes.data(), bytes.size()));
  return plat::UserRuntimeDir() + L"/" + name + L"_" + utf::Decode(hash) + L".lock";
}

bool TInifile::Lock() {
  if (!lockUsable) {
    // Without a safe runtime directory the file is still never torn (saves replace it in one
    // rename); only the ordering of concurrent saves is lost.
    if (!plat::PreparePrivateDir(plat::UserRuntimeDir())) return true;
    mutex.SetPath(LockPath(fileName));
    lockUsable = true;
  }
  return mutex.Acquire(plat::kWaitForever);
}

// The lock file goes with the lock, so the runtime directory does not gain a file for every
// settings location ever used.
void TInifile::Unlock() { mutex.ReleaseAndRemove(); }

int TInifile::LoadFile(const std::wstring& path) {
  Clear();
  fileName = path;
  if (!Lock()) {
    loadError = plat::LastError();
    unreadable = true;
    return 0;
  }
  std::string text;
  bool read = plat::ReadWholeFile(fileName, &text);
  // The error is fetched before Unlock, whose own system calls could overwrite it.
  loadError = read ? 0 : plat::LastError();
  Unlock();
  if (!read) {
    // A file that is there but unreadable must not be replaced by a save of defaults.
    unreadable = !plat::Is(loadError, plat::ERROR_FILE_NOT_FOUND) &&
                 !plat::Is(loadError, plat::ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (text.find('\0') != std::string::npos) {
    // loadError stays 0 here because the read itself succeeded; WriteIni supplies an error code
    // for this case.
    notText = unreadable = true;
    return 0;
  }
  Parse(text);
  return 1;
}

// Adds to whatever sections exist and begins in the root, so a second call without Clear
// accumulates.
void TInifile::Parse(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  TIniSection* cur = rootSection;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;

    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;  // empty, or blanks alone
    std::string_view body = line.substr(start);

    if (body[0] == '[') {
      size_t close = body.find_last_of(']');
      // A '[' line without ']' skips the key branch too and falls through to AddVerbatim.
      if (close != std::string_view::npos) {
        auto sec = std::make_unique<TIniSection>();
        // For "[a]b] x" the last ']' is at 4, so the name is the 3 bytes "a]b" and the rest is
        // dropped. Blanks inside the brackets stay part of the name.
        sec->name.assign(body.substr(1, close - 1));
        cur = sec.get();
        sections.push_back(std::move(sec));
        continue;
      }
    } else if (IsAlnum(body[0])) {
      size_t eq = body.find('=');
      if (eq != std::string_view::npos) {
        std::string_view key = Trim(body.substr(0, eq));
        std::string_view value = Trim(body.substr(eq + 1));
        // Tested before the quotes come off: k= stays verbatim, while k="" becomes a key with an
        // empty value, which is how BuildText writes one.
        bool valid = !value.empty();
        if (valid && value[0] == '"') {
          size_t last = value.find_last_of('"');
          if (last == 0) {
            valid = false;
          } else {
            // For "x" y the last quote is at 2, leaving the single byte x; inner quotes survive,
            // as in "a"b", which gives a"b.
            value = value.substr(1, last - 1);
          }
        }
        if (valid) {
          // The result is ignored on purpose of the flow: an over-long key line is dropped here
          // and not kept as verbatim.
          cur->AddKey(key, value);
          continue;
        }
      }
    }
    cur->AddVerbatim(line);
  }
}

// Sections are held by unique_ptr, so the returned pointer stays valid while the vector grows,
// until that section is erased.
TIniSection* TInifile::FindSection(std::string_view name) {
  for (auto& s : sections) {
    if (!s->isRoot && EqualNoCase(s->name, name)) return s.get();
  }
  return nullptr;
}

bool TInifile::SelectSection(const char* name) {
  // Taken before an empty current section is dropped: the name may be that section's own.
  const std::string n = name ? name : "";
  if (currentSection && currentSection != rootSection && currentSection->Entries().empty()) {
    for (auto it = sections.begin(); it != sections.end(); ++it) {
      if (it->get() == currentSection) {
        sections.erase(it);
        break;
      }
    }
  }
  // Cleared before the checks below, so a refused name leaves no section current and no pointer to
  // the section just erased.
  currentSection = nullptr;
  if (n.empty()) {
    currentSection = rootSection;
    return true;
  }
  if (HasLineBreakOrNul(n) || n.size() > kMaxEntryLen) return false;
  currentSection = FindSection(n);
  if (!currentSection) {
    auto sec = std::make_unique<TIniSection>();
    sec->name.assign(n);
    currentSection = sec.get();
    sections.push_back(std::move(sec));
  }
  return true;
}

int TInifile::RemoveSection(const char* name) {
  if (!name || !name[0]) {
    // The root stays in place as the home of the lines before the first header.
    if (rootSection->Entries().empty()) return 0;
    rootSection->Clear();
    // The root object survives, yet it is deselected like any removed section, so the caller must
    // select again.
    if (currentSection == rootSection) currentSection = nullptr;
    return 1;
  }
  TIniSection* sec = FindSection(name);
  if (!sec) return 0;
  // Must come before the erase, which destroys the section and would leave currentSection
  // dangling.
  if (currentSection == sec) currentSection = nullptr;
  for (auto it = sections.begin(); it != sections.end(); ++it) {
    if (it->get() == sec) {
      sections.erase(it);
      break;
    }
  }
  return 1;
}

int TInifile::RemoveKey(const char* key) {
  if (!currentSection || !key) return 0;
  return currentSection->RemoveKey(key) ? 1 : 0;
}

int TInifile::PutText(const char* key, const char* value) {
  if (!value) return RemoveKey(key);
  if (!currentSection || !key) return 0;
  // Quotes and outer blanks in a value are allowed, since it is written between quotes and read up
  // to the last quote of the line.
  if (!IsWritableKey(key) || HasLineBreakOrNul(value)) return 0;
  return currentSection->AddKey(key, value);
}

int TInifile::GetText(const char* key, char* buf, int size, const char* def, int* notFound) {
  TIniEntry* e = (currentSection && key) ? currentSection->FindKey(key) : nullptr;
  // Set before the buffer check, so a call with a null buf can still test whether a key exists.
  if (notFound) *notFound = e ? 0 : 1;
  std::string_view src = e ? std::string_view(e->value) : std::string_view(def ? def : "");
  if (!buf || size <= 0) return 0;
  // One byte is kept for the terminator: size 100 copies at most 99 bytes. A default is cut the
  // same way.
  size_t n =
      src.size() < static_cast<size_t>(size - 1) ? src.size() : static_cast<size_t>(size - 1);
  std::memcpy(buf, src.data(), n);
  buf[n] = 0;
  return static_cast<int>(n);
}

bool TInifile::GetString(const char* key, std::string* value, const char* def) {
  TIniEntry* e = (currentSection && key) ? currentSection->FindKey(key) : nullptr;
  value->assign(e ? e->value : std::string(def ? def : ""));
  return e != nullptr;
}

int TInifile::PutNumber(const char* key, int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  return PutText(key, buf);
}

int TInifile::PutNumber64(const char* key, int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  return PutText(key, buf);
}

int32_t TInifile::GetNumber(const char* key, int32_t def) {
  char buf[112];
  if (GetText(key, buf, 100, "") == 0) return def;
  // Keeps the low 32 bits, so "4294967295" reads as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ParseDecimal(buf))));
}

int64_t TInifile::GetNumber64(const char* key, int64_t def) {
  char buf[112];
  // A value without digits has a non-zero length and therefore gives 0, not def.
  if (GetText(key, buf, 100, "") == 0) return def;
  return ParseDecimal(buf);
}

void TInifile::MoveKeyToFront() {
  if (!currentSection) return;
  currentSection->MoveKeyToFront("ini_version");
}

bool TInifile::BuildText(std::string* text) const {
  // The text grows in a reserved buffer whose AddUsed keeps 64 KiB of room ahead, enough for
  // any one line; the buffer's end is the size limit of the file.
  VBuf vbuf;
  if (!vbuf.AllocBuf(64 * 1024, kMaxIniText)) return false;
  uint8_t* p = vbuf.Buf();
  // Copies without a bounds check and relies on the room ahead: a full entry of 0xFFF5 (65525)
  // bytes plus =, two quotes and LF is 65529, under 65536. After a false return p is null, so the
  // caller must stop at once.
  auto put = [&](std::string_view a, std::string_view b, std::string_view c,
                 std::string_view d) -> bool {
    uint8_t* q = p;
    for (std::string_view s : {a, b, c, d}) {
      std::memcpy(q, s.data(), s.size());
      q += s.size();
    }
    *q++ = '\n';
    p = vbuf.AddUsed(static_cast<uint64_t>(q - p));
    return p != nullptr;
  };
  for (const auto& sec : sections) {
    // A header with no lines under it is therefore not written and is gone after the next load.
    if (sec->Entries().empty()) continue;
    if (sec->name.size() > kMaxEntryLen) {
      DebugPrint("Too long entry in TInifile::WriteIni\n");
      continue;
    }
    if (!sec->isRoot && !put("[", sec->name, "]", "")) return false;
    for (const TIniEntry& e : sec->Entries()) {
      // AddKey applies the same limit, but FindKey hands out modifiable entries, and put depends
      // on this bound.
      if (e.key.size() + e.value.size() > kMaxEntryLen) {
        DebugPrint("Too long entry in TInifile::WriteIni\n");
        continue;
      }
      bool ok = e.hasKey ? put(e.key, "=\"", e.value, "\"") : put(e.value, "", "", "");
      if (!ok) return false;
    }
  }
  text->assign(reinterpret_cast<const char*>(vbuf.Buf()), vbuf.UsedSize());
  // A first line that begins with the bytes of a byte-order mark would lose them on the next
  // read, which skips a mark at the start; a mark ahead of it is skipped instead.
  if (text->starts_with(kByteOrderMark)) {
    // The limit is checked again because the mark adds three bytes to a text that may already be
    // full.
    if (text->size() + kByteOrderMark.size() > kMaxIniText) return false;
    text->insert(0, kByteOrderMark);
  }
  return true;
}

int TInifile::WriteIni() {
  if (fileName.empty()) {
    plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (unreadable) {
    // loadError is 0 when the file was read but held NUL bytes; access denied is reported then.
    plat::SetLastError(loadError ? loadError : plat::ErrorFor(plat::ERROR_ACCESS_DENIED));
    return 0;
  }
  std::string text;
  if (!BuildText(&text)) {
    plat::SetLastError(plat::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The text is built beforehand, so the lock covers only the comparison and the replacement.
  if (!Lock()) return 0;
  // A file that holds these very bytes already is left alone: most runs change nothing, and a
  // replacement costs two flushes to the disk.
  std::string current;
  bool ok = (plat::ReadWholeFile(fileName, &current) && current == text) ||
            plat::SaveFileAtomic(fileName, text.data(), text.size());
  // Carries the save's error past Unlock, which might change it.
  plat::Error err = plat::LastError();
  Unlock();
  plat::SetLastError(err);
  return ok ? 1 : 0;
}
