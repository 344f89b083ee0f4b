#include "driver/cmdline.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/main_dlg.h"
#include "driver/path_list_file.h"
#include "driver/usage.h"
#include "engine/job_spec.h"
#include "foundation/case_map.h"
#include "foundation/res_strings.h"
#include "foundation/tokenize.h"
#include "foundation/utf.h"
#include "platform/console.h"
#include "platform/paths.h"

const OptionDef kOptionTable[kOptionCount] = {
    {L"upd_only", OPT_UPD_ONLY},
    {L"cmd=", OPT_CMD},
    {L"job=", OPT_JOB},
    {L"bufsize=", OPT_BUFSIZE},
    {L"filelog", OPT_FILELOG},
    {L"logfile=", OPT_LOGFILE},
    {L"log", OPT_LOG},
    {L"reparse", OPT_REPARSE},
    {L"force_start", OPT_FORCE_START},
    {L"skip_empty_dir", OPT_SKIP_EMPTY_DIR},
    {L"error_stop", OPT_ERROR_STOP},
    {L"estimate", OPT_ESTIMATE},
    {L"verifyinfo", OPT_VERIFYINFO},
    {L"verify", OPT_VERIFY},
    {L"auto_slow", OPT_AUTO_SLOW},
    {L"speed=", OPT_SPEED},
    {L"low_io", OPT_LOW_IO},
    {L"overwrite_del", OPT_OVERWRITE_DEL},
    {L"wipe_del", OPT_WIPE_DEL},
    {L"acl", OPT_ACL},
    {L"stream", OPT_STREAM},
    {L"linkdest", OPT_LINKDEST},
    {L"recreate", OPT_RECREATE},
    {L"srcfile_w=", OPT_SRCFILE_W},
    {L"srcfile=", OPT_SRCFILE},
    {L"open_window", OPT_OPEN_WINDOW},
    {L"auto_close", OPT_AUTO_CLOSE},
    {L"force_close", OPT_FORCE_CLOSE},
    {L"no_exec", OPT_NO_EXEC},
    {L"balloon", OPT_BALLOON},
    {L"disk_mode=", OPT_DISK_MODE},
    {L"include=", OPT_INCLUDE},
    {L"exclude=", OPT_EXCLUDE},
    {L"from_date=", OPT_FROM_DATE},
    {L"to_date=", OPT_TO_DATE},
    {L"min_size=", OPT_MIN_SIZE},
    {L"max_size=", OPT_MAX_SIZE},
    {L"no_confirm_del", OPT_NO_CONFIRM_DEL},
    {L"no_confirm_stop", OPT_NO_CONFIRM_STOP},
    {L"postproc=", OPT_POSTPROC},
    {L"dlsvt=", OPT_DLSVT},
    {L"time_allow=", OPT_TIME_ALLOW},
    {L"updated", OPT_UPDATED},
    {L"selfinfo", OPT_SELFINFO},
    {L"new", OPT_NEW},
    {L"to=", OPT_TO},
    {L"runas=", OPT_RUNAS},
    {L"tw_shell_ext1", OPT_SHELL_EXT},
    {L"no_ui", OPT_NO_UI},
    {L"ini=", OPT_INI},
    {L"listing", OPT_LISTING},
};

namespace {

// Jobs that may run at once on one disk (--force_start=N): more than the registry can hold
// means no limit.
constexpr int32_t kMaxRunLimit = 454;
// The largest time allowance (--time_allow=, milliseconds): about 24 days.
constexpr int64_t kMaxTimeAllowMs = INT32_MAX;

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && MatchesName(a, b);
}

int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A name or argument as it may appear inside a message: bytes that are not UTF-8 and control
// characters are shown as "\xNN", so that neither the log nor a terminal is garbled.
std::wstring Shown(std::wstring_view name) { return utf::Decode(DisplayUtf8(name, true)); }

// The text that --help (-h) or --version (-V) print, or null for any other argument. These are
// taken only whole, never by the prefix rule.
const char* HelpOrVersion(std::wstring_view arg) {
  static const std::string help = utf::Encode(BannerText());
  static const std::string version =
      utf::Encode(std::wstring(kProgramName) + L" " + kVersionText + L"\n");
  if (arg == L"--help" || arg == L"-h") return help.c_str();
  if (arg == L"--version" || arg == L"-V") return version.c_str();
  return nullptr;
}

