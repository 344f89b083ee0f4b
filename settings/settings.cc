/*
 * Moves the settings between the program's fields and one INI file. Load picks the directory,
 * reads the file into `ini`, sets an older generation aside, then fills the fields from the main
 * section, the histories, the jobs and the finish actions; Save puts them back into the same `ini`
 * and writes it whole, so lines unknown here survive. The current section of `ini` is shared
 * state: each read or write step selects its own section before it touches keys. One table of
 * integer keys drives reading and writing of the main section alike. The lists are changed through
 * the Add functions, which refuse texts that the file could not hold on one line.
 */
#include "settings/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>

#include "foundation/case_map.h"
#include "foundation/res_strings.h"
#include "foundation/units.h"
#include "foundation/utf.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/settings_store.h"

namespace {

// The command a job without --cmd= runs unless the settings say otherwise: diff.
constexpr int32_t kDefaultCopyMode = 1;

constexpr const wchar_t* kDefaultIniName = L"Tarnwick2.ini";
constexpr const char* kDefaultLogName = "Tarnwick.log";
constexpr size_t kMaxLogNameBytes = 259;
constexpr const char* kMainSection = "main";

// The position in this array is the history's index: ReadHistories, WriteHistories and the `texts`
// argument of AddHistory all count in this order, so moving a name would swap lists.
constexpr const char* kHistorySections[kHistoryCount] = {
    "src_history",      "dst_history",    "del_history",     "include_history", "exclude_history",
    "fromdate_history", "todate_history", "minsize_history", "maxsize_history"};

// kNo keys are read but left alone by a save, so a hand-written line keeps its own value even
// where ReadMain has limited the field. kUnlessDefault removes the line once the field is back at
// its default.
enum class Write { kYes, kNo, kUnlessDefault };

// One integer key of section "main": its field (32- or 64-bit), default and whether Save
// writes it. Limits and legacy keys are applied after all keys are read.
struct IntKey {
  const char* key;
  // One of the two member pointers is null in each row; ReadMain and WriteMain test `i32` and
  // otherwise take `i64`.
  int32_t Settings::*i32;
  int64_t Settings::*i64;
  // Wide enough for both kinds; ReadMain narrows it for a 32-bit field.
  int64_t def;
  Write write;
};

// The key in the file is the spelling of the field itself, so renaming a field here renames its
// key and settings stored under the old one are no longer found.
#define KEY32(name, def, w) \
  { #name, &Settings::name, nullptr, def, Write::w }
#define KEY64(name, def, w) \
  { #name, nullptr, &Settings::name, def, Write::w }

// In the order a new file lists them (ini_version goes first, see WriteMain).
const IntKey kIntKeys[] = {
    KEY32(bufsize, 512, kYes),
    KEY32(max_runnum, 5, kYes),
    KEY32(max_ovlnum3, 8, kYes),
    KEY32(max_ovlsize, 1, kYes),
    KEY32(max_openfiles, 256, kNo),
    KEY32(max_attrsize2, 0, kNo),
    KEY32(max_dirsize2, 0, kNo),
    KEY32(max_movesize, 128, kNo),
    KEY32(max_digestsize, 128, kNo),
    KEY32(max_clustersize, 16384, kNo),
    KEY32(min_clustersize, 512, kNo),
    KEY32(write_truncate, 1, kNo),
    KEY64(nonbuf_minsize_ntfs2, 64, kYes),
    KEY64(nonbuf_minsize_fat, 128, kYes),
    KEY64(timediff_grace, 0, kYes),
    KEY32(is_readosbuf, 0, kYes),
    KEY32(writeshare_open, 0, kYes),
    KEY32(max_history, 10, kYes),
    KEY32(default_copy_mode, kDefaultCopyMode, kYes),
    KEY64(default_copy_flags, static_cast<int64_t>(kDefaultCopyFlags), kNo),
    KEY64(default_copy_unflags, 0, kNo),
    KEY32(skip_empty_dir, 1, kYes),
    KEY32(force_start, 0, kYes),
    KEY32(ignore_error, 1, kYes),
    KEY32(estimate_mode, 0, kYes),
    KEY32(disk_mode, 0, kYes),
    KEY32(netdrv_mode, 0, kYes),
    KEY32(acl_reset, 0, kNo),
    KEY32(is_toplevel, 0, kYes),
    KEY32(is_errlog, 1, kYes),
    KEY32(filelog_mode, 1, kYes),
    KEY32(aclerr_log, 0, kYes),
    KEY32(streamerr_log, 0, kYes),
    KEY32(debug_flags, 0, kNo),
    KEY32(debug_main_flags, 0, kNo),
    KEY32(test_mode, 0, kYes),
    KEY32(is_samedir_rename, 1, kYes),
    KEY32(exec_confirm, 0, kYes),
    KEY32(lcid, -1, kYes),
    KEY32(wait_lv, 5, kNo),
    KEY32(is_autoslow_io2, 1, kNo),
    KEY32(speed_level, 11, kYes),
    KEY32(priority, -1, kNo),
    KEY32(lowIo, 0, kYes),
    KEY32(overwrite_del, 0, kYes),
    KEY32(acl, 0, kYes),
    KEY32(stream, 0, kYes),
    KEY32(verify, 0, kYes),
    KEY32(no_sacl, 0, kNo),
    KEY32(notate2, 0, kUnlessDefault),
    KEY32(cpuAffinity, 2, kUnlessDefault),
    KEY32(preAlloc2, 3, kUnlessDefault),
    KEY32(use_overlapio, 1, kYes),
    KEY32(hash_mode3, 6, kYes),
    KEY32(verifyMode, 1, kYes),
    KEY32(verifyRemove, 0, kYes),
    KEY32(verifyInfo, 0, kYes),
    KEY32(hashAdd, 0, kYes),
    KEY32(nsa_del, 0, kYes),
    KEY32(deldir_with_filter, 0, kYes),
    KEY32(move_attr, 0, kYes),
    KEY32(serial_move, 1, kYes),
    KEY32(serial_verify_move, 1, kYes),
    KEY32(del_sync, 0, kYes),
    KEY32(reparse2, 1, kYes),
    KEY32(linkdest, 0, kYes),
    KEY32(max_linkhash, 300000, kNo),
    KEY32(allow_cont_fsize, 1073741824, kNo),
    KEY32(recreate, 0, kNo),
    KEY32(extend_filter, 0, kYes),
    KEY32(taskbarMode, 0, kYes),
    KEY32(finish_notify, 1, kYes),
    KEY32(finish_notify_tout, 20, kNo),
    KEY32(prevent_sleep, 1, kYes),
    KEY32(dlsvt, 0, kYes),
    KEY32(large_fetch, 1, kYes),
    KEY32(dirsel, 0, kYes),
    KEY32(updCheck, 1, kYes),
    KEY64(lastUpdCheck, 0, kYes),  // default: now
    KEY32(infoSpan2, 1, kYes),
    KEY32(live_status, 1, kYes),  // progress line on a terminal
    KEY32(status_fontsize, 0, kYes),
};

#undef KEY32
#undef KEY64

// A line break (or a NUL inside a std::wstring) cannot stand in a value of the file.
bool HasLineBreak(std::wstring_view s) {
  // The length 3 is given explicitly because a view built from the bare literal would end before
  // its NUL and search for CR and LF alone.
  return s.find_first_of(std::wstring_view(L"\r\n\0", 3)) != std::wstring_view::npos;
}

// Cuts UTF-8 text to at most maxBytes, backing up to the start of a character the cut
// would split.
void CutUtf8(std::string* s, size_t maxBytes) {
  if (s->size() <= maxBytes) return;
  size_t n = maxBytes;
  // The byte at `n` is the first one cut off; while it is a continuation byte (10xxxxxx), the cut
  // lies inside a character. Three steps back are enough for the longest, four-byte form. With C3
  // A9 and a limit of 1, the byte at 1 is A9, so `n` drops to 0 and the half character goes too.
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>((*s)[n]) & 0xC0) == 0x80;
       ++back) {
    --n;
  }
  s->resize(n);
}

// The limit counts UTF-8 bytes and is applied before decoding; SIZE_MAX means no cut. An absent
// key gives an empty text, so a caller that must tell absent from empty passes `found`.
std::wstring ReadWide(TInifile& ini, const char* key, size_t maxBytes, bool* found = nullptr) {
  std::string v;
  bool f = ini.GetString(key, &v);
  if (found) *found = f;
  CutUtf8(&v, maxBytes);
  return utf::Decode(v);
}

// Stores a wide text; a text the file cannot hold removes the key, so a stale value never
// stands in for it.
void PutWide(TInifile& ini, const char* key, const std::wstring& value) {
  if (!ini.PutText(key, utf::Encode(value).c_str())) ini.RemoveKey(key);
}

// Case-insensitive order of job titles (per character, by the Unicode case map).
int CompareNoCase(const std::wstring& a, const std::wstring& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    wchar_t x = UpperChar(a[i]), y = UpperChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When the common part is equal the shorter title comes first, so "ab" sorts before "ABC". Zero
  // needs equal length as well, and AddJob takes it to mean the same job.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The user's language as a Windows language number: Japanese or U.S. English.
int32_t UserDefaultLcid() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first variable that is set and not empty decides, even if a later one differs: LC_ALL=C
    // with LANG=ja_JP.UTF-8 gives 1033. Only the first two letters are compared.
    if (v && v[0]) return std::strncmp(v, "ja", 2) == 0 ? 1041 : 1033;
  }
  return 1033;
}

