// Settings: the program's preferences, histories, stored jobs and finish actions, loaded from
// and saved to the settings file "Tarnwick2.ini" (syntax and locking: settings/ini_file.h).
//
// Where the file lives: next to the program when the user may write there and it is not a
// system location (/usr, /bin, /sbin, /lib*, /opt, /snap, /nix, ...), else in
// $XDG_CONFIG_HOME/twk (default ~/.config/twk), created with mode 0700 when missing.
//
// Load reads every key of section "main" with its default and limits (a key that is absent
// or empty reads as its default, one that is not a number as 0, one out of range is put back
// in range), the nine histories, the stored jobs and the finish actions. A file of an older
// generation (ini_version below 2 or absent) is moved to "<name>.bak" and replaced by
// defaults. A missing file is written at once, complete. Save writes back every key that is
// kept in the file; keys the program does not write, unknown keys and hand-written comments
// stay as they are.
//
// Texts are wide in memory and UTF-8 in the file; bytes that are not UTF-8 (stored paths)
// survive both ways. Used from one thread; other processes may load and save the same file,
// each load and save is atomic with respect to them, and the last save wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/str_t.h"
#include "settings/ini_file.h"
#include "settings/job_options.h"

// The nine history lists, in the order of their sections.
enum HistoryKind {
  HIST_SRC,
  HIST_DST,
  HIST_DEL,
  HIST_INCLUDE,
  HIST_EXCLUDE,
  HIST_FROMDATE,
  HIST_TODATE,
  HIST_MINSIZE,
  HIST_MAXSIZE,
  kHistoryCount
};

// Longest text (in characters) a history or a job's src may hold, plus one.
constexpr int kMaxHistoryText = 8192;
// Most job and finish-action sections read.
constexpr int kMaxStoredSections = 1000;
// Settings generation written by this program.
constexpr int32_t kIniVersion = 2;
// Flags of FinishAction: bit 0 marks one of the four built-in actions.
constexpr uint32_t kFinishBuiltIn = 0x1;

struct StoredJob {
  std::wstring title, src, dst, cmd;
  std::wstring includeFilter, excludeFilter, fromDateFilter, toDateFilter, minSizeFilter,
      maxSizeFilter;
  int32_t estimateMode = 0;
  int32_t diskMode = 0;
  int32_t ignoreError = 1;
  int32_t overwriteDel = 0;
  int32_t acl = 0;
  int32_t stream = 0;
  int32_t verify = 0;
  int32_t filter = 0;
};

struct FinishAction {
  WStr title, sound, cmd;
  int32_t shutdownTime = -1;  // countdown in seconds, -1 = none
  uint32_t flags = 0;         // kFinishBuiltIn, other bits belong to the finish actions
};

// The names of the number keys of section "main" that Load reads and limits, in the order a
// new file lists them (ini_version, which marks the file's generation, is not among them).
std::vector<const char*> MainNumberKeyNames();

class Settings {
 public:
  Settings();

  // Finds the file (userDir, when given, is its directory; else the location rule above,
  // from programPath or, when null, the running program), loads it and writes it at once
  // when there was none. iniName null or empty means "Tarnwick2.ini"; it is joined to the
  // directory. Returns 0 when the per-user directory cannot be found or created, or when the
  // file exists but cannot be read or holds binary data (LoadProblem() then says why; the
  // file is left as it is). A file of an older version is kept aside as "<name>.bak" and
  // defaults are used (LoadNotice() says so).
  int Load(const wchar_t* userDir, const wchar_t* oldDir, const wchar_t* iniName,
           const wchar_t* programPath = nullptr);
  const std::wstring& LoadProblem() const { return loadProblem; }
  const std::wstring& LoadNotice() const { return loadNotice; }
  // Writes every kept key, the histories, jobs and finish actions, then the file. 1 or 0.
  int Save();

  // Makes sure the four built-in finish actions exist and carry their current titles.
  void EnsureBuiltInFinishActions();
  // Puts texts[k] at the front of history k (an equal entry moves to the front; else the
  // oldest falls out). false when any text was null, empty, 8,192 characters or longer, or
  // held a line break (that list is left alone).
  bool AddHistory(const wchar_t* const texts[kHistoryCount]);
  // Inserts the job in title order (titles compare case-insensitively), replacing one of an
  // equal title. 0 for an empty title, an empty or over-long src, or a text holding a line
  // break, which could not be stored.
  int AddJob(const StoredJob& job);
  // Appends the action, or replaces the one of exactly this title (keeping its built-in
  // mark). 0 for an empty title or a text holding a line break.
  int AddFinishAction(const FinishAction& action);
  // Index of the first action with exactly this title, or -1.
  int FindFinishAction(const wchar_t* title) const;

  // The directory for the settings file when no user directory is given: the directory of
  // programPath when the user may write there and it is not a system location, else the
  // per-user directory (*perUser set; not created here). false when neither can be formed.
  static bool FindIniDir(const std::wstring& programPath, std::wstring* iniDir, bool* perUser);
  // True for the system's own program and library trees.
  static bool IsSystemLocation(const std::wstring& dir);

  std::wstring IniPath() const { return iniDir + L"/" + iniName; }
  TInifile& Ini() { return ini; }

