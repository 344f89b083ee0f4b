// TInifile: the settings file as sections of keys, read whole, changed in memory, written whole.
//
// Every line that is not a key or a section header (comments, odd text) is kept verbatim in
// its place, as are keys and whole sections the program does not know, so hand edits survive
// a save. Texts are the file's own bytes (UTF-8 by the settings code's convention); key and
// section names compare case-insensitively in the ASCII sense.
//
// File syntax (reading):
//   - A UTF-8 byte-order mark at the start is skipped. None is written, unless the first line
//     itself begins with those bytes: a mark ahead of it keeps them part of the line.
//   - Lines end at CR or LF; runs of them are one separator, so empty lines vanish. Blanks
//     and tabs before the first character are skipped for classifying the line; a line of
//     blanks alone is an empty line.
//   - "[name]": a section header, the name being the text up to the last ']' of the line.
//     Every header opens a new section, even a second one of a known name; lookups find the
//     first, the later one is kept and written back. A '[' line without ']' is verbatim.
//   - A line that starts with a letter or digit and holds '=' is a key line: the key is the
//     text before the first '=', the value the text after it, both trimmed of blanks, tabs,
//     CR and LF. A value starting with '"' is the text up to the last '"' of the line (what
//     follows that quote is dropped). An empty value, or a quote without a partner, makes the
//     line verbatim. A repeated key in one section replaces the earlier value in its place.
//   - Anything else is kept verbatim, leading blanks included.
//   - A line (or key + value) longer than kMaxEntryLen bytes is dropped, with a debug line.
// Writing: the root section's lines first, then "[name]" and the lines of every section that
// has any; key lines as key="value", verbatim lines as they were; every line ends with LF.
//
// Saving never leaves a torn file: the text goes to a temporary file that replaces the
// settings file in one rename (platform/settings_store.h). Loads and saves of one file are
// ordered between processes by a lock file named after the file (see LockPath).
//
// One object belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/lock_file.h"

// Longest key + value (or verbatim line) an entry may hold; a written line then fits the
// 64 KiB a write-buffer step guarantees.
constexpr size_t kMaxEntryLen = 0xFFF5;
// Most bytes of file text a save may produce.
constexpr uint64_t kMaxIniText = 0xA00000;

struct TIniEntry {
  bool hasKey = false;  // false: a line kept verbatim
  std::string key;
  std::string value;  // the value, or the whole verbatim line
};

// One section. Lookups by key go through an index, so reading a file with many keys takes
// time in proportion to its size.
class TIniSection {
 public:
  bool isRoot = false;  // the unnamed section of the lines before the first header
  std::string name;

  const std::vector<TIniEntry>& Entries() const { return entries; }
  // The first entry with that key (ASCII case-insensitive), or null.
  TIniEntry* FindKey(std::string_view key);
  // Sets key to value: an existing entry keeps its place, otherwise one is appended. Refuses
  // (0) an entry longer than kMaxEntryLen.
  int AddKey(std::string_view key, std::string_view value);
  void AddVerbatim(std::string_view line);
  // Removes the first entry with that key; false when there is none.
  bool RemoveKey(std::string_view key);
  // Moves the first entry with that key to the front of the section.
  void MoveKeyToFront(std::string_view key);
  void Clear();

 private:
  void Reindex();

  std::vector<TIniEntry> entries;
  // Lower-cased key -> position in entries of the first entry with that key.
  std::unordered_map<std::string, size_t> keyIndex;
};

class TInifile {
 public:
  TInifile();
  ~TInifile();
  TInifile(const TInifile&) = delete;
  TInifile& operator=(const TInifile&) = delete;

  // Forgets everything, then remembers path and reads the file under the lock. Returns 1 when
  // the file was read, 0 when it was not (the object then holds only the empty root section;
  // LastLoadError() says why: ERROR_FILE_NOT_FOUND when there was no file).
  int LoadFile(const std::wstring& path);
  // Parses text as the content of a file into the current state (used by LoadFile; tests
  // feed text directly).
  void Parse(std::string_view text);
  uint32_t LastLoadError() const { return loadError; }
  // The file exists but could not be read, or holds binary data (NUL bytes) and so is no
  // settings file: it was not parsed, and a save never replaces it.
  bool Unreadable() const { return unreadable; }
  bool NotText() const { return notText; }

  // Frees all sections, forgets the file name and the current section, drops the lock.
  void Clear();

  // Selects a section, creating it at the end when missing; null or "" selects the root. An
  // empty section that was current (other than the root) is dropped first. A name holding CR,
  // LF or NUL cannot be written and is refused (false, no section current).
  bool SelectSection(const char* name);
  // Drops the first section of that name (the root's lines when name is null or ""). 1, or 0
  // when there is none.
  int RemoveSection(const char* name);
  // Drops the first entry of the current section with that key. 1, or 0 when none.
  int RemoveKey(const char* key);

  // Sets key in the current section; value null removes it. 0 without a current section, for
  // an over-long entry, and for a key or value that could not be read back as written (a key
  // not starting with a letter or digit, holding '=', CR, LF or NUL or surrounding blanks; a
  // value holding CR, LF or NUL).
  int PutText(const char* key, const char* value);
  // Copies the value of key (or def when absent) into buf: at most size - 1 bytes and a
  // terminator. *notFound (when given) is 1 when the key is absent, else 0. Returns the bytes
  // copied.
  int GetText(const char* key, char* buf, int size, const char* def = "", int* notFound = nullptr);
  // The whole value; false (and *value = def) when the key is absent.
  bool GetString(const char* key, std::string* value, const char* def = "");

  int PutNumber(const char* key, int32_t v);
  int PutNumber64(const char* key, int64_t v);
  // Decimal value of key (leading blanks, optional sign, digits up to the first non-digit;
  // no digits give 0); def when the key is absent or its value empty.
  int32_t GetNumber(const char* key, int32_t def);
  int64_t GetNumber64(const char* key, int64_t def);

  // Moves the entry "ini_version" of the current section to the front of that section.
  void MoveKeyToFront();

  // Builds the file text (at most kMaxIniText bytes) and replaces the file under the lock.
  // Returns 1, or 0 when the text does not fit, the lock or the save fails, or the file
  // existed but could not be read (writing then would lose what it holds).
  int WriteIni();
  // The file text as WriteIni would write it; false when it exceeds kMaxIniText.
  bool BuildText(std::string* text) const;

  // The cross-process lock of the file at path: "<name>_<hash>.lock" in the user's runtime
  // directory, name = the text after the last '/', hash = MakeHash32 of the path's UTF-8 in
  // lower-case hexadecimal. Two processes naming the file by the same text share it.
  static std::wstring LockPath(const std::wstring& path);

  const std::wstring& FileName() const { return fileName; }
  int SectionCount() const { return static_cast<int>(sections.size()); }
  const TIniSection* Section(int i) const { return sections[i].get(); }
  const TIniSection* CurrentSection() const { return currentSection; }

 private:
  TIniSection* FindSection(std::string_view name);
  bool Lock();
  void Unlock();

  std::vector<std::unique_ptr<TIniSection>> sections;  // in file order; [0] is the root
  std::wstring fileName;
  TIniSection* currentSection = nullptr;
  TIniSection* rootSection = nullptr;
  plat::LockFile mutex;     // named after fileName once one is known
  bool lockUsable = false;  // the runtime directory is safe; else loads and saves run unlocked
  uint32_t loadError = 0;
  bool unreadable = false;  // the file exists but could not be read (or is no text)
  bool notText = false;     // the file holds NUL bytes
};