// Parses "x,y,w,h" (separated by commas, blanks or tabs); missing numbers stay -10000.
void ParseWinPos(const std::string& text, int32_t pos[4]) {
  // Separators are skipped in runs, so an empty field does not hold its place: "10, -5,,7" gives
  // 10, -5, 7 and leaves the fourth number at -10000. A field without digits counts as 0, and
  // "12x4" as 12.
  for (int i = 0; i < 4; ++i) pos[i] = -10000;
  const char* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    // Unsigned arithmetic lets an overlong number wrap instead of overflowing a signed type, and
    // lets -2147483648 be formed, whose positive value does not fit in int32_t.
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint32_t>(*p++ - '0');
    pos[i] = static_cast<int32_t>(neg ? 0 - v : v);
    while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;  // rest of a malformed number
  }
}

std::string SectionName(const char* prefix, int n) {
  return std::string(prefix) + std::to_string(n);
}

struct BuiltInAction {
  uint32_t titleId;  // the program's string with the title in the current language
  uint32_t flags;
  // -1 is also what ReadFinishActions fills in for a missing "shutdown_time".
  int32_t shutdownTime;
};

// The four built-in finish actions: normal end, standby, hibernation, shutdown.
constexpr BuiltInAction kBuiltInActions[4] = {
    {142, 0 | kFinishBuiltIn, -1},
    {143, 64 | kFinishBuiltIn, 60},
    {144, 128 | kFinishBuiltIn, 60},
    {145, 256 | kFinishBuiltIn, 60},
};

}  // namespace

