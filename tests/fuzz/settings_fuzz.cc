// Fuzz target: the settings file. The bytes are read as INI text in memory (any bytes, NULs
// included), and as the settings file of a Settings load in a temporary directory.
// Invariants: writing what was read and reading it again gives the same text (nothing is
// lost or changed by a second round), and the same for a whole load and save of the settings
// model: saving what was loaded from a saved file changes nothing. A file with a repeated
// section may change once more: the INI layer's lookups find the first section of a name, so
// when a save empties that one (a history list turned off), the repeat takes its place at the
// next load; after that round it settles too.
//
// A load takes the file's lock in the per-user runtime directory, as every load does; the
// lock file goes again with the lock. Everything else stays in the temporary directory.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "fuzz_util.h"
#include "settings/ini_file.h"
#include "settings/settings.h"

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The text of the INI file as written after parsing text.
std::string Reparsed(std::string_view text) {
  TInifile ini;
  ini.Parse(text);
  std::string out;
  FUZZ_CHECK(ini.BuildText(&out));
  // The lookups a settings load makes, on whatever sections came out.
  for (int i = 0; i < ini.SectionCount(); i++) {
    const TIniSection* sec = ini.Section(i);
    if (sec->isRoot || !ini.SelectSection(sec->name.c_str())) continue;
    for (const TIniEntry& e : ini.CurrentSection()->Entries()) {
      // A key holding a NUL cannot be named through the C-string lookups.
      if (!e.hasKey || e.key.find('\0') != std::string::npos) continue;
      std::string value;
      FUZZ_CHECK(ini.GetString(e.key.c_str(), &value));
      (void)ini.GetNumber64(e.key.c_str(), 0);
      break;
    }
  }
  return out;
}

// Loads the settings file at dir and saves it; returns the file as saved.
std::string LoadAndSave(const std::filesystem::path& dir) {
  Settings s;
  const std::wstring wdir = fuzz::Wide(dir.string());
  if (!s.Load(wdir.c_str(), nullptr, nullptr)) return std::string();
  FUZZ_CHECK(s.Save() == 1);
  return ReadAll(dir / "Tarnwick2.ini");
}

bool RepeatsASection(std::string_view text) {
  TInifile ini;
  ini.Parse(text);
  std::set<std::string> names;
  for (int i = 1; i < ini.SectionCount(); i++) {
    std::string name = ini.Section(i)->name;
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!names.insert(name).second) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);

  const std::string once = Reparsed(text);
  FUZZ_CHECK(Reparsed(once) == once);

  if (text.find('\0') != std::string_view::npos) return 0;  // no settings file: refused
  const std::filesystem::path& dir = fuzz::TempDir();
  WriteAll(dir / "Tarnwick2.ini", text);
  std::string saved = LoadAndSave(dir);
  if (saved.empty()) return 0;
  if (RepeatsASection(text)) saved = LoadAndSave(dir);
  FUZZ_CHECK(LoadAndSave(dir) == saved);
  return 0;
}
