#include "driver/main_dlg.h"

#include "driver/cmdline.h"
#include "driver/finish_action.h"
#include "driver/job_spec_builder.h"
#include "driver/limits_parse.h"
#include "driver/usage.h"
#include "engine/job_kind.h"
#include "foundation/res_strings.h"
#include "foundation/utf.h"
#include "platform/console.h"
#include "platform/debug_log.h"
#include "platform/http.h"
#include "platform/process_setup.h"
#include "platform/thread.h"

TMainDlg::TMainDlg() { FileTimeToLocalParts(CurrentFileTime(), &startTime); }

TMainDlg::~TMainDlg() = default;

bool TMainDlg::Start(std::vector<std::wstring> argList, int* exitCode) {
  args = std::move(argList);
  if (args.empty()) args.emplace_back(kProgramName);

  // The installer's lone --install behaves like a run without arguments.
  if (args.size() == 2 && OptionBody(args[1]).size() == 7 &&
      MatchesName(OptionBody(args[1]), L"install")) {
    args.resize(1);
  }

  // The settings file's name may be given with --ini= among the leading options; it names a
  // file in the settings directory, never a path.
  std::wstring iniName;
  for (size_t i = 1; i < args.size() && IsOptionArg(args[i]); i++) {
    std::wstring_view body = OptionBody(args[i]);
    if (!MatchesName(body, L"ini=")) continue;
    iniName = std::wstring(body.substr(4));
    if (iniName.find_first_of(L"/\\") != std::wstring::npos) {
      ConsolePrintErrW(L"%ls: %ls: %ls\n", kProgramName, L"msg",
                       L"--ini= option can't contain dirname. fname only.");
      *exitCode = kExitFailure;
      return false;
    }
    break;
  }

  if (!settings.Load(nullptr, nullptr, iniName.empty() ? nullptr : iniName.c_str())) {
    const std::wstring& why = settings.LoadProblem();
    ConsolePrintErrW(L"%ls: %ls: %ls\n", kProgramName, kProgramName,
                     why.empty() ? L"Can't initialize..." : why.c_str());
    *exitCode = kExitFailure;
    return false;
  }
  // Only now, and before any thread exists: an interrupt cancels the job (a second one ends
  // the process). Until here it ends the process at once, also while a huge settings file is
  // read (saving the settings replaces the file in one step, so nothing is lost).
  events.InstallCancelSignals();
  if (!settings.LoadNotice().empty()) {
    ConsolePrintErrW(L"%ls: warning: %ls\n", kProgramName, settings.LoadNotice().c_str());
  }
  settings.EnsureBuiltInFinishActions();
  // The user agent of a web hook names the program and the system, and nothing of the machine
  // or the user.
  plat::SetUserAgent(utf::Encode(kProgramName) + "/" + utf::Encode(kVersionText));
  if (settings.debug_main_flags & 1) SetDebugSink(DebugSinkStderr);
  Prepare();
  // Names that differ only in case are different files unless the settings say otherwise;
  // the source list built from the command line must already follow that.
  SetCaseSensitivePaths(!IgnoresNameCase(settings));
  if (IgnoresNameCase(settings)) {
    ConsolePrintErrW(
        L"%ls: warning: default_copy_unflags turns case-sensitive name matching off: "
        L"names that differ only in case are taken as one file\n",
        kProgramName);
  }
  return true;
}

void TMainDlg::Prepare() {
  if (settings.lcid > 0) SetResLanguage(static_cast<uint32_t>(settings.lcid));
  cmdList.Build(settings.move_attr, settings.test_mode);
  jobForm = DefaultJobForm(settings, cmdList.Count());
  uint32_t cls = settings.priority == 1   ? kIdlePriority
                 : settings.priority == 3 ? kHighPriority
                                          : kNormalPriority;
  SetPriorityClassRule(cls, true);
}

bool TMainDlg::ExecuteJob(JobForm& form) {
  JobContext context{settings,
                     form,
                     cmdList,
                     mainLog,
                     events,
                     appliedJobTitle,
                     [this](const std::wstring& text) { WriteLogMessage(text); },
                     [this](uint32_t cls, bool force) { SetPriorityClassRule(cls, force); },
                     [this](bool withFileLog) { return BuildLogHeader(withFileLog); }};
  jobRun = std::make_unique<JobRun>(std::move(context));
  return jobRun->Execute(kStartFromCommandLine | (form.listingOnly ? kStartListingOnly : 0));
}

void TMainDlg::SetPriorityClassRule(uint32_t cls, bool force) {
  if (!force && cls == priorityClass) return;
  // Background mode (idle I/O, and a lower CPU priority where it can be undone) stands for
  // both the idle class and low-I/O mode. A high class would need a lower nice value, which
  // an ordinary user can never take back: it runs at the normal priority.
  bool background = cls == kIdlePriority || jobForm.lowIoOn;
  bool wasBackground = priorityClass == kIdlePriority || jobForm.lowIoOn;
  if (force || background != wasBackground) plat::SetThreadBackgroundMode(background);
  priorityClass = cls;
}

int TMainDlg::ProcessCommandLine() {
  if (args.size() < 2) {
    ConsolePrintW(L"%ls", BannerText().c_str());
    return ExitCode();
  }
  bool execAttempted = false;
  if (ParseCommandLine(args, &execAttempted) && jobRun) {
    jobRun->Run();
    RunFinishAction({settings, jobForm.postProcIndex, jobRun->Outcome(), events,
                     [this] { return jobRun->OtherJobsActive(); },
                     [this](const std::wstring& text) { WriteLogMessage(text); }});
  }
  return ExitCode();
}

ParseResult TMainDlg::ParseArgs(const std::vector<std::wstring>& argList) {
  CommandLineParser parser(settings, cmdList,
                           [this](const std::wstring& text, const std::wstring& caption) {
                             ShowMessage(text, caption);
                           });
  ParseResult result = parser.Parse(argList, &jobForm);
  appliedJobTitle = result.appliedJobTitle;
  return result;
}

bool TMainDlg::ParseCommandLine(const std::vector<std::wstring>& argList, bool* execAttempted) {
  *execAttempted = false;
  switch (ParseArgs(argList).outcome) {
    case ParseOutcome::kExecute: *execAttempted = true; return ExecuteJob(jobForm);
    case ParseOutcome::kRejected: successFlag = false; return false;
    case ParseOutcome::kNoExec: return false;
    case ParseOutcome::kClose: return true;
  }
  return false;
}

int ProgramMain(int argc, char** argv) {
  ConsoleInit(2, true);
  plat::IgnoreBrokenPipe();
  plat::RaiseOpenFileLimit();

  std::vector<std::wstring> args;
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; i++) args.push_back(utf::Decode(argv[i]));

  TMainDlg dlg;
  int exitCode = kExitSuccess;
  if (!dlg.Start(std::move(args), &exitCode)) return exitCode;
  return dlg.ProcessCommandLine();
}