// The pointers lead to string literals of the table and stay valid for the whole run. Names that a
// save leaves out are listed too; "ini_version" and "filelog_flags" are not, as they have no row
// in the table.
std::vector<const char*> MainNumberKeyNames() {
  std::vector<const char*> names;
  for (const IntKey& k : kIntKeys) names.push_back(k.key);
  return names;
}

// Gives the same start value that ReadMain uses when the key is absent, so an object that was
// never loaded does not hold a check time of 0.
Settings::Settings() { lastUpdCheck = static_cast<int64_t>(std::time(nullptr)); }

// Compares the text of the path only and resolves no links. An empty path counts as a system
// location. The last test takes whatever begins with "/lib", without looking for the end of the
// name, which is how "/lib64" and "/libexec" match.
bool Settings::IsSystemLocation(const std::wstring& dir) {
  static const wchar_t* const kTrees[] = {L"/usr",  L"/bin", L"/sbin", L"/opt",  L"/snap",
                                          L"/nix",  L"/gnu", L"/etc",  L"/boot", L"/var/lib",
                                          L"/proc", L"/sys", L"/dev",  L"/app"};
  if (dir.empty() || dir == L"/") return true;
  for (const wchar_t* tree : kTrees) {
    std::wstring_view t(tree);
    // The match must end at a path separator or at the end of the text: "/usr/local" lies in
    // "/usr", but "/usrdata" does not.
    if (dir.compare(0, t.size(), t) == 0 && (dir.size() == t.size() || dir[t.size()] == L'/')) {
      return true;
    }
  }
  // /lib, /lib32, /lib64, /libx32, /libexec ...
  return dir.compare(0, 4, L"/lib") == 0;
}

// The directory of the program wins when it is no system location, the user can write to it and
// others cannot; otherwise the per-user directory is named, which the caller has to create. On
// false, `iniDir` is left untouched.
bool Settings::FindIniDir(const std::wstring& programPath, std::wstring* iniDir, bool* perUser) {
  *perUser = false;
  size_t slash = programPath.find_last_of(L'/');
  if (slash != std::wstring::npos) {
    // A program directly under the root would otherwise give an empty directory name; "/" is then
    // turned down by IsSystemLocation, so the per-user directory is used.
    std::wstring dir = slash == 0 ? L"/" : programPath.substr(0, slash);
    // A program in a directory that others can write to must not read a settings file that
    // somebody planted beside it: its commands would run as the user.
    if (!IsSystemLocation(dir) && plat::IsUserWritableDir(dir) && plat::IsGuardedFromOthers(dir)) {
      *iniDir = dir;
      return true;
    }
  }
  std::wstring base;
  if (!plat::UserConfigHome(&base)) return false;
  *iniDir = base + L"/twk";
  *perUser = true;
  return true;
}

