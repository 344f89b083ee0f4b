#include "driver/cmdline_parser.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "driver/cmdline.h"
#include "driver/path_list_file.h"
#include "driver/usage.h"
#include "engine/job_kind.h"
#include "engine/job_spec.h"
#include "foundation/display_text.h"
#include "foundation/res_strings.h"
#include "foundation/tokenize.h"
#include "foundation/utf.h"
#include "platform/console.h"
#include "platform/paths.h"

namespace {

// Jobs that may run at once on one disk (--force_start=N): more than the registry can hold
// means no limit.
constexpr int32_t kMaxRunLimit = 454;
// The largest buffer (--bufsize=, MiB): 1 TiB.
constexpr int64_t kMaxBufSizeMib = 1048576;
// The largest time allowance (--time_allow=, milliseconds): about 24 days.
constexpr int64_t kMaxTimeAllowMs = INT32_MAX;

// What a filter option filters by (Run::filterKinds): wildcards, or dates and sizes.
constexpr uint32_t kWildcardFilter = 1, kDateSizeFilter = 2;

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

// ---- The option table ---------------------------------------------------------------------

constexpr CommandLineParser::OptionRow CommandLineParser::Switch(const wchar_t* name,
                                                                 bool JobForm::*flag) {
  return {name, &SetSwitch, flag};
}

constexpr CommandLineParser::OptionRow CommandLineParser::Text(const wchar_t* name,
                                                               std::wstring JobForm::*text,
                                                               uint32_t filterKind) {
  return {name, &SetText, nullptr, text, filterKind};
}

constexpr CommandLineParser::OptionRow CommandLineParser::Ignored(const wchar_t* name,
                                                                  bool wholeOnly) {
  return {name,     [](const OptionCall&) -> Verdict { return std::nullopt; }, nullptr, nullptr, 0,
          wholeOnly};
}

// The options in the order they are tried.
const CommandLineParser::OptionRow CommandLineParser::kOptionTable[] = {
    {L"upd_only",
     [](const OptionCall& c) -> Verdict {
       // The update check belongs to the windowed program's installer; nothing to check here.
       c.form.autoClose = 3;
       return ParseOutcome::kClose;
     }},
    {L"cmd=", [](const OptionCall& c) { return c.parser.SelectCommand(c.arg, c.value); }},
    {L"job=", [](const OptionCall& c) { return c.parser.ApplyJobOption(c.value); }},
    {L"bufsize=",
     [](const OptionCall& c) -> Verdict {
       int64_t mib = 0;
       if (!ParseNumberIn(c.value, 1, kMaxBufSizeMib, &mib)) {
         return c.parser.RefuseValue(c.arg, L"MiB from 1 to 1048576");
       }
       c.form.bufSizeText = std::to_wstring(mib);
       return std::nullopt;
     }},
    {L"filelog", [](const OptionCall& c) { return c.parser.SetFileLog(c.value); }},
    {L"logfile=", [](const OptionCall& c) { return c.parser.SetMainLogPath(c.value); }},
    Switch(L"log", &JobForm::logOn),
    Switch(L"reparse", &JobForm::reparseOn),
    {L"force_start", [](const OptionCall& c) { return c.parser.SetForceStart(c.arg, c.value); }},
    Switch(L"skip_empty_dir", &JobForm::skipEmptyDir),
    {L"error_stop",
     [](const OptionCall& c) -> Verdict {
       bool on = false;
       if (Verdict refused = c.ReadOn(&on)) return refused;
       c.form.nonstop = !on;
       return std::nullopt;
     }},
    {L"estimate",
     [](const OptionCall& c) -> Verdict {
       bool on = false;
       if (Verdict refused = c.ReadOn(&on)) return refused;
       c.run.estimateArg = on ? 1 : 0;
       return std::nullopt;
     }},
    Switch(L"verifyinfo", &JobForm::verifyInfoOn),
    Switch(L"verify", &JobForm::verifyOn),
    {L"auto_slow",
     [](const OptionCall& c) -> Verdict {
       bool on = false;
       if (Verdict refused = c.ReadOn(&on)) return refused;
       c.form.speedLevel = on ? 10 : 11;
       return std::nullopt;
     }},
    {L"speed=", [](const OptionCall& c) { return c.parser.SetSpeed(c.arg, c.value); }},
    Switch(L"low_io", &JobForm::lowIoOn),
    Switch(L"overwrite_del", &JobForm::wipeDel),
    Switch(L"wipe_del", &JobForm::wipeDel),
    Switch(L"acl", &JobForm::aclOn),
    Switch(L"stream", &JobForm::streamOn),
    {L"linkdest", [](const OptionCall& c) { return c.parser.SetLinkDest(c.value); }},
    Switch(L"recreate", &JobForm::recreateOn),
    {L"srcfile_w=", [](const OptionCall& c) { return c.parser.ReadSourceList(c.value, true); }},
    {L"srcfile=", [](const OptionCall& c) { return c.parser.ReadSourceList(c.value, false); }},
    Switch(L"open_window", &JobForm::openWindow),
    {L"auto_close",
     [](const OptionCall& c) -> Verdict {
       if (c.form.autoClose != 2) c.form.autoClose = ParseSwitchValue(c.value, 1);
       return std::nullopt;
     }},
    {L"force_close",
     [](const OptionCall& c) -> Verdict {
       c.form.autoClose = 2;
       return std::nullopt;
     }},
    Switch(L"no_exec", &JobForm::noExec),
    {L"balloon",
     [](const OptionCall& c) -> Verdict {
       bool on = false;
       if (Verdict refused = c.ReadOn(&on)) return refused;
       if (on) {
         c.form.finishNotify |= 1u;
       } else {
         c.form.finishNotify &= ~1u;
       }
       return std::nullopt;
     }},
    {L"disk_mode=",
     [](const OptionCall& c) -> Verdict {
       int mode = 0;
       if (!ParseChoice(c.value, {L"auto", L"same", L"diff"}, &mode)) {
         return c.parser.RefuseValue(c.arg, L"diff, same or auto");
       }
       c.form.diskMode = mode;
       return std::nullopt;
     }},
    Text(L"include=", &JobForm::includeFilter, kWildcardFilter),
    Text(L"exclude=", &JobForm::excludeFilter, kWildcardFilter),
    Text(L"from_date=", &JobForm::fromDateText, kDateSizeFilter),
    Text(L"to_date=", &JobForm::toDateText, kDateSizeFilter),
    Text(L"min_size=", &JobForm::minSizeText, kDateSizeFilter),
    Text(L"max_size=", &JobForm::maxSizeText, kDateSizeFilter),
    Switch(L"no_confirm_del", &JobForm::noConfirmDel),
    Switch(L"no_confirm_stop", &JobForm::noConfirmStop),
    {L"postproc=",
     [](const OptionCall& c) -> Verdict {
       if (EqualsNoCase(c.value, L"FALSE")) {
         c.form.postProcIndex = -1;
       } else {
         // A mistyped title must not pass for an action that ran.
         int idx = c.parser.settings.FindFinishAction(c.value.c_str());
         if (idx < 0) return c.parser.RefuseValue(c.arg, L"the title of a finish action or FALSE");
         c.form.postProcIndex = idx;
       }
       return std::nullopt;
     }},
    {L"dlsvt=",
     [](const OptionCall& c) -> Verdict {
       int mode = 0;
       if (!ParseChoice(c.value, {L"none", L"auto", L"always"}, &mode)) {
         return c.parser.RefuseValue(c.arg, L"none, auto or always");
       }
       c.form.dlsvtMode = mode;
       return std::nullopt;
     }},
    {L"time_allow=",
     [](const OptionCall& c) -> Verdict {
       if (!ParseNumberIn(c.value, 0, kMaxTimeAllowMs, &c.form.timeGraceMs)) {
         return c.parser.RefuseValue(c.arg, L"milliseconds from 0 to 2147483647");
       }
       return std::nullopt;
     }},
    {L"updated",
     [](const OptionCall& c) -> Verdict {
       c.form.noExec = true;
       c.run.keepForm = true;
       return std::nullopt;
     }},
    {L"selfinfo",
     [](const OptionCall& c) -> Verdict {
       ConsoleInit(1, true);
       ConsolePrint("%s", SelfInfoText().c_str());
       c.form.autoClose = 4;
       return ParseOutcome::kClose;
     }},
    Ignored(L"new", true),
    {L"to=",
     [](const OptionCall& c) -> Verdict {
       c.form.dstDir = c.value;
       c.run.leadingTo = true;
       c.run.toGiven = true;
       return std::nullopt;
     }},
    {L"runas=",
     [](const OptionCall& c) -> Verdict {
       // The restart of an elevated window: there is no such window to read here.
       c.parser.ShowMessage(L"Not Admin or Failed to read parent window info", L"Option error");
       return ParseOutcome::kRejected;
     }},
    {L"tw_shell_ext1", [](const OptionCall& c) { return c.parser.EnterShellExtMode(c.value); }},
    Ignored(L"no_ui"),  // read before the other options: it decides the texts of their messages
    {L"ini=",
     [](const OptionCall& c) -> Verdict {
       // The settings file was chosen at start-up; alone, the option only shows the usage.
       if (c.run.argCount == 2) {
         c.form.noExec = true;
         c.run.keepForm = true;
       }
       return std::nullopt;
     }},
    Switch(L"listing", &JobForm::listingOnly),
};

const CommandLineParser::OptionRow* CommandLineParser::FindOption(std::wstring_view arg,
                                                                  std::wstring_view* value) {
  if (!IsOptionArg(arg)) return nullptr;
  std::wstring_view body = OptionBody(arg);
  for (const OptionRow& row : kOptionTable) {
    std::wstring_view name = row.name;
    bool match = row.wholeOnly ? EqualsNoCase(body, name) : MatchesName(body, name);
    if (match) {
      if (value) *value = body.substr(name.size());
      return &row;
    }
  }
  return nullptr;
}

CommandLineParser::Verdict CommandLineParser::OptionCall::ReadOn(bool* on) const {
  if (ParseOnOff(value, on)) return std::nullopt;
  return parser.RefuseValue(arg, L"true, false, yes, no, on, off, 1 or 0");
}

CommandLineParser::Verdict CommandLineParser::SetSwitch(const OptionCall& call) {
  bool on = false;
  if (Verdict refused = call.ReadOn(&on)) return refused;
  call.form.*call.row.flag = on;
  return std::nullopt;
}

CommandLineParser::Verdict CommandLineParser::SetText(const OptionCall& call) {
  call.form.*call.row.text = call.value;
  call.run.filterKinds |= call.row.filterKind;
  return std::nullopt;
}

// ---- The parse ----------------------------------------------------------------------------

CommandLineParser::CommandLineParser(const Settings& runSettings, const CommandList& offered,
                                     MessageSink sink)
    : settings(runSettings), cmdList(offered), showMessage(std::move(sink)) {}

ParseResult CommandLineParser::Parse(const std::vector<std::wstring>& args, JobForm* jobForm) {
  form = jobForm;
  run = Run();
  run.work = args;
  run.argCount = args.size();
  ParseResult result;
  result.outcome = ParseSteps();
  result.appliedJobTitle = run.appliedJobTitle;
  result.uiMode = run.uiMode;
  form = nullptr;
  return result;
}

ParseOutcome CommandLineParser::ParseSteps() {
  // 1. Help and version answer at once; the presentation mode comes next: it decides the
  // texts of the messages below.
  if (AnswerHelpOrVersion()) return ParseOutcome::kClose;
  ReadPresentationMode();
  // 2. The options in order, each applied by its row of the table.
  if (Verdict verdict = ApplyOptions()) return *verdict;
  // 3. Sources and destination start empty unless a stored job or --to= filled them.
  ClearForm();
  // 4. The sources, then 5. the destination: one final --to=, made absolute; a trailing '/' is
  // kept.
  if (Verdict verdict = TakeDestination(TakeSources())) return *verdict;
  // 6. to 9. Filtering, counting first, and whether there is anything to do.
  return Decide();
}

bool CommandLineParser::AnswerHelpOrVersion() {
  const std::vector<std::wstring>& work = run.work;
  for (size_t i = 1; i < work.size() && IsOptionArg(work[i]); i++) {
    if (const char* answer = HelpOrVersion(work[i])) {
      ConsoleInit(1, true);
      ConsolePrint("%s", answer);
      form->autoClose = 4;
      return true;
    }
  }
  return false;
}

void CommandLineParser::ReadPresentationMode() {
  const std::vector<std::wstring>& work = run.work;
  for (size_t i = 1; i < work.size() && IsOptionArg(work[i]); i++) {
    std::wstring_view body = OptionBody(work[i]);
    if (MatchesName(body, L"no_ui")) run.uiMode = ParseSwitchValue(body.substr(5), 1);
  }
}

CommandLineParser::Verdict CommandLineParser::ApplyOptions() {
  for (run.pos = 1; run.pos < run.work.size(); run.pos++) {
    const std::wstring arg =
        run.work[run.pos];  // a copy: the shell-extension mode replaces work's tail
    if (IsEndOfOptions(arg)) {
      run.endOfOptions = true;
      run.pos++;
      break;
    }
    if (!IsOptionArg(arg)) break;
    std::wstring_view valueView;
    const OptionRow* row = FindOption(arg, &valueView);
    if (!row) {
      const bool usageInMessages = run.uiMode == kUiWindow || run.uiMode == kUiConsole;
      ShowMessage(
          Shown(arg) + L" is not recognized.\n" + (usageInMessages ? L"\n" + UsageText() : L""),
          L"Illegal Command");
      return ParseOutcome::kRejected;
    }
    const std::wstring value(valueView);
    if (Verdict verdict = row->apply({*this, run, *form, *row, arg, value})) return verdict;
  }
  return std::nullopt;
}

void CommandLineParser::ClearForm() {
  // Without a stored job the sources and (unless --to= came first) the destination start
  // empty. The console never asks.
  JobForm& f = *form;
  if (!run.jobApplied && !run.keepForm) {
    f.srcList.clear();
    if (!run.leadingTo) f.dstDir.clear();
  }
  if (run.uiMode != kUiWindow) {
    f.noConfirmDel = true;
    f.noConfirmStop = true;
  }
}

std::vector<std::wstring> CommandLineParser::TakeSources() {
  JobForm& f = *form;
  const std::vector<std::wstring>& work = run.work;
  const size_t i = run.pos;
  std::vector<std::wstring> sources, remaining;
  if (run.endOfOptions) {
    sources.assign(work.begin() + static_cast<std::ptrdiff_t>(std::min(i, work.size())),
                   work.end());
    if (!sources.empty() && IsDestinationArg(sources.back())) {
      remaining.push_back(sources.back());
      sources.pop_back();
    }
  } else {
    size_t k = i;
    for (; k < work.size() && !IsOptionArg(work[k]) && !IsEndOfOptions(work[k]); k++) {
      sources.push_back(work[k]);
    }
    remaining.assign(work.begin() + static_cast<std::ptrdiff_t>(std::min(k, work.size())),
                     work.end());
  }
  PathArray& srcPaths = run.srcPaths;
  // A test job's text stands where a source would: it is taken as typed, never made a path.
  const bool text =
      f.cmdIndex >= 0 && f.cmdIndex < cmdList.Count() && cmdList[f.cmdIndex].mode == JOB_TEST_WRITE;
  for (const std::wstring& src : sources) {
    std::wstring full;
    if (text || !FullPath(src, &full)) full = src;
    // "dir/." names the directory as "dir/" does (through a link too): the trailing '/' says so.
    const bool namedAsDir = src.ends_with(L"/.") || src == L".";
    if (!text && namedAsDir && !full.empty() && full.back() != L'/') full += L'/';
    srcPaths.AddPath(full.c_str());
  }
  if (srcPaths.Count() > 0) {
    f.srcList.clear();
    for (int k = 0; k < srcPaths.Count(); k++) f.srcList.emplace_back(srcPaths.Path(k));
  }
  return remaining;
}

CommandLineParser::Verdict CommandLineParser::TakeDestination(
    const std::vector<std::wstring>& remaining) {
  JobForm& f = *form;
  std::wstring_view dst;
  if (remaining.size() == 1 && IsDestinationArg(remaining[0], &dst)) {
    std::wstring full;
    if (!FullPath(dst, &full)) full = std::wstring(dst);
    if (!dst.empty() && dst.back() == L'/' && (full.empty() || full.back() != L'/')) full += L'/';
    f.dstDir = full;
    run.toGiven = true;
  } else if (!remaining.empty()) {
    ShowMessage(run.uiMode == kUiWindow ? UsageText() : MisplacedArgument(remaining),
                L"Too few/many argument");
    return ParseOutcome::kRejected;
  }
  return std::nullopt;
}

// What stands where it may not: an option after the sources, or anything after the destination.
std::wstring CommandLineParser::MisplacedArgument(const std::vector<std::wstring>& remaining) {
  if (IsDestinationArg(remaining[0]) && remaining.size() > 1)
    return Shown(remaining[1]) + L" stands after the destination (--to= comes last)";
  return Shown(remaining[0]) + L" stands after the sources (options come before them)";
}

ParseOutcome CommandLineParser::Decide() {
  JobForm& f = *form;

  // 6. Filters given on the command line switch filtering on.
  if ((run.filterKinds & kDateSizeFilter) && !f.extFilterOn) f.extFilterOn = true;
  if (run.filterKinds) f.filterOn = true;

  // 7. A destination given to a command that takes none is refused before anything is done:
  // the user meant a copy somewhere, and a Delete would remove the sources instead. A
  // destination that only comes with a stored job is left alone (it is not used).
  const CommandRow& command = cmdList[f.cmdIndex];
  const bool needsDst = command.Kind().needsDestination;
  if (run.toGiven && !needsDst) {
    ShowMessage(L"The command " + std::wstring(command.name) + L" takes no destination, but --to=" +
                    Shown(f.dstDir) + L" was given; nothing was done",
                L"Illegal Command");
    return ParseOutcome::kRejected;
  }

  // Nothing to do: no source, or no destination for a command that needs one.
  const bool askedNoExec = f.noExec;
  if (f.srcList.empty() || (needsDst && f.dstDir.empty())) f.noExec = true;

  // 8. Counting the work first: --estimate, else off, unless the setting already says so.
  int32_t estimate = run.estimateArg;
  if (estimate < 0 && run.uiMode != kUiWindow) estimate = 0;
  if (estimate >= 0 && estimate != settings.estimate_mode) f.estimateOn = estimate != 0;

  // 9. The decision.
  if (f.noExec) {
    ShowMessage(UsageText(), L"");
    return askedNoExec ? ParseOutcome::kNoExec : ParseOutcome::kRejected;
  }
  return ParseOutcome::kExecute;
}

// ---- The options with more to do than set a field -----------------------------------------

CommandLineParser::Verdict CommandLineParser::SelectCommand(const std::wstring& arg,
                                                            const std::wstring& name) {
  int idx = cmdList.Find(name);
  if (idx < 0) {
    ShowMessage(Shown(arg) + L" is not recognized.\n" +
                    (run.uiMode == kUiWindow ? L"\n" + UsageText() : L""),
                L"Illegal Command");
    return ParseOutcome::kRejected;
  }
  form->cmdIndex = idx;
  return std::nullopt;
}

CommandLineParser::Verdict CommandLineParser::ApplyJobOption(const std::wstring& title) {
  const StoredJob* found = nullptr;
  for (const StoredJob& job : settings.jobs) {
    if (EqualsNoCase(job.title, title)) {
      found = &job;
      break;
    }
  }
  if (!found) {
    ShowMessage(std::wstring(LoadResString(70)) + L": " + Shown(title), L"Illegal Command");
    return ParseOutcome::kRejected;
  }
  // A job whose command this run does not offer is not applied (and the form is cleared as
  // without --job=, so no stale destination is used).
  if (ApplyStoredJob(*found)) run.jobApplied = true;
  return std::nullopt;
}

bool CommandLineParser::ApplyStoredJob(const StoredJob& job) {
  int idx = cmdList.Find(job.cmd);
  if (idx < 0) return false;
  JobForm& f = *form;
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
  run.appliedJobTitle = job.title;
  return true;
}

CommandLineParser::Verdict CommandLineParser::SetFileLog(std::wstring_view value) {
  std::wstring_view v = value;
  if (!v.empty() && v[0] == L'=') v.remove_prefix(1);
  if (v.empty() || EqualsNoCase(v, L"TRUE")) {
    form->fileLogUse = 1;
  } else if (EqualsNoCase(v, L"FALSE")) {
    form->fileLogUse = 0;
  } else {
    if (Verdict refused = CheckLogName(v)) return refused;
    form->fileLogName = std::wstring(v);
    form->fileLogUse = 2;
  }
  return std::nullopt;
}

CommandLineParser::Verdict CommandLineParser::SetMainLogPath(const std::wstring& path) {
  if (Verdict refused = CheckLogName(path)) return refused;
  form->mainLogPath = path;
  return std::nullopt;
}

CommandLineParser::Verdict CommandLineParser::CheckLogName(std::wstring_view name) {
  if (name.size() <= kMaxLogPathChars) return std::nullopt;
  ShowMessage(L"Too long file name(>259): " + Shown(name), L"Option error");
  return ParseOutcome::kRejected;
}

CommandLineParser::Verdict CommandLineParser::SetForceStart(const std::wstring& arg,
                                                            const std::wstring& value) {
  int32_t v = 0;
  if (!ParseSwitchIn(value, 1, kMaxRunLimit, &v)) {
    return RefuseValue(arg, L"true, false or the number of jobs that may run at once");
  }
  form->forceStart = v;
  if (v >= 2) {
    form->parallelLimit = v;
    form->forceStart = 2;
  }
  return std::nullopt;
}

CommandLineParser::Verdict CommandLineParser::SetSpeed(const std::wstring& arg,
                                                       const std::wstring& value) {
  // Levels: 0 suspended, 1-9 slow to fast, 10 slowing down by itself, 11 full speed.
  int choice = 0;
  int64_t level = 0;
  if (ParseChoice(value, {L"suspend", L"autoslow", L"full"}, &choice)) {
    form->speedLevel = choice == 0 ? 0 : choice == 1 ? 10 : 11;
  } else if (ParseNumberIn(value, 0, 11, &level)) {
    form->speedLevel = static_cast<int32_t>(level);
  } else {
    return RefuseValue(arg, L"full, autoslow, suspend or 1-9");
  }
  return std::nullopt;
}

CommandLineParser::Verdict CommandLineParser::SetLinkDest(const std::wstring& value) {
  int32_t v = ParseSwitchValue(value, 1);
  if (v == 0 || v == 1) {
    form->linkDest = v != 0;
  } else if (v < 300000) {
    ShowMessage(L"Too small(<300000) hashtable for linkdest", L"Illegal Command");
    return ParseOutcome::kRejected;
  } else {
    form->linkTableSize = v;
    form->linkDest = true;
  }
  return std::nullopt;
}

CommandLineParser::Verdict CommandLineParser::ReadSourceList(const std::wstring& path, bool utf16) {
  const wchar_t* why = nullptr;
  switch (ReadPathListFile(path, &run.srcPaths, utf16)) {
    case ListFileRead::kAdded: return std::nullopt;
    case ListFileRead::kCannotRead: why = L"Can't open: "; break;
    case ListFileRead::kNoLines: why = L"No sources in the list: "; break;
    case ListFileRead::kNothingNew: why = L"No new sources in the list: "; break;
    case ListFileRead::kHoldsNul: why = L"A line of the list holds a NUL character: "; break;
  }
  ShowMessage(why + Shown(path), L"Option error");
  return ParseOutcome::kRejected;
}

CommandLineParser::Verdict CommandLineParser::EnterShellExtMode(std::wstring_view value) {
  std::wstring_view v = value;
  if (!v.empty() && v[0] == L'=') v.remove_prefix(1);
  const uint32_t flags = ParseHexFlags(v);
  run.shellExtMode = (!v.empty() && (flags & (1u << 30))) ? 1 : 2;
  ShellExtRecord& rec = run.shellExtRecords[run.shellExtMode - 1];
  if (!v.empty()) {
    rec.noConfirmCopy = flags & (1u << 17);
    rec.noConfirmDel = flags & (1u << 18);
    rec.noOpenWindow = flags & (1u << 19);
    rec.autoClose = flags & (1u << 20);
  }
  form->openWindow = !rec.noOpenWindow;
  form->autoClose = rec.autoClose ? 1 : 0;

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
  run.work.resize(run.pos + 1);
  for (int k = 0; split && k < count; k++) run.work.emplace_back(split[k]);
  delete[] split;
  return std::nullopt;
}

CommandLineParser::Verdict CommandLineParser::RefuseValue(const std::wstring& arg,
                                                          const wchar_t* expected) {
  ShowMessage(Shown(arg) + L" has an invalid value (expected " + expected + L")", L"Option error");
  return ParseOutcome::kRejected;
}