// Standard input, read to its end for the shell-extension mode. False when it reaches limit
// bytes (the arguments would be cut).
bool ReadStandardInput(std::string* bytes, size_t limit) {
  constexpr size_t kStep = 16 * 1024;
  bytes->clear();
  for (;;) {
    size_t old = bytes->size();
    size_t want = std::min(kStep, limit - old);
    if (want == 0) return false;
    bytes->resize(old + want);
    size_t got = std::fread(bytes->data() + old, 1, want, stdin);
    bytes->resize(old + got);
    if (got < want) return true;  // end of input (or an error: what was read counts)
  }
}

}  // namespace

bool IsOptionArg(std::wstring_view arg) { return !arg.empty() && arg[0] == L'-' && arg != L"--"; }

std::wstring_view OptionBody(std::wstring_view arg) {
  if (arg.substr(0, 2) == L"--") return arg.substr(2);
  if (arg.substr(0, 1) == L"-") return arg.substr(1);
  return arg;
}

bool MatchesName(std::wstring_view body, std::wstring_view name) {
  if (body.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (UpperChar(body[i]) != UpperChar(name[i])) return false;
  }
  return true;
}

OptionId FindOption(std::wstring_view arg, std::wstring_view* value) {
  if (!IsOptionArg(arg)) return OPT_NONE;
  std::wstring_view body = OptionBody(arg);
  for (const OptionDef& def : kOptionTable) {
    std::wstring_view name = def.name;
    // --new is taken only as itself.
    bool match = def.id == OPT_NEW ? EqualsNoCase(body, name) : MatchesName(body, name);
    if (match) {
      if (value) *value = body.substr(name.size());
      return def.id;
    }
  }
  return OPT_NONE;
}

bool IsDestinationArg(std::wstring_view arg, std::wstring_view* value) {
  if (arg.size() < 2 || arg[0] != L'-') return false;
  std::wstring_view body = OptionBody(arg);
  if (!MatchesName(body, L"to=")) return false;
  if (value) *value = body.substr(3);
  return true;
}

int32_t ParseSwitchValue(std::wstring_view text, int32_t def) {
  if (!text.empty() && text[0] == L'=') text.remove_prefix(1);
  if (text.empty()) return def;
  if (EqualsNoCase(text, L"TRUE")) return 1;
  if (EqualsNoCase(text, L"FALSE")) return 0;
  if (text[0] < L'0' || text[0] > L'9') return def;
  int base = 10;
  size_t i = 0;
  if (text[0] == L'0') {
    base = 8;
    if (text.size() > 2 && (text[1] == L'x' || text[1] == L'X') && HexDigitValue(text[2]) >= 0) {
      base = 16;
      i = 2;
    }
  }
  int64_t n = 0;
  for (; i < text.size(); i++) {
    int d = HexDigitValue(text[i]);
    if (d < 0 || d >= base) break;
    n = n * base + d;
    if (n > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

namespace {

std::wstring_view SkipEquals(std::wstring_view text) {
  if (!text.empty() && text[0] == L'=') text.remove_prefix(1);
  return text;
}

}  // namespace

bool ParseNumberIn(std::wstring_view text, int64_t min, int64_t max, int64_t* out) {
  text = SkipEquals(text);
  if (text.empty()) return false;
  int64_t n = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - L'0', &n)) return false;
  }
  if (n < min || n > max) return false;
  *out = n;
  return true;
}

bool ParseChoice(std::wstring_view text, std::initializer_list<const wchar_t*> names, int* out) {
  text = SkipEquals(text);
  int index = 0;
  for (const wchar_t* name : names) {
    if (EqualsNoCase(text, name)) {
      *out = index;
      return true;
    }
    index++;
  }
  return false;
}

bool ParseSwitchIn(std::wstring_view text, int32_t def, int32_t max, int32_t* out) {
  text = SkipEquals(text);
  int choice = 0;
  int64_t n = 0;
  if (text.empty()) {
    *out = def;
  } else if (ParseChoice(text, {L"FALSE", L"TRUE"}, &choice)) {
    *out = choice;
  } else if (ParseNumberIn(text, 0, max, &n)) {
    *out = static_cast<int32_t>(n);
  } else {
    return false;
  }
  return true;
}

// ---- The parse --------------------------------------------------------------------------