  // Location.
  std::wstring iniName;
  std::wstring iniDir;
  std::wstring loadProblem, loadNotice;
  // Adds a sentence to LoadNotice().
  void AddNotice(const std::wstring& text);
  std::wstring oldDir;      // earlier per-user location; none on this platform
  std::wstring logPath;     // main log, from key logfile (when guarded, see below)
  std::wstring logFileKey;  // the text of key logfile
  // Whether the settings file and its directory are safe from other users
  // (plat::IsGuardedFromOthers). When they are not, the finish actions' commands and sounds,
  // the web hook, the key logfile and the default command are ignored (LoadNotice says so):
  // anybody who could change them could run programs as this user, make the log overwrite
  // other files or turn a copy into a move or a delete.
  bool guardedFromOthers = true;
  // The command of a job without --cmd=: default_copy_mode, unless other users can change the
  // settings file (then diff).
  int32_t DefaultCommand() const;

  std::vector<std::wstring> histories[kHistoryCount];  // newest first, historyCapacity each
  int32_t historyCapacity = 0;
  std::vector<StoredJob> jobs;              // sorted by title
  std::vector<FinishAction> finishActions;  // in file order

  int32_t winPos[4] = {-10000, -10000, -10000, -10000};  // x, y, width, height
  std::wstring statusFont;                               // at most 31 characters
  std::string driveMap;                                  // at most 63 bytes
  std::string raidMap;                                   // at most 31 bytes
  std::wstring hookUrl, hookPost;                        // the web hook's URL and body template
  std::wstring hookIcon;  // the web hook's $(icon): an image URL, empty by default

  // Keys of section "main", named as in the file.
  int32_t ini_version = kIniVersion;
  int32_t bufsize = 512;
  int32_t max_runnum = 5;
  int32_t max_ovlnum3 = 8;
  int32_t max_ovlsize = 1;
  int32_t max_openfiles = 256;
  int32_t max_attrsize2 = 0;
  int32_t max_dirsize2 = 0;
  int32_t max_movesize = 128;
  int32_t max_digestsize = 128;
  int32_t max_clustersize = 16384;
  int32_t min_clustersize = 512;
  int32_t write_truncate = 1;
  int64_t nonbuf_minsize_ntfs2 = 64;
  int64_t nonbuf_minsize_fat = 128;
  int64_t timediff_grace = 0;
  int32_t is_readosbuf = 0;
  int32_t writeshare_open = 0;
  int32_t max_history = 10;
  int32_t default_copy_mode = 1;  // read it through DefaultCommand()
  int64_t default_copy_flags = static_cast<int64_t>(kDefaultCopyFlags);
  int64_t default_copy_unflags = 0;
  int32_t skip_empty_dir = 1;
  int32_t force_start = 0;
  int32_t ignore_error = 1;
  int32_t estimate_mode = 0;
  int32_t disk_mode = 0;
  int32_t netdrv_mode = 0;
  int32_t acl_reset = 0;
  int32_t is_toplevel = 0;
  int32_t is_errlog = 1;
  int32_t filelog_mode = 1;
  int32_t filelog_flags = 3;  // not read; always 3
  int32_t aclerr_log = 0;
  int32_t streamerr_log = 0;
  int32_t debug_flags = 0;
  int32_t debug_main_flags = 0;
  int32_t test_mode = 0;
  int32_t is_samedir_rename = 1;
  int32_t exec_confirm = 0;
  int32_t lcid = -1;
  int32_t wait_lv = 5;
  int32_t is_autoslow_io2 = 1;
  int32_t speed_level = 11;
  int32_t priority = -1;
  int32_t lowIo = 0;
  int32_t overwrite_del = 0;
  int32_t acl = 0;
  int32_t stream = 0;
  int32_t verify = 0;
  int32_t no_sacl = 0;
  int32_t notate2 = 0;
  int32_t cpuAffinity = 2;
  int32_t preAlloc2 = 3;
  int32_t use_overlapio = 1;
  int32_t hash_mode3 = 6;
  int32_t verifyMode = 1;
  int32_t verifyRemove = 0;
  int32_t verifyInfo = 0;
  int32_t hashAdd = 0;
  int32_t nsa_del = 0;
  int32_t deldir_with_filter = 0;
  int32_t move_attr = 0;
  int32_t serial_move = 1;
  int32_t serial_verify_move = 1;
  int32_t del_sync = 0;
  int32_t reparse2 = 1;
  int32_t linkdest = 0;
  int32_t max_linkhash = 300000;
  int32_t allow_cont_fsize = 1073741824;
  int32_t recreate = 0;
  int32_t extend_filter = 0;
  int32_t taskbarMode = 0;
  int32_t finish_notify = 1;
  int32_t finish_notify_tout = 20;
  int32_t prevent_sleep = 1;
  int32_t dlsvt = 0;
  int32_t large_fetch = 1;
  int32_t dirsel = 0;
  int32_t updCheck = 1;
  int64_t lastUpdCheck = 0;
  int32_t infoSpan2 = 1;
  int32_t live_status = 1;  // live progress on standard error when it is a terminal
  int32_t status_fontsize = 0;

 private:
  void ReadMain();
  void WriteMain();
  void ReadHistories();
  void WriteHistories();
  void ReadJobs();
  void WriteJobs();
  void ReadFinishActions();
  void WriteFinishActions();
  // Removes the sections prefix0, prefix1, ... from number first on, while they exist.
  void RemoveSectionsFrom(const char* prefix, int first);

  TInifile ini;
};
