// The driver's side of one job: from the job form to a registered engine job, the wait behind
// other instances, the start, the timer, the engine's notifications, the end and the exit code.
#include <algorithm>
#include <mutex>

#include "driver/job_spec_builder.h"
#include "driver/limits_parse.h"
#include "driver/main_dlg.h"
#include "engine/notify_queue.h"
#include "engine/tarnwick.h"
#include "foundation/res_strings.h"
#include "foundation/tokenize.h"
#include "foundation/units.h"
#include "foundation/utf.h"
#include "platform/console.h"
#include "platform/log_file.h"
#include "platform/vbuf.h"

namespace {

constexpr int kRunTimerMs = 250;
constexpr int kWaitTimerMs = 500;
constexpr uint32_t kStateQueryMsg = 32872;
// Above this much listing text a copy job's listing is moved to the file log between
// notifications, so the engine never stalls on a full listing buffer.
constexpr uint64_t kListingDrainBytes = 0x7FFFF * (sizeof(wchar_t) / 2);
// Wait levels of the speed steps 1..9.
constexpr uint32_t kStepWaitLevels[9] = {95, 90, 80, 70, 55, 40, 30, 20, 10};
// The closing line of the record of a job that could not start.
constexpr const char* kInitErrorLine = "Initialize Error\n\n";

// Splits a filter text at ';' (quotes group, and are removed) into a path list.
void SplitFilter(const std::wstring& text, PathArray* out) {
  // The tokenizer needs a writable buffer, so it gets a copy and the form's text stays as the user
  // gave it.
  std::wstring work = text;
  wchar_t* save = nullptr;
  for (wchar_t* tok = TokenizeW(work.data(), L";", &save, true); tok;
       tok = TokenizeW(nullptr, L";", &save, true)) {
    if (*tok) out->AddPath(tok);
  }
}

// The registered sources joined with "; "; a path holding ';' or a blank is quoted.
std::string SourceText(PathArray& sources) {
  std::string text;
  for (int i = 0; i < sources.Count(); i++) {
    std::wstring path = sources.Path(i);
    if (i > 0) text += "; ";
    bool quote = path.find_first_of(L"; ") != std::wstring::npos;
    text += (quote ? "\"" : "") + DisplayUtf8(path, true) + (quote ? "\"" : "");
  }
  return text;
}

}  // namespace

bool TMainDlg::ExecuteJob(JobForm& form) {
  return ExecuteJob(form, kStartFromCommandLine | (form.listingOnly ? kStartListingOnly : 0));
}