// Returns 0 when no directory can be found or made, when the existing file cannot be read, or when
// an older file cannot be set aside; the fields then keep the values they had. A missing file is
// no failure: the defaults are used and written out.
int Settings::Load(const wchar_t* userDir, const wchar_t* oldDirArg, const wchar_t* iniNameArg,
                   const wchar_t* programPath) {
  iniName = (iniNameArg && iniNameArg[0]) ? iniNameArg : kDefaultIniName;
  oldDir.clear();  // nothing to migrate from on this platform
  if (userDir && userDir[0]) {
    // A directory given by the caller is used without the tests of FindIniDir and is not created
    // here.
    iniDir = userDir;
  } else {
    const std::wstring program = programPath ? std::wstring(programPath) : ProgramPath();
    bool perUser = false;
    if (!FindIniDir(program, &iniDir, &perUser)) return 0;
    if (perUser && !CreateDirTree(iniDir.c_str(), 0700)) return 0;
  }
  while (iniDir.size() > 1 && iniDir.back() == L'/') iniDir.pop_back();
  const std::wstring path = IniPath();

  const std::wstring shown = utf::Decode(DisplayUtf8(path, true));
  // Both messages belong to one load, so they are emptied before the first step that can set them.
  loadProblem.clear();
  loadNotice.clear();
  bool read = ini.LoadFile(path) != 0;
  // LoadFile also returns 0 when there is no file, which is normal on a first start. Only a file
  // that exists and cannot be read ends the load here.
  if (!read && ini.Unreadable()) {
    loadProblem = ini.NotText()
                      ? L"The settings file holds binary data; it was left as it is: " + shown
                      : L"Can't read the settings file (" +
                            utf::Decode(plat::ErrorText(ini.LastLoadError())) +
                            L"); it was left as it is: " + shown;
    return 0;
  }
  ini.SelectSection(kMainSection);
  // A file without "ini_version" yields -1 and so counts as older too. The test needs the main
  // section to be current, hence the selection just before.
  if (read && ini.GetNumber("ini_version", -1) < kIniVersion) {
    // An older generation: keep it aside and start from the defaults.
    if (!plat::RenameReplace(path, path + L".bak")) {
      loadProblem = L"Can't keep the settings file of an older version aside (" +
                    utf::Decode(plat::ErrorText(plat::LastError())) + L"): " + shown;
      // Ending here leaves the old file in place under its own name, with nothing written over it.
      return 0;
    }
    loadNotice =
        L"The settings file was of an older version: kept as " + shown + L".bak, defaults are used";
    // Loading again empties `ini` of the old values. The path was just renamed away, so this
    // normally finds no file, which makes `missing` true below and has a fresh file written at the
    // end.
    read = ini.LoadFile(path) != 0;
  }
  // After another kind of failed load, such as a lock that could not be taken, `missing` stays
  // false: the defaults are used, but no file is written over what may be there.
  bool missing = !read && (plat::Is(ini.LastLoadError(), plat::ERROR_FILE_NOT_FOUND) ||
                           plat::Is(ini.LastLoadError(), plat::ERROR_PATH_NOT_FOUND));

  // Must be known before ReadMain, which chooses the log path by it. The directory counts as well
  // as the file, since whoever can write there can put another file in its place. A missing file
  // has no permissions to ask about, so the directory alone decides.
  guardedFromOthers =
      plat::IsGuardedFromOthers(iniDir) && (missing || plat::IsGuardedFromOthers(path));
  ReadMain();
  ReadHistories();
  ReadJobs();
  ReadFinishActions();
  // The readers leave the last section they tried selected. Going back to the main section also
  // drops that one if the attempt had created it empty.
  ini.SelectSection(kMainSection);
  if (!guardedFromOthers) {
    AddNotice(L"Other users can change the settings file " + shown +
              L": its commands, sounds, web hook, log file and default command are ignored");
  }

  // The result is not passed on: the defaults in memory are usable even when the new file cannot
  // be written, so Load still returns 1.
  if (missing) Save();
  return 1;
}

// Several notices can arise in one load, for instance an older version and an overlong log name;
// they are joined with "; " in the order they came up.
void Settings::AddNotice(const std::wstring& text) {
  if (!loadNotice.empty()) loadNotice += L"; ";
  loadNotice += text;
}

