// JobForm: the job as the user asked for it, before it becomes the engine's JobSpec.
//
// One per process, owned by the driver (TMainDlg). It starts from the settings (see
// DefaultJobForm), stored jobs and the command line change it, and the job execution turns it
// into a JobSpec and the path lists. Texts are wide; the date and size texts are kept as typed
// and checked when the job is prepared. Driver thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Settings;

struct JobForm {
  int32_t cmdIndex = 0;  // index into the CommandList
  // Source paths in the order given. A list rather than one text with line breaks, because a
  // name on this system may itself hold a line break.
  std::vector<std::wstring> srcList;
  std::wstring dstDir;
  std::wstring bufSizeText;  // MiB, decimal digits
  bool nonstop = true;       // continue after errors
  bool estimateOn = false;   // count the work before copying
  bool verifyOn = false;
  bool wipeDel = false;  // overwrite file contents before deleting
  bool aclOn = false;
  bool streamOn = false;
  bool filterOn = false;                      // apply the filter fields below
  bool extFilterOn = false;                   // apply the four date and size fields
  std::wstring includeFilter, excludeFilter;  // wildcards separated by ';'
  std::wstring fromDateText, toDateText, minSizeText, maxSizeText;
  int32_t speedLevel = 11;  // 0 suspended, 1..9 tenths, 10 automatic slow-down, 11 full
  int32_t diskMode = 0;     // 0 automatic, 1 same physical disk, 2 different disks
  bool logOn = true;        // write the main log
  std::wstring mainLogPath;
  int32_t fileLogUse = 1;  // 0 none, 1 generated name, 2 the name in fileLogName
  std::wstring fileLogName;
  bool reparseOn = true;      // copy symbolic links as links
  int32_t forceStart = 0;     // 0 wait as coordination decides, 1 never, 2 only for the limit
  int32_t parallelLimit = 0;  // 0 = the setting max_runnum
  bool skipEmptyDir = true;
  bool lowIoOn = false;   // background (idle I/O priority) mode
  bool linkDest = false;  // re-create hard links
  int32_t linkTableSize = 300000;
  bool recreateOn = false;    // delete and re-create destination files
  bool verifyInfoOn = false;  // write verify information
  int32_t dlsvtMode = 0;      // daylight-saving grace: 0 never, 1 automatic, 2 always
  int64_t timeGraceMs = 0;
  uint32_t finishNotify = 0;  // bit 0: notification at the end (windowed front end)
  int32_t postProcIndex = 0;  // finish action in the settings; -1 none
  int32_t autoClose = 0;      // 0 none, 1 after success, 2 always; 3 update-only, 4 self-info
  bool noConfirmDel = false;
  bool noConfirmStop = false;
  bool noExec = false;       // do not start a job
  bool openWindow = false;   // windowed front end only
  bool listingOnly = false;  // only list what the job would do (--listing)
};

// The longest main-log path or file-log name accepted, in characters.
constexpr size_t kMaxLogPathChars = 259;

// The form as the driver starts it: every field from its setting (see each field), the
// destination from the newest destination history entry, the command from default_copy_mode
// (cut to a valid index of a list of commandCount rows).
JobForm DefaultJobForm(const Settings& settings, int commandCount);