// Returns true when the job has started or is waiting for other instances; in both cases jobActive
// is set, and RunJob must follow to carry the job to its end. False means that nothing is running.
bool TMainDlg::ExecuteJob(JobForm& form, uint32_t startFlags) {
  EnsureEngine();
  const CommandRow& command = cmdList[form.cmdIndex];
  jobSpec = BuildJobSpec(form, settings, command, startFlags);
  listingOnly = IsListingOnlyStart(command, startFlags);
  fileLogForListing = listingOnly && (startFlags & kStartFromCommandLine);
  stats = TransferStats{};
  cancelled = false;
  engineRan = false;
  errTextWritten = 0;
  estimateState.ResetForJob();
  progress = ProgressTexts{};
  successFlag = true;

  const int32_t mode = jobSpec.mode;
  // Deleting and the two verify-info modes work on the sources alone. Every other mode, JOB_VERIFY
  // and test writing included, is refused without a destination.
  const bool needsDst =
      mode != JOB_DELETE && mode != JOB_VERIFY_INFO_READ && mode != JOB_VERIFY_INFO_CHECK;
  if (form.srcList.empty() || (needsDst && form.dstDir.empty())) return false;

  jobSrcs.Reset(), jobDsts.Reset(), jobIncludes.Reset(), jobExcludes.Reset();
  for (const std::wstring& src : form.srcList) {
    if (!src.empty()) jobSrcs.AddPath(src.c_str());
  }
  if (needsDst) jobDsts.AddPath(form.dstDir.c_str());
  // The list can be non-empty and still hold only empty strings, which the loop skips, so the
  // registered paths are counted again.
  if (jobSrcs.Count() == 0 || (needsDst && jobDsts.Count() == 0)) return false;

  // A bad limit clears this instead of returning at once, so the job still passes through the
  // common failure path below, which can write its record.
  bool prepared = true;
  if (form.filterOn) {
    SplitFilter(form.includeFilter, &jobIncludes);
    SplitFilter(form.excludeFilter, &jobExcludes);
    if (form.extFilterOn) {
      bool badDate = false, badSize = false;
      // An empty text leaves the limit as BuildJobSpec set it. A refused text leaves it too, but
      // raises the flag. At most 127 characters are read.
      auto date = [&](const std::wstring& text, bool upper, int64_t* out) {
        if (text.empty()) return;
        int64_t t = ParseDateLimit(std::wstring_view(text).substr(0, 127), upper);
        if (t < 0) badDate = true;
        else *out = t;
      };
      auto size = [&](const std::wstring& text, int64_t* out) {
        // Only kBadSizeLimit counts as a refusal here, whereas any negative date does.
        if (text.empty()) return;
        int64_t n = ParseSizeLimit(std::wstring_view(text).substr(0, 127));
        if (n == kBadSizeLimit) badSize = true;
        else *out = n;
      };
      date(form.fromDateText, false, &jobSpec.fromDate);
      date(form.toDateText, true, &jobSpec.toDate);
      size(form.minSizeText, &jobSpec.minSize);
      size(form.maxSizeText, &jobSpec.maxSize);
      if (badDate) WriteLogMessage(LoadResString(87));
      if (badSize) WriteLogMessage(LoadResString(88));
      prepared = !badDate && !badSize;
    }
  }

  // The engine gets a raw pointer to this queue through jobSpec, so the queue has to exist before
  // RegisterJob and stay alive while the job does. RunJob waits on its descriptor and dispatches
  // it.
  notifyQueue = std::make_unique<NotifyQueue>(
      [this](const NotifyEvent& ev) -> intptr_t { return OnEngineNotify(ev); });
  jobSpec.notifyWnd = notifyQueue.get();
  // The test of prepared comes first, so a job with a bad date or size never reaches the engine.
  bool registered = prepared && engine->RegisterJob(jobSrcs, jobDsts, &jobSpec, jobIncludes, jobExcludes);
  engine->GetStats(&stats, false);  // the error text of a failed registration

  sourceText = SourceText(jobSrcs);
  if (registered && mode != JOB_VERIFY_INFO_READ && mode != JOB_VERIFY_INFO_CHECK &&
      mode != JOB_TEST_WRITE) {
    // Must stay a named local: texts holds bare pointers, and this one has to last until
    // AddHistory has been called.
    std::wstring src = utf::Decode(sourceText);
    const wchar_t* texts[kHistoryCount] = {};
    texts[mode == JOB_DELETE ? HIST_DEL : HIST_SRC] = src.c_str();
    texts[HIST_DST] = form.dstDir.c_str();
    if (form.filterOn) {
      texts[HIST_INCLUDE] = form.includeFilter.c_str();
      texts[HIST_EXCLUDE] = form.excludeFilter.c_str();
      texts[HIST_FROMDATE] = form.fromDateText.c_str();
      texts[HIST_TODATE] = form.toDateText.c_str();
      texts[HIST_MINSIZE] = form.minSizeText.c_str();
      texts[HIST_MAXSIZE] = form.maxSizeText.c_str();
    }
    settings.AddHistory(texts);
    int64_t registryCheck = static_cast<int64_t>(engine->Registry().LastUpdateCheck());
    // The later of the two times wins, so the stored one never moves backwards.
    if (registryCheck > settings.lastUpdCheck) settings.lastUpdCheck = registryCheck;
    settings.Save();
  }
  // A refused job says why in its record; so does a listing started from the command line.
  bool jobTextBuilt = registered || (jobForm.noConfirmStop && (!listingOnly || fileLogForListing));
  if (jobTextBuilt) jobText = BuildJobText();

  if (registered) {
    InstanceRegistry& registry = engine->Registry();
    // Register comes last because it acts on the registry shared with other instances; the tests
    // before it let a delete, an instance already marked running or a forceStart of 1 skip it.
    // Other forceStart values are passed on to Register.
    bool mayRun = mode == JOB_DELETE || registry.State() == InstanceRegistry::kRunning ||
                  form.forceStart == 1 ||
                  registry.Register(engine->DriveMask(), engine->Job().cpuAffinity,
                                    jobSpec.maxRunNum, form.forceStart);
    if (!mayRun) {
      // The job counts as active although the engine is idle, which keeps RunJob looping; OnTimer
      // then repeats the registration every 500 ms.
      isWaiting = true;
      jobActive = true;
      timerTicks = 0;
      events.SetTimer(kWaitTimerMs);
      ConsoleStatusLine(L"Waiting for other tarnwick...");
      return true;
    }
    if (StartJobNow()) return true;
  }

  successFlag = false;
  if (jobTextBuilt) WriteNotStartedRecord(kInitErrorLine);
  jobText.clear();
  engine->EndJob();
  return false;
}