bool TMainDlg::ApplyStoredJob(const StoredJob& job) {
  int idx = cmdList.Find(job.cmd);
  if (idx < 0) return false;
  JobForm& f = jobForm;
  f.cmdIndex = idx;
  f.estimateOn = job.estimateMode != 0;
  f.verifyOn = job.verify != 0;
  f.nonstop = job.ignoreError != 0;
  f.wipeDel = job.overwriteDel != 0;
  f.aclOn = job.acl != 0;
  f.streamOn = job.stream != 0;
  f.filterOn = job.filter != 0;
  f.diskMode = job.diskMode;
  f.dstDir = job.dst;
  f.includeFilter = job.includeFilter;
  f.excludeFilter = job.excludeFilter;
  f.fromDateText = job.fromDateFilter;
  f.toDateText = job.toDateFilter;
  f.minSizeText = job.minSizeFilter;
  f.maxSizeText = job.maxSizeFilter;

  // The stored sources: entries separated by ';', quotes removed, each once.
  PathArray srcs;
  std::wstring text = job.src;
  wchar_t* save = nullptr;
  for (wchar_t* tok = TokenizeW(text.data(), L";", &save, true); tok;
       tok = TokenizeW(nullptr, L";", &save, true)) {
    if (*tok) srcs.AddPath(tok);
  }
  f.srcList.clear();
  for (int i = 0; i < srcs.Count(); i++) f.srcList.emplace_back(srcs.Path(i));

  bool dateOrSize = !job.fromDateFilter.empty() || !job.toDateFilter.empty() ||
                    !job.minSizeFilter.empty() || !job.maxSizeFilter.empty();
  f.extFilterOn = (job.filter != 0 && dateOrSize) || settings.extend_filter != 0;
  appliedJobTitle = job.title;
  return true;
}