void Settings::ReadMain() {
  ini.SelectSection(kMainSection);
  ini_version = kIniVersion;
  for (const IntKey& k : kIntKeys) {
    int64_t def = k.def;
    // The table cannot hold the current time as a constant, so its 0 for this key is replaced
    // here.
    if (k.i64 == &Settings::lastUpdCheck) def = static_cast<int64_t>(std::time(nullptr));
    if (k.i32) {
      this->*k.i32 = ini.GetNumber(k.key, static_cast<int32_t>(def));
    } else {
      this->*k.i64 = ini.GetNumber64(k.key, def);
    }
  }
  // Fixed in the program: a value in the file is not read, and WriteMain stores 3 again.
  filelog_flags = 3;

  // Limits, and the legacy keys that stand in for absent ones.
  if (max_runnum < 1) max_runnum = 1;  // no limit of 0 or less: every job would wait for ever
  if (max_ovlnum3 < 2) max_ovlnum3 = 1;
  if (max_ovlnum3 >= 1000000) max_ovlnum3 = 1000000;
  if (max_ovlsize < 2) max_ovlsize = 1;
  if (max_ovlsize >= 4095) max_ovlsize = 4095;
  // The buffer must hold `max_ovlnum3` requests, each taking twice `max_ovlsize` MiB plus 32768
  // bytes, rounded up to whole MiB. The defaults 8 and 1 give 16 MiB and 262144 bytes, so 17, and
  // a `bufsize` of 512 stays. This has to follow the limits on both factors.
  int64_t need =
      RoundUp(int64_t{max_ovlnum3} * (int64_t{max_ovlsize} * 2 * kMiB + 32768), kMiB) / kMiB;
  // The largest factors allowed above, 1000000 and 4095, give about 8.19 billion MiB, more than
  // the 32-bit `bufsize` can take; the product itself still fits in 64 bits.
  if (need > INT32_MAX) need = INT32_MAX;
  if (bufsize < need) bufsize = static_cast<int32_t>(need);
  if (max_attrsize2 < 1)
    max_attrsize2 = ini.GetNumber("max_attrsize", 0) / static_cast<int32_t>(kMiB);
  if (max_attrsize2 < 8192) max_attrsize2 = 8192;
  if (max_dirsize2 < 1) max_dirsize2 = ini.GetNumber("max_dirsize", 0) / static_cast<int32_t>(kMiB);
  if (max_dirsize2 < 8192) max_dirsize2 = 8192;
  if (max_movesize < 16) max_movesize = 16;
  if (max_digestsize < 16) max_digestsize = 16;
  // A size that is no multiple of 512 is replaced by the default, not rounded: 1000 becomes 16384.
  if (max_clustersize % 512 != 0) max_clustersize = 16384;
  if (min_clustersize % 512 != 0) min_clustersize = 512;
  // A value out of range goes back to 10 and not to the nearest limit. 0 is allowed and means that
  // no history is kept. ReadHistories sizes its lists by this number, so it must be limited first.
  if (max_history > 1000 || max_history < 0) max_history = 10;
  std::string text;
  // Read as text because the number alone cannot show whether the key was there: an absent key
  // already has the default 6 in `hash_mode3`. Only then is "hash_mode2" consulted, and of its
  // values just 1 and 2 are taken over.
  ini.GetString("hash_mode3", &text);
  if (text.empty()) {
    int32_t legacy = ini.GetNumber("hash_mode2", -1);
    hash_mode3 = (legacy == 1 || legacy == 2) ? legacy : 6;
  } else if (hash_mode3 == 4 || hash_mode3 < 0 || hash_mode3 > 6) {
    hash_mode3 = 6;
  }
  if (infoSpan2 > 2 || infoSpan2 < 0) infoSpan2 = 1;

  hookUrl = ReadWide(ini, "hookurl", 32767);
  hookPost = ReadWide(ini, "hookpost", 32767);
  hookIcon = ReadWide(ini, "hookicon", 32767);
  // `text` is reused here; for an absent key GetString sets it to the empty default, and
  // ParseWinPos then leaves all four numbers at -10000.
  ini.GetString("win_pos", &text);
  ParseWinPos(text, winPos);
  ini.GetString("driveMap", &driveMap);
  CutUtf8(&driveMap, 63);
  ini.GetString("raidMap", &raidMap);
  CutUtf8(&raidMap, 31);
  bool found = false;
  statusFont = ReadWide(ini, "status_font2", 255, &found);
  // The older key is consulted only when the newer one is absent, the environment asks for
  // Japanese and the settings do not force 1033. An empty "status_font2" that counts as present is
  // respected.
  if (!found && UserDefaultLcid() == 1041 && lcid != 1033) {
    statusFont = ReadWide(ini, "status_font", 255);
  }
  if (statusFont.size() > 31) statusFont.resize(31);

  ini.GetString("logfile", &text, kDefaultLogName);
  // Keeps the configured name even when it is not used below. WriteMain does not write "logfile",
  // so the user's line stays in the file as it was.
  logFileKey = utf::Decode(text);
  // A name cut short would be another file's: a name too long is not used at all.
  const bool tooLong = text.size() > kMaxLogNameBytes;
  if (tooLong)
    AddNotice(
        L"The log file named in the settings is longer than 259 bytes: the main log is written "
        L"to " +
        utf::Decode(kDefaultLogName) + L" instead");
  const std::wstring log =
      guardedFromOthers && !tooLong ? logFileKey : utf::Decode(kDefaultLogName);
  // A bare name is placed beside the settings file; a name with a slash is used as it stands, so a
  // relative one depends on the working directory.
  logPath = log.find(L'/') == std::wstring::npos ? iniDir + L"/" + log : log;
}

// The field `default_copy_mode` keeps what the file said, and Save writes that back; callers that
// are about to run a command need this function instead of the field.
int32_t Settings::DefaultCommand() const {
  // Another user could otherwise turn a plain copy into a move or a delete of its sources.
  return guardedFromOthers ? default_copy_mode : kDefaultCopyMode;
}