// Starts the registered job, either directly from ExecuteJob or from OnTimer after a wait. On
// false the log is closed again, but writing the record, clearing jobText and calling EndJob are
// left to the caller.
bool TMainDlg::StartJobNow() {
  FileTimeToLocalParts(CurrentFileTime(), &startTime);
  endTime = startTime;
  OpenFileLog();
  if (!engine->StartJob(&stats)) {
    engine->GetStats(&stats, false);
    CloseFileLog();
    return false;
  }
  // Tells FinishJob that there is a run to record; without it FinishJob only withdraws the
  // instance from the registry.
  engineRan = true;
  jobActive = true;
  if (settings.prevent_sleep) sleepInhibitor.Acquire();
  // Ticks counted during a wait are dropped. This precedes UpdateSpeed, which takes the current
  // tick as the base of the automatic speed-up.
  timerTicks = 0;
  events.SetTimer(kRunTimerMs);
  UpdateSpeed(false);
  return true;
}

void TMainDlg::RunJob() {
  while (jobActive) {
    plat::DriverEvents::Fired fired = events.Wait(notifyQueue ? notifyQueue->fd() : -1);
    if (fired.notify) notifyQueue->Dispatch();
    // Dispatch may have just handled NOTIFY_END and finished the job, so jobActive is tested again
    // before a cancel or timer event from the same wake-up is acted on.
    if (fired.cancel && jobActive) CancelJob();
    if (fired.timer && jobActive) OnTimer();
  }
  events.RemoveCancelSignals();
  events.SetTimer(0);
}

void TMainDlg::OnTimer() {
  // d is the count before this tick and timerTicks the count after it, so the first tick has d 0
  // and timerTicks 1.
  const uint32_t d = timerTicks++;
  if (isWaiting) {
    if (engine->Registry().Register(engine->DriveMask(), engine->Job().cpuAffinity,
                                    jobSpec.maxRunNum, jobForm.forceStart)) {
      // The wait timer is stopped before StartJobNow, which arms the run timer; the other order
      // would switch the new timer off.
      events.SetTimer(0);
      isWaiting = false;
      ConsoleStatusLine(L"");
      if (!StartJobNow()) {
        // The start failed after the wait: end as a failed start does.
        successFlag = false;
        WriteNotStartedRecord(kInitErrorLine);
        jobText.clear();
        engine->EndJob();
        jobActive = false;
      }
    }
    return;
  }
  if (d % 2 == 0) UpdateSpeed(true);
  // infoSpan2 is clamped to 0..2, giving spans of 1, 2 or 4 ticks: 250, 500 or 1000 ms. The first
  // tick shows progress whatever the span.
  const uint32_t span = 1u << std::min(std::max(settings.infoSpan2, 0), 2);
  if (timerTicks == 1 || timerTicks % span == 0) UpdateProgress(false);
}