ParseOutcome TMainDlg::ParseArgs(const std::vector<std::wstring>& argsIn) {
  std::vector<std::wstring> work(argsIn);
  JobForm& f = jobForm;

  // 1. Help and version answer at once; the presentation mode comes next: it decides the
  // texts of the messages below.
  for (size_t i = 1; i < work.size() && IsOptionArg(work[i]); i++) {
    if (const char* answer = HelpOrVersion(work[i])) {
      ConsoleInit(1, true);
      ConsolePrint("%s", answer);
      f.autoClose = 4;
      return ParseOutcome::kClose;
    }
  }
  for (size_t i = 1; i < work.size() && IsOptionArg(work[i]); i++) {
    std::wstring_view body = OptionBody(work[i]);
    if (MatchesName(body, L"no_ui")) uiMode = ParseSwitchValue(body.substr(5), 1);
  }
  const bool usageInMessages = uiMode == kUiWindow || uiMode == kUiConsole;
  // A value that is not one of those the option takes is refused, never replaced by a default.
  auto RefuseValue = [&](const std::wstring& arg, const wchar_t* expected) {
    ShowMessage(Shown(arg) + L" has an invalid value (expected " + expected + L")", L"Option error");
    return ParseOutcome::kRejected;
  };

  // 2. The option loop.
  bool jobApplied = false;   // a stored job was applied by --job=
  bool leadingTo = false;    // --to= came among the options
  bool keepForm = false;     // --updated or a lone --ini=: the form is not cleared
  int32_t estimateArg = -1;  // the value of --estimate, -1 = not given
  uint32_t filterKinds = 0;  // bit 0 wildcards, bit 1 dates or sizes
  srcPaths.Reset();
  appliedJobTitle.clear();

  size_t i = 1;
  bool endOfOptions = false;
  for (; i < work.size(); i++) {
    const std::wstring arg = work[i];  // a copy: the shell-extension mode replaces work's tail
    if (IsEndOfOptions(arg)) {
      endOfOptions = true;
      i++;
      break;
    }
    if (!IsOptionArg(arg)) break;
    std::wstring_view valueView;
    const OptionId id = FindOption(arg, &valueView);
    const std::wstring value(valueView);
    auto on = [&](int32_t def = 1) { return ParseSwitchValue(value, def) != 0; };

    switch (id) {
      case OPT_NONE:
      default:
        ShowMessage(Shown(arg) + L" is not recognized.\n" + (usageInMessages ? L"\n" + UsageText() : L""),
                    L"Illegal Command");
        return ParseOutcome::kRejected;
      case OPT_UPD_ONLY:
        // The update check belongs to the windowed program's installer; nothing to check here.
        f.autoClose = 3;
        return ParseOutcome::kClose;
      case OPT_CMD: {
        int idx = cmdList.Find(value);
        if (idx < 0) {
          ShowMessage(Shown(arg) + L" is not recognized.\n" + (uiMode == kUiWindow ? L"\n" + UsageText() : L""),
                      L"Illegal Command");
          return ParseOutcome::kRejected;
        }
        f.cmdIndex = idx;
        break;
      }
      case OPT_JOB: {
        const StoredJob* found = nullptr;
        for (const StoredJob& job : settings.jobs) {
          if (EqualsNoCase(job.title, value)) {
            found = &job;
            break;
          }
        }
        if (!found) {
          ShowMessage(std::wstring(LoadResString(70)) + L": " + Shown(value), L"Illegal Command");
          return ParseOutcome::kRejected;
        }
        // A job whose command this run does not offer is not applied (and the form is
        // cleared as without --job=, so no stale destination is used).
        if (ApplyStoredJob(*found)) jobApplied = true;
        break;
      }
      case OPT_BUFSIZE:
        f.bufSizeText = value;
        break;
      case OPT_FILELOG: {
        std::wstring_view v = valueView;
        if (!v.empty() && v[0] == L'=') v.remove_prefix(1);
        if (v.empty() || EqualsNoCase(v, L"TRUE")) {
          f.fileLogUse = 1;
        } else if (EqualsNoCase(v, L"FALSE")) {
          f.fileLogUse = 0;
        } else {
          if (v.size() > kMaxLogPathChars) {
            ShowMessage(L"Too long file name(>259): " + Shown(v), L"Option error");
            return ParseOutcome::kRejected;
          }
          f.fileLogName = std::wstring(v);
          f.fileLogUse = 2;
        }
        break;
      }
      case OPT_LOGFILE:
        if (value.size() > kMaxLogPathChars) {
          ShowMessage(L"Too long file name(>259): " + Shown(value), L"Option error");
          return ParseOutcome::kRejected;
        }
        f.mainLogPath = value;
        break;
      case OPT_LOG: f.logOn = on(); break;
      case OPT_REPARSE: f.reparseOn = on(); break;
      case OPT_FORCE_START: {
        int32_t v = 0;
        if (!ParseSwitchIn(value, 1, kMaxRunLimit, &v)) {
          return RefuseValue(arg, L"true, false or the number of jobs that may run at once");
        }
        f.forceStart = v;
        if (v >= 2) {
          f.parallelLimit = v;
          f.forceStart = 2;
        }
        break;
      }
      case OPT_SKIP_EMPTY_DIR: f.skipEmptyDir = on(); break;
      case OPT_ERROR_STOP: f.nonstop = !on(); break;
      case OPT_ESTIMATE: estimateArg = ParseSwitchValue(value, 1); break;
      case OPT_VERIFYINFO: f.verifyInfoOn = on(); break;
      case OPT_LISTING: f.listingOnly = on(); break;
      case OPT_VERIFY: f.verifyOn = on(); break;
      case OPT_AUTO_SLOW: f.speedLevel = on() ? 10 : 11; break;
      case OPT_SPEED: {
        // Levels: 0 suspended, 1-9 slow to fast, 10 slowing down by itself, 11 full speed.
        int choice = 0;
        int64_t level = 0;
        if (ParseChoice(value, {L"suspend", L"autoslow", L"full"}, &choice)) {
          f.speedLevel = choice == 0 ? 0 : choice == 1 ? 10 : 11;
        } else if (ParseNumberIn(value, 0, 11, &level)) {
          f.speedLevel = static_cast<int32_t>(level);
        } else {
          return RefuseValue(arg, L"full, autoslow, suspend or 1-9");
        }
        break;
      }
      case OPT_LOW_IO: f.lowIoOn = on(); break;
      case OPT_OVERWRITE_DEL:
      case OPT_WIPE_DEL: f.wipeDel = on(); break;
      case OPT_ACL: f.aclOn = on(); break;
      case OPT_STREAM: f.streamOn = on(); break;
      case OPT_LINKDEST: {
        int32_t v = ParseSwitchValue(value, 1);
        if (v == 0 || v == 1) {
          f.linkDest = v != 0;
        } else if (v < 300000) {
          ShowMessage(L"Too small(<300000) hashtable for linkdest", L"Illegal Command");
          return ParseOutcome::kRejected;
        } else {
          f.linkTableSize = v;
          f.linkDest = true;
        }
        break;
      }
      case OPT_RECREATE: f.recreateOn = on(); break;
      case OPT_SRCFILE_W:
      case OPT_SRCFILE: {
        bool holdsNul = false;
        if (!ReadPathListFile(value, &srcPaths, id == OPT_SRCFILE_W, &holdsNul)) {
          ShowMessage((holdsNul ? L"A line of the list holds a NUL character: " : L"Can't open: ") +
                          Shown(value),
                      L"Option error");
          return ParseOutcome::kRejected;
        }
        break;
      }
      case OPT_OPEN_WINDOW: f.openWindow = on(); break;
      case OPT_AUTO_CLOSE:
        if (f.autoClose != 2) f.autoClose = ParseSwitchValue(value, 1);
        break;
      case OPT_FORCE_CLOSE: f.autoClose = 2; break;
      case OPT_NO_EXEC: f.noExec = on(); break;
      case OPT_BALLOON:
        if (on()) {
          f.finishNotify |= 1u;
        } else {
          f.finishNotify &= ~1u;
        }
        break;
      case OPT_DISK_MODE: {
        int mode = 0;
        if (!ParseChoice(value, {L"auto", L"same", L"diff"}, &mode)) {
          return RefuseValue(arg, L"diff, same or auto");
        }
        f.diskMode = mode;
        break;
      }
      case OPT_INCLUDE: f.includeFilter = value; filterKinds |= 1; break;
      case OPT_EXCLUDE: f.excludeFilter = value; filterKinds |= 1; break;
      case OPT_FROM_DATE: f.fromDateText = value; filterKinds |= 2; break;
      case OPT_TO_DATE: f.toDateText = value; filterKinds |= 2; break;
      case OPT_MIN_SIZE: f.minSizeText = value; filterKinds |= 2; break;
      case OPT_MAX_SIZE: f.maxSizeText = value; filterKinds |= 2; break;
      case OPT_NO_CONFIRM_DEL: f.noConfirmDel = on(); break;
      case OPT_NO_CONFIRM_STOP: f.noConfirmStop = on(); break;
      case OPT_POSTPROC:
        if (EqualsNoCase(value, L"FALSE")) {
          f.postProcIndex = -1;
        } else {
          int idx = settings.FindFinishAction(value.c_str());
          if (idx >= 0) f.postProcIndex = idx;
        }
        break;
      case OPT_DLSVT: {
        int mode = 0;
        if (!ParseChoice(value, {L"none", L"auto", L"always"}, &mode)) {
          return RefuseValue(arg, L"none, auto or always");
        }
        f.dlsvtMode = mode;
        break;
      }
      case OPT_TIME_ALLOW:
        if (!ParseNumberIn(value, 0, kMaxTimeAllowMs, &f.timeGraceMs)) {
          return RefuseValue(arg, L"milliseconds from 0 to 2147483647");
        }
        break;
      case OPT_UPDATED:
        f.noExec = true;
        keepForm = true;
        break;
      case OPT_SELFINFO:
        ConsoleInit(1, true);
        ConsolePrint("%s", SelfInfoText().c_str());
        f.autoClose = 4;
        return ParseOutcome::kClose;
      case OPT_NEW:
        break;
      case OPT_TO:
        f.dstDir = value;
        leadingTo = true;
        break;
      case OPT_RUNAS:
        // The restart of an elevated window: there is no such window to read here.
        ShowMessage(L"Not Admin or Failed to read parent window info", L"Option error");
        return ParseOutcome::kRejected;
      case OPT_SHELL_EXT: {
        std::wstring_view v = valueView;
        if (!v.empty() && v[0] == L'=') v.remove_prefix(1);
        uint32_t flags = 0;
        for (size_t k = 0; k < v.size() && HexDigitValue(v[k]) >= 0; k++) {
          flags = flags << 4 | static_cast<uint32_t>(HexDigitValue(v[k]));
        }
        shellExtMode = (!v.empty() && (flags & (1u << 30))) ? 1 : 2;
        ShellExtRecord& rec = shellExtRecords[shellExtMode - 1];
        if (!v.empty()) {
          rec.noConfirmCopy = flags & (1u << 17);
          rec.noConfirmDel = flags & (1u << 18);
          rec.noOpenWindow = flags & (1u << 19);
          rec.autoClose = flags & (1u << 20);
        }
        f.openWindow = !rec.noOpenWindow;
        f.autoClose = rec.autoClose ? 1 : 0;

        // The rest of the arguments come as UTF-16 text on standard input.
        std::string bytes;
        if (!ReadStandardInput(&bytes, kShellExtInputLimit)) {
          ShowMessage(L"Too long arguments", L"");
          return ParseOutcome::kRejected;
        }
        std::wstring text = DecodeUtf16Le(bytes);
        if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
        int count = 0;
        wchar_t** split = SplitArgs(text.data(), &count);
        work.resize(i + 1);
        for (int k = 0; split && k < count; k++) work.emplace_back(split[k]);
        delete[] split;
        break;
      }
      case OPT_NO_UI:
        break;
      case OPT_INI:
        if (argsIn.size() == 2) {
          f.noExec = true;
          keepForm = true;
        }
        break;
    }
  }

  // 3. Clearing: without a stored job the sources and (unless --to= came first) the
  // destination start empty. The console never asks.
  if (!jobApplied && !keepForm) {
    f.srcList.clear();
    if (!leadingTo) f.dstDir.clear();
  }
  if (uiMode != kUiWindow) {
    f.noConfirmDel = true;
    f.noConfirmStop = true;
  }

  // 4. Sources, and what remains after them.
  std::vector<std::wstring> sources, remaining;
  if (endOfOptions) {
    sources.assign(work.begin() + static_cast<std::ptrdiff_t>(std::min(i, work.size())), work.end());
    if (!sources.empty() && IsDestinationArg(sources.back())) {
      remaining.push_back(sources.back());
      sources.pop_back();
    }
  } else {
    size_t k = i;
    for (; k < work.size() && !IsOptionArg(work[k]) && !IsEndOfOptions(work[k]); k++) {
      sources.push_back(work[k]);
    }
    remaining.assign(work.begin() + static_cast<std::ptrdiff_t>(std::min(k, work.size())), work.end());
  }
  for (const std::wstring& src : sources) {
    std::wstring full;
    if (!FullPath(src, &full)) full = src;
    srcPaths.AddPath(full.c_str());
  }
  if (srcPaths.Count() > 0) {
    f.srcList.clear();
    for (int k = 0; k < srcPaths.Count(); k++) f.srcList.emplace_back(srcPaths.Path(k));
  }

  // 5. The destination: one final --to=, made absolute; a trailing '/' is kept.
  std::wstring_view dst;
  if (remaining.size() == 1 && IsDestinationArg(remaining[0], &dst)) {
    std::wstring full;
    if (!FullPath(dst, &full)) full = std::wstring(dst);
    if (!dst.empty() && dst.back() == L'/' && (full.empty() || full.back() != L'/')) full += L'/';
    f.dstDir = full;
  } else if (!remaining.empty()) {
    ShowMessage(uiMode == kUiWindow ? UsageText() : std::wstring(), L"Too few/many argument");
    return ParseOutcome::kRejected;
  }

  // 6. Filters given on the command line switch filtering on.
  if ((filterKinds & 2) && !f.extFilterOn) f.extFilterOn = true;
  if (filterKinds) f.filterOn = true;

  // 7. Nothing to do: no source, or no destination for a command that needs one.
  const bool askedNoExec = f.noExec;
  const int32_t mode = cmdList[f.cmdIndex].mode;
  const bool needsDst = mode != JOB_DELETE && mode != JOB_VERIFY_INFO_READ && mode != JOB_VERIFY_INFO_CHECK;
  if (f.srcList.empty() || (needsDst && f.dstDir.empty())) f.noExec = true;

  // 8. Counting the work first: --estimate, else off, unless the setting already says so.
  int32_t estimate = estimateArg;
  if (estimate < 0 && uiMode != kUiWindow) estimate = 0;
  if (estimate >= 0 && estimate != settings.estimate_mode) f.estimateOn = estimate != 0;

  // 9. The decision.
  if (f.noExec) {
    ShowMessage(UsageText(), L"");
    return askedNoExec ? ParseOutcome::kNoExec : ParseOutcome::kRejected;
  }
  return ParseOutcome::kExecute;
}

bool TMainDlg::ParseCommandLine(const std::vector<std::wstring>& argList, bool* execAttempted) {
  *execAttempted = false;
  switch (ParseArgs(argList)) {
    case ParseOutcome::kExecute:
      *execAttempted = true;
      return ExecuteJob(jobForm);
    case ParseOutcome::kRejected:
      successFlag = false;
      return false;
    case ParseOutcome::kNoExec:
      return false;
    case ParseOutcome::kClose:
      return true;
  }
  return false;
}