void Settings::WriteMain() {
  ini.SelectSection(kMainSection);
  // Put in first and then moved to the front, because a file whose main section already has keys
  // would get a new entry at its end.
  ini.PutNumber("ini_version", kIniVersion);
  ini.MoveKeyToFront();
  for (const IntKey& k : kIntKeys) {
    int64_t v = k.i32 ? this->*k.i32 : this->*k.i64;
    if (k.write == Write::kNo) continue;
    if (k.write == Write::kUnlessDefault && v == k.def) {
      // Skipping the write would not be enough: a value stored earlier would stay in the file and
      // come back on the next load, for instance after `cpuAffinity` was set back to 2.
      ini.RemoveKey(k.key);
    } else if (k.i32) {
      ini.PutNumber(k.key, static_cast<int32_t>(v));
    } else {
      ini.PutNumber64(k.key, v);
    }
    // Has no row in the table; written at this point, it follows "filelog_mode" in a new file.
    if (k.i32 == &Settings::filelog_mode) ini.PutNumber("filelog_flags", 3);
  }
  PutWide(ini, "hookurl", hookUrl);
  PutWide(ini, "hookpost", hookPost);
  PutWide(ini, "hookicon", hookIcon);
  char pos[64];
  // Four numbers of up to 11 characters, three commas and the terminator need 48 bytes, so the
  // buffer cannot cut them.
  std::snprintf(pos, sizeof pos, "%d,%d,%d,%d", winPos[0], winPos[1], winPos[2], winPos[3]);
  ini.PutText("win_pos", pos);
  // The cut is made on a copy, so saving does not change the fields in memory.
  std::string map = driveMap;
  CutUtf8(&map, 63);
  if (!ini.PutText("driveMap", map.c_str())) ini.RemoveKey("driveMap");
  map = raidMap;
  CutUtf8(&map, 31);
  if (!ini.PutText("raidMap", map.c_str())) ini.RemoveKey("raidMap");
  std::wstring font = statusFont.substr(0, 31);
  std::string fontBytes = utf::Encode(font);
  CutUtf8(&fontBytes, 255);
  if (!ini.PutText("status_font2", fontBytes.c_str())) ini.RemoveKey("status_font2");
}

void Settings::ReadHistories() {
  // Remembers the length the lists are given here. `max_history` may change afterwards, so
  // AddHistory and WriteHistories use the smaller of the two and never index past the lists.
  historyCapacity = max_history;
  for (int k = 0; k < kHistoryCount; ++k) {
    ini.SelectSection(kHistorySections[k]);
    histories[k].assign(static_cast<size_t>(historyCapacity), std::wstring());
    for (int i = 0; i < historyCapacity; ++i) {
      histories[k][static_cast<size_t>(i)] = ReadWide(ini, std::to_string(i).c_str(), SIZE_MAX);
    }
    // Drops entries left from a time with a larger limit, up to 30 of them and only as far as they
    // are numbered without a gap. With a limit of 10 and keys 0 to 14 in the file, 10 to 14 go and
    // the missing 15 ends the loop. The file itself changes with the next save.
    for (int i = max_history; i < max_history + 30; ++i) {
      if (!ini.RemoveKey(std::to_string(i).c_str())) break;
    }
  }
}

void Settings::WriteHistories() {
  // If the limit was lowered from 10 to 4 since loading, entries 0 to 3 are written and 4 to 9
  // removed. If it was raised, the extra places exist only after the next load.
  int n = max_history < historyCapacity ? max_history : historyCapacity;
  if (n < 0) n = 0;
  for (int k = 0; k < kHistoryCount; ++k) {
    ini.SelectSection(kHistorySections[k]);
    for (int i = 0; i < n; ++i) {
      PutWide(ini, std::to_string(i).c_str(), histories[k][static_cast<size_t>(i)]);
    }
    for (int i = n; i < historyCapacity; ++i) ini.RemoveKey(std::to_string(i).c_str());
  }
}

void Settings::ReadJobs() {
  jobs.clear();
  for (int i = 0; i < kMaxStoredSections; ++i) {
    // Selecting a missing section creates it, so the attempt that ends this loop leaves an empty
    // one behind; the next SelectSection drops it again.
    ini.SelectSection(SectionName("job_", i).c_str());
    bool found = false;
    StoredJob job;
    job.title = ReadWide(ini, "title", 32767, &found);
    // Jobs are numbered without gaps, and the first number without a title ends the list; later
    // sections are not looked at.
    if (!found) break;
    job.src = ReadWide(ini, "src", 32767);
    job.dst = ReadWide(ini, "dst", 32767);
    job.cmd = ReadWide(ini, "cmd", 32767);
    job.includeFilter = ReadWide(ini, "include_filter", 32767);
    job.excludeFilter = ReadWide(ini, "exclude_filter", 32767);
    job.fromDateFilter = ReadWide(ini, "fromdate_filter", 32767);
    job.toDateFilter = ReadWide(ini, "todate_filter", 32767);
    job.minSizeFilter = ReadWide(ini, "minsize_filter", 32767);
    job.maxSizeFilter = ReadWide(ini, "maxsize_filter", 32767);
    job.estimateMode = ini.GetNumber("estimate_mode", 0);
    job.diskMode = ini.GetNumber("disk_mode", 0);
    job.ignoreError = ini.GetNumber("ignore_error", 1);
    job.overwriteDel = ini.GetNumber("overwrite_del", 0);
    job.acl = ini.GetNumber("acl", 0);
    job.stream = ini.GetNumber("stream", 0);
    job.verify = ini.GetNumber("verify", 0);
    job.filter = ini.GetNumber("filter", 0);
    // AddJob sorts by title, so the order in memory can differ from the numbers in the file. A job
    // it refuses is passed over without ending the loop, and a later one with the same title
    // replaces the earlier.
    AddJob(job);
  }
}