// Turns the form's speed level into a wait level for the engine: 11 and up give 0, 1 to 9 use the
// table, 0 suspends, and anything else is automatic. Timer calls only refresh the wait; calls with
// fromTimer false also set the process priority and suspend or resume a running job.
uint32_t TMainDlg::UpdateSpeed(bool fromTimer) {
  const int32_t level = jobForm.speedLevel;
  uint32_t wait = waitLevel;
  if (level >= 11) {
    wait = 0;
  } else if (level >= 1 && level <= 9) {
    // Level 1 gives 95 and level 9 gives 10; the range test keeps the index within the table.
    wait = kStepWaitLevels[level - 1];
  } else if (level == 0) {
    wait = kSuspendWaitLevel;
  } else if (!fromTimer) {
    // Automatic slow-down. There is no window or cursor to watch here: the start counts as
    // the user's last activity, and the job then speeds up one step every ten ticks.
    wait = static_cast<uint32_t>(std::max(settings.wait_lv, 1));
    autoSlowTick = timerTicks;
  } else if (wait > 1 && timerTicks - autoSlowTick > 9) {
    // Timer calls come at odd tick counts. From a start at 0 the first difference above 9 is at
    // tick 11, the next at 21, so the wait drops by one about every 2.5 seconds. It stops at 1;
    // only levels from 11 up reach 0.
    autoSlowTick = timerTicks;
    wait--;
  }
  waitLevel = wait;
  engine->SetSpeed(wait, jobForm.lowIoOn);
  if (!fromTimer && engine->IsRunning()) {
    // Priority is managed only when the setting is not positive; FinishJob uses the same test
    // before restoring it.
    if (settings.priority <= 0) {
      SetPriorityClassRule(level >= 11 ? kNormalPriority : kIdlePriority, false);
    }
    if (level == 0) engine->SuspendJob();
    else engine->ResumeJob();
  }
  return wait;
}

intptr_t TMainDlg::OnEngineNotify(const NotifyEvent& ev) {
  // Answers 1 for running, 2 for waiting behind other instances and 0 for neither.
  if (ev.msg == kStateQueryMsg) return engine->IsRunning() ? 1 : isWaiting ? 2 : 0;
  if (ev.msg == kCloseMsg) {
    jobActive = false;
    return 0;
  }
  if (ev.msg != jobSpec.notifyMsg) return 0;
  switch (ev.wParam) {
    case NOTIFY_END:
      FinishJob();
      break;
    case NOTIFY_CONFIRM: {
      // The console cannot ask: the question is shown and answered "stop".
      auto* req = reinterpret_cast<ConfirmRequest*>(ev.lParam);
      sleepInhibitor.Release();
      WriteLogMessage(req->message);
      // The answer goes back through the request that lParam points to, so it must be set before
      // this handler returns.
      req->result = CONFIRM_STOP;
      if (settings.prevent_sleep) sleepInhibitor.Acquire();
      break;
    }
    case NOTIFY_LISTING: {
      // The stats are fetched first because the listing lock is reached through them. Each
      // AppendListing call in these methods is made with that lock held.
      engine->GetStats(&stats, false);
      std::lock_guard<std::mutex> lock(*stats.listCs);
      AppendListing();
      break;
    }
  }
  return 0;
}

void TMainDlg::UpdateProgress(bool final) {
  engine->GetStats(&stats, true);
  if (stats.listBuf && stats.listBuf->Buf()) {
    std::lock_guard<std::mutex> lock(*stats.listCs);
    // A listing-only job passes on any text at once. A job with JF_LISTING waits until the buffer
    // exceeds kListingDrainBytes, which is 524287 * 2 = 1048574 bytes with a four-byte wchar_t.
    uint64_t used = stats.listBuf->UsedSize();
    if ((listingOnly && used > 0) || ((jobSpec.flags & JF_LISTING) && used > kListingDrainBytes))
      AppendListing();
  }
  progress = BuildProgressTexts(stats, jobSpec, settings.notate2, final, endTime, &estimateState);
  // An answer that ignores all later errors is kept for the rest of the job.
  if ((stats.errorMode ^ jobSpec.errorMode) & EM_IGNORE_ERRORS) {
    // Only the ignore bit is taken over; the other error-mode bits stay as the job was built.
    jobSpec.errorMode |= stats.errorMode & EM_IGNORE_ERRORS;
    jobForm.nonstop = true;
  }
  if (stats.errBuf) {
    std::lock_guard<std::mutex> lock(*stats.errCs);
    uint64_t used = stats.errBuf->UsedSize();
    if (used > errTextWritten && errTextWritten != 0x400000 * (sizeof(wchar_t) / 2)) {
      errTextWritten = used;
    }
  }
  // The final call draws no status line, as FinishJob has just cleared it.
  if (!final && settings.live_status && IsStatusTerminal()) {
    ConsoleStatusLine(LiveStatusText(stats, jobSpec, settings.notate2, progress).c_str());
  }
}

// Ends a job, reached from NOTIFY_END or from CancelJob during a wait. Clearing jobActive at the
// end is what lets RunJob return.
void TMainDlg::FinishJob() {
  if (settings.priority <= 0 && priorityClass != kNormalPriority) {
    SetPriorityClassRule(kNormalPriority, false);
  }
  events.SetTimer(0);
  ConsoleStatusLine(L"");
  if (engineRan) {
    // The end time is set before the final UpdateProgress, which hands it to BuildProgressTexts.
    FileTimeToLocalParts(CurrentFileTime(), &endTime);
    UpdateProgress(true);
    // One failed file or directory, or one error abort in either set of counters, is enough to
    // make the job unsuccessful.
    successFlag = !stats.isAborted && stats.counters.errFiles == 0 && stats.counters.errDirs == 0 &&
                  stats.counters.errorAborts + stats.preCounters.errorAborts == 0;
    if (!listingOnly) WriteJobRecord();
    if (jobForm.fileLogUse != 0 && (fileLogForListing || !listingOnly)) {
      {
        // The rest of the listing goes out before the result block, which closes the record; the
        // inner scope releases the lock before that block is built.
        std::lock_guard<std::mutex> lock(*stats.listCs);
        AppendListing();
      }
      const std::string block = BuildResultBlock(true);
      if (fileLog != plat::INVALID_HANDLE_VALUE) plat::AppendLogFile(fileLog, block.data(), block.size());
      ConsolePrint("%s", block.c_str());
    } else if (listingOnly) {
      std::lock_guard<std::mutex> lock(*stats.listCs);
      AppendListing();
    }
    CloseFileLog();
    engine->EndJob();
  } else if (isWaiting || engine->Registry().State() != InstanceRegistry::kNone) {
    InstanceRegistry& registry = engine->Registry();
    // The registry is shared between instances, so the entry is removed only while its lock is
    // held.
    if (registry.Lock(InstanceRegistry::kLockTimeoutMs)) {
      registry.Unregister();
      registry.Unlock();
    }
  }
  isWaiting = false;
  sleepInhibitor.Release();
  jobText.clear();
  jobActive = false;
}

// For a running job this only requests the abort: jobActive stays set, and RunJob goes on until
// NOTIFY_END brings FinishJob.
bool TMainDlg::CancelJob() {
  events.SetTimer(0);
  cancelled = true;
  // The engine's error text gets its abort line, which the logs show.
  engine->AbortJob(false);
  if (isWaiting) {
    // The job never started: it failed, and its record says that it was stopped.
    isWaiting = false;
    successFlag = false;
    // Written before FinishJob, which empties jobText. FinishJob is called directly because the
    // engine was never started.
    WriteNotStartedRecord("\n");
    FinishJob();
  }
  return true;
}