void Settings::WriteJobs() {
  int n = 0;
  for (const StoredJob& job : jobs) {
    // Sections are numbered anew from 0 in list order. After the loop `n` is the number of jobs
    // and so the first number that is stale, which is where the removal starts.
    ini.SelectSection(SectionName("job_", n++).c_str());
    PutWide(ini, "title", job.title);
    PutWide(ini, "src", job.src);
    PutWide(ini, "dst", job.dst);
    PutWide(ini, "cmd", job.cmd);
    PutWide(ini, "include_filter", job.includeFilter);
    PutWide(ini, "exclude_filter", job.excludeFilter);
    PutWide(ini, "fromdate_filter", job.fromDateFilter);
    PutWide(ini, "todate_filter", job.toDateFilter);
    PutWide(ini, "minsize_filter", job.minSizeFilter);
    PutWide(ini, "maxsize_filter", job.maxSizeFilter);
    ini.PutNumber("estimate_mode", job.estimateMode);
    ini.PutNumber("disk_mode", job.diskMode);
    ini.PutNumber("ignore_error", job.ignoreError);
    ini.PutNumber("overwrite_del", job.overwriteDel);
    ini.PutNumber("acl", job.acl);
    ini.PutNumber("stream", job.stream);
    ini.PutNumber("verify", job.verify);
    ini.PutNumber("filter", job.filter);
  }
  RemoveSectionsFrom("job_", n);
}

void Settings::ReadFinishActions() {
  finishActions.clear();
  for (int i = 0; i < kMaxStoredSections; ++i) {
    ini.SelectSection(SectionName("finaction_", i).c_str());
    bool found = false;
    FinishAction action;
    std::wstring title = ReadWide(ini, "title", 32767, &found);
    if (!found) break;
    action.title.Set(title.c_str());
    action.sound.Set(ReadWide(ini, "sound", 32767).c_str());
    action.cmd.Set(ReadWide(ini, "cmd", 32767).c_str());
    // The bits are stored as a signed number, and the cast here undoes the one in
    // WriteFinishActions; a value with the top bit set appears as negative in the file.
    action.flags = static_cast<uint32_t>(ini.GetNumber("flags", 0));
    action.shutdownTime = ini.GetNumber("shutdown_time", -1);
    // Unlike jobs, actions are not sorted but stay in file order, which EnsureBuiltInFinishActions
    // depends on, as it finds the built-in ones by position.
    AddFinishAction(action);
  }
}

void Settings::WriteFinishActions() {
  int n = 0;
  for (const FinishAction& action : finishActions) {
    ini.SelectSection(SectionName("finaction_", n++).c_str());
    PutWide(ini, "title", action.title.s());
    PutWide(ini, "sound", action.sound.s());
    PutWide(ini, "cmd", action.cmd.s());
    ini.PutNumber("shutdown_time", action.shutdownTime);
    ini.PutNumber("flags", static_cast<int32_t>(action.flags));
  }
  RemoveSectionsFrom("finaction_", n);
}

void Settings::RemoveSectionsFrom(const char* prefix, int first) {
  // Every stale section goes, not just the one right after the last: a section left behind a
  // gap would come back to life once the list grows into the gap. A repeated section goes with
  // the first of its name, or it would come back in its place.
  for (int i = first; i <= kMaxStoredSections; ++i) {
    const std::string name = SectionName(prefix, i);
    if (!ini.RemoveSection(name.c_str())) break;
    while (ini.RemoveSection(name.c_str())) {}
  }
}

// Puts the fields into the sections as they were read, so unknown keys stay. In a new file the
// order of these calls is the order of the sections. Returns what WriteIni returns: 1, or 0 when
// the file could not be replaced.
int Settings::Save() {
  WriteMain();
  WriteHistories();
  WriteJobs();
  WriteFinishActions();
  ini.SelectSection(kMainSection);
  return ini.WriteIni();
}

// Belongs after Load, because ReadFinishActions empties the list. An empty list receives all four
// actions; one that already has two entries is filled up from the third slot.
void Settings::EnsureBuiltInFinishActions() {
  for (int slot = 0; slot < 4; ++slot) {
    if (static_cast<int>(finishActions.size()) < slot + 1) {
      FinishAction action;
      action.title.Set(LoadResString(kBuiltInActions[slot].titleId));
      action.flags = kBuiltInActions[slot].flags;
      action.shutdownTime = kBuiltInActions[slot].shutdownTime;
      AddFinishAction(action);
    }
  }
  for (int slot = 0; slot < 4 && slot < static_cast<int>(finishActions.size()); ++slot) {
    // Titles are taken again from the program's strings, so built-in actions follow a change of
    // language. An action without the built-in bit keeps its title even in the first four places.
    if (finishActions[static_cast<size_t>(slot)].flags & kFinishBuiltIn) {
      finishActions[static_cast<size_t>(slot)].title.Set(
          LoadResString(kBuiltInActions[slot].titleId));
    }
  }
}

// Returns false if at least one text is null, empty, too long or holds a line break, but the
// remaining texts are still added; false therefore does not mean that nothing was stored.
bool Settings::AddHistory(const wchar_t* const texts[kHistoryCount]) {
  bool ok = true;
  int n = max_history < historyCapacity ? max_history : historyCapacity;
  for (int k = 0; k < kHistoryCount; ++k) {
    const wchar_t* text = texts[k];
    size_t len = text ? std::wcslen(text) : 0;
    // The length test comes first, so a null pointer, which has length 0 here, never reaches
    // HasLineBreak.
    if (len == 0 || len >= static_cast<size_t>(kMaxHistoryText) || HasLineBreak(text)) {
      ok = false;
      continue;
    }
    if (n <= 0) continue;
    std::vector<std::wstring>& list = histories[k];
    // Names that differ only in case are different paths and filters here: match exactly.
    int found = -1;
    for (int i = 0; i < n; ++i) {
      if (list[static_cast<size_t>(i)] == text) {
        found = i;
        break;
      }
    }
    if (found == 0) continue;
    // The shift ends at the slot the text came from, or at the last one for a new text. In a, b,
    // c, d, using c again gives c, a, b, d; a new e gives e, a, b, c, and d drops out.
    int from = found > 0 ? found : n - 1;
    // Has to be taken out before the shift, which overwrites the slot it was found in.
    std::wstring front =
        found > 0 ? std::move(list[static_cast<size_t>(found)]) : std::wstring(text);
    for (int i = from; i > 0; --i) {
      list[static_cast<size_t>(i)] = std::move(list[static_cast<size_t>(i - 1)]);
    }
    list[0] = std::move(front);
  }
  return ok;
}

// Keeps `jobs` sorted and free of titles that differ only in case. Returns 0 without changing the
// list when title or source is empty, the source is too long, or one of the texts holds a line
// break; an empty destination is accepted.
int Settings::AddJob(const StoredJob& job) {
  if (job.title.empty() || job.src.empty() ||
      job.src.size() >= static_cast<size_t>(kMaxHistoryText)) {
    return 0;
  }
  for (const std::wstring* s :
       {&job.title, &job.src, &job.dst, &job.cmd, &job.includeFilter, &job.excludeFilter,
        &job.fromDateFilter, &job.toDateFilter, &job.minSizeFilter, &job.maxSizeFilter}) {
    if (HasLineBreak(*s)) return 0;
  }
  for (StoredJob& existing : jobs) {
    if (CompareNoCase(existing.title, job.title) == 0) {
      // The new spelling of the title is taken over too. The place stays right, because both
      // titles compare as equal.
      existing = job;
      return 1;
    }
  }
  // Finds the first title that sorts after the new one: "beta" goes between "alpha" and "Gamma".
  auto it = jobs.begin();
  while (it != jobs.end() && CompareNoCase(it->title, job.title) <= 0) ++it;
  jobs.insert(it, job);
  return 1;
}

int Settings::AddFinishAction(const FinishAction& action) {
  if (action.title.IsEmpty()) return 0;
  for (const WStr* s : {&action.title, &action.sound, &action.cmd}) {
    if (HasLineBreak(s->s())) return 0;
  }
  int i = FindFinishAction(action.title.s());
  if (i >= 0) {
    // Replacing a built-in action must not make it an ordinary one, or its title would no longer
    // follow the language. The bit is carried over even if the new action lacks it.
    uint32_t builtIn = finishActions[static_cast<size_t>(i)].flags & kFinishBuiltIn;
    finishActions[static_cast<size_t>(i)] = action;
    finishActions[static_cast<size_t>(i)].flags |= builtIn;
    return 1;
  }
  finishActions.push_back(action);
  return 1;
}

// Titles must match exactly here, including case, unlike those of jobs. The index holds only until
// the list changes; -1 stands for a null or unknown title.
int Settings::FindFinishAction(const wchar_t* title) const {
  if (!title) return -1;
  for (size_t i = 0; i < finishActions.size(); ++i) {
    if (std::wcscmp(finishActions[i].title.s(), title) == 0) return static_cast<int>(i);
  }
  return -1;
}
