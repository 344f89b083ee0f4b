#include "driver/job_run.h"

#include <algorithm>
#include <mutex>

#include "driver/job_spec_builder.h"
#include "driver/limits_parse.h"
#include "engine/job_kind.h"
#include "engine/notify_queue.h"
#include "engine/tarnwick.h"
#include "foundation/display_text.h"
#include "foundation/res_strings.h"
#include "foundation/tokenize.h"
#include "foundation/units.h"
#include "foundation/utf.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/log_file.h"
#include "platform/vbuf.h"

namespace {

constexpr int kRunTimerMs = 250;
constexpr uint32_t kSleepGuardTicks = 4;  // the job's sleep guard is taken after a second
constexpr int kWaitTimerMs = 500;
// Above this much listing text a copy job's listing is moved to the file log between
// notifications, so the engine never stalls on a full listing buffer.
constexpr uint64_t kListingDrainBytes = 0x7FFFF * (sizeof(wchar_t) / 2);
// Wait levels of the speed steps 1..9.
constexpr uint32_t kStepWaitLevels[9] = {95, 90, 80, 70, 55, 40, 30, 20, 10};
// The closing line of the record of a job that could not start.
constexpr const char* kInitErrorLine = "Initialize Error\n\n";

// Splits a filter text at ';' (quotes group, and are removed) into a path list.
void SplitFilter(const std::wstring& text, PathArray* out) {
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

JobRun::JobRun(JobContext context) : ctx_(std::move(context)) {
  FileTimeToLocalParts(CurrentFileTime(), &facts_.startTime);
}

JobRun::~JobRun() = default;

bool JobRun::Execute(uint32_t startFlags) {
  JobForm& form = ctx_.form;
  const CommandRow& command = ctx_.commands[form.cmdIndex];
  const JobKind& kind = command.Kind();
  // The engine is the kind's: built for this job, now that the command is known.
  engine_ = MakeEngineFor(kind);
  facts_.job = BuildJobSpec(form, ctx_.settings, command, startFlags);
  facts_.listingOnly = IsListingOnlyStart(command, startFlags);
  facts_.fileLogForListing = facts_.listingOnly && (startFlags & kStartFromCommandLine);
  estimate_.ResetForJob();

  const bool needsDst = kind.needsDestination;
  if (form.srcList.empty() || (needsDst && form.dstDir.empty())) return false;
  for (const std::wstring& src : form.srcList) {
    if (!src.empty()) srcs_.AddPath(src.c_str());
  }
  if (needsDst) dsts_.AddPath(form.dstDir.c_str());
  if (srcs_.Count() == 0 || (needsDst && dsts_.Count() == 0)) return false;

  bool prepared = true;
  if (form.filterOn) {
    SplitFilter(form.includeFilter, &includes_);
    SplitFilter(form.excludeFilter, &excludes_);
    if (form.extFilterOn) prepared = ApplyLimits();
  }

  notifyQueue_ =
      std::make_unique<NotifyQueue>([this](const EngineEvent& event) { OnEngineEvent(event); });
  facts_.job.notifyWnd = notifyQueue_.get();
  if (prepared)
    registration_ = engine_->RegisterJob(facts_.job, srcs_, dsts_, includes_, excludes_);
  engine_->GetStats(&facts_.stats, false);  // the error text of a failed registration
  const bool registered = registration_.accepted;
  if (registered) facts_.job = registration_.job;

  facts_.sourceText = SourceText(srcs_);
  if (registered && kind.history != SourceHistory::kNone) RememberJob(kind);
  // A refused job says why in its record; so does a listing started from the command line.
  const bool jobTextBuilt =
      registered || (form.noConfirmStop && (!facts_.listingOnly || facts_.fileLogForListing));
  if (jobTextBuilt) logs_.BuildJobText();

  if (registered) {
    // A job that never waits still takes its place among the running ones, so that the jobs
    // started after it on its disks wait for it.
    bool mayRun = !kind.waitsForOthers ||
                  engine_->Registry().State() == InstanceRegistry::kRunning || TakeTurn() ||
                  form.forceStart == 1;
    if (!mayRun) {
      waiting_ = true;
      active_ = true;
      timerTicks_ = 0;
      ctx_.events.SetTimer(kWaitTimerMs);
      ConsoleStatusLine(L"Waiting for other tarnwick...");
      return true;
    }
    if (StartNow()) return true;
  }

  FailStart(jobTextBuilt);
  return false;
}

bool JobRun::ApplyLimits() {
  const JobForm& form = ctx_.form;
  bool badDate = false, badSize = false;
  auto date = [&](const std::wstring& text, bool upper, int64_t* out) {
    if (text.empty()) return;
    int64_t t = ParseDateLimit(std::wstring_view(text).substr(0, 127), upper);
    if (t < 0) badDate = true;
    else *out = t;
  };
  auto size = [&](const std::wstring& text, int64_t* out) {
    if (text.empty()) return;
    int64_t n = ParseSizeLimit(std::wstring_view(text).substr(0, 127));
    if (n == kBadSizeLimit) badSize = true;
    else *out = n;
  };
  JobSpec& job = facts_.job;
  date(form.fromDateText, false, &job.fromDate);
  date(form.toDateText, true, &job.toDate);
  size(form.minSizeText, &job.minSize);
  size(form.maxSizeText, &job.maxSize);
  if (badDate) ctx_.showMessage(LoadResString(87));
  if (badSize) ctx_.showMessage(LoadResString(88));
  // A range that holds no size would run the whole job and copy nothing, saying nothing of why.
  const bool emptyRange =
      !badSize && job.minSize >= 0 && job.maxSize >= 0 && job.minSize > job.maxSize;
  if (emptyRange) {
    ctx_.showMessage(L"Illegal size range: the minimum size (" + std::to_wstring(job.minSize) +
                     L" bytes) is larger than the maximum (" + std::to_wstring(job.maxSize) +
                     L" bytes)");
  }
  return !badDate && !badSize && !emptyRange;
}

void JobRun::RememberJob(const JobKind& kind) {
  const JobForm& form = ctx_.form;
  Settings& settings = ctx_.settings;
  std::wstring src = utf::Decode(facts_.sourceText);
  const wchar_t* texts[kHistoryCount] = {};
  texts[kind.history == SourceHistory::kDeleted ? HIST_DEL : HIST_SRC] = src.c_str();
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
  int64_t registryCheck = static_cast<int64_t>(engine_->Registry().LastUpdateCheck());
  if (registryCheck > settings.lastUpdCheck) settings.lastUpdCheck = registryCheck;
  settings.Save();
}

void JobRun::WriteNotStarted(std::string_view closing) {
  succeeded_ = false;
  FileTimeToLocalParts(CurrentFileTime(), &facts_.startTime);
  logs_.WriteNotStartedRecord(closing);
}

void JobRun::FailStart(bool withRecord) {
  if (withRecord) WriteNotStarted(kInitErrorLine);
  succeeded_ = false;
  logs_.ClearJobText();
  engine_->EndJob();
}

bool JobRun::TakeTurn() {
  return engine_->Registry().Register(registration_.driveMask, registration_.job.cpuAffinity,
                                      facts_.job.maxRunNum, ctx_.form.forceStart);
}

bool JobRun::StartNow() {
  FileTimeToLocalParts(CurrentFileTime(), &facts_.startTime);
  facts_.endTime = facts_.startTime;
  logs_.OpenFileLog();
  // The engine's threads start at the job's speed: a slowed job must never begin at full speed
  // (a file whose copy is chosen at full speed, such as one made inside the kernel, would be
  // done at once).
  timerTicks_ = 0;
  UpdateSpeed(false);
  if (!engine_->StartJob(&facts_.stats)) {
    engine_->GetStats(&facts_.stats, false);
    logs_.CloseFileLog();
    return false;
  }
  engineRan_ = true;
  active_ = true;
  ctx_.events.SetTimer(kRunTimerMs);
  UpdateSpeed(false);  // now also the priority and a suspension, which need a running job
  return true;
}

void JobRun::Run() {
  while (active_) {
    plat::DriverEvents::Fired fired = ctx_.events.Wait(notifyQueue_ ? notifyQueue_->fd() : -1);
    if (fired.notify) notifyQueue_->Dispatch();
    if (fired.cancel && active_) Cancel();
    if (fired.timer && active_) OnTimer();
  }
  ctx_.events.RemoveCancelSignals();
  ctx_.events.SetTimer(0);
}

void JobRun::OnTimer() {
  const uint32_t d = timerTicks_++;
  if (waiting_) {
    if (TakeTurn()) {
      ctx_.events.SetTimer(0);
      waiting_ = false;
      ConsoleStatusLine(L"");
      if (!StartNow()) {
        // The start failed after the wait: end as a failed start does.
        FailStart(true);
        active_ = false;
      }
    }
    return;
  }
  // A job that is over within a second needs no guard against sleep, and its start and end
  // would cost more than the job.
  if (timerTicks_ == kSleepGuardTicks && ctx_.settings.prevent_sleep) sleepInhibitor_.Acquire();
  if (d % 2 == 0) UpdateSpeed(true);
  const uint32_t span = 1u << std::min(std::max(ctx_.settings.infoSpan2, 0), 2);
  if (timerTicks_ == 1 || timerTicks_ % span == 0) UpdateProgress(false);
}

uint32_t JobRun::UpdateSpeed(bool fromTimer) {
  const int32_t level = ctx_.form.speedLevel;
  uint32_t wait = waitLevel_;
  if (level >= 11) {
    wait = 0;
  } else if (level >= 1 && level <= 9) {
    wait = kStepWaitLevels[level - 1];
  } else if (level == 0) {
    wait = kSuspendWaitLevel;
  } else if (!fromTimer) {
    // Automatic slow-down. There is no window or cursor to watch here: the start counts as
    // the user's last activity, and the job then speeds up one step every ten ticks.
    wait = static_cast<uint32_t>(std::max(ctx_.settings.wait_lv, 1));
    autoSlowTick_ = timerTicks_;
  } else if (wait > 1 && timerTicks_ - autoSlowTick_ > 9) {
    autoSlowTick_ = timerTicks_;
    wait--;
  }
  waitLevel_ = wait;
  engine_->SetSpeed(wait, ctx_.form.lowIoOn);
  if (!fromTimer && engine_->IsRunning()) {
    if (ctx_.settings.priority <= 0)
      ctx_.setPriority(level >= 11 ? kNormalPriority : kIdlePriority, false);
    if (level == 0) engine_->SuspendJob();
    else engine_->ResumeJob();
  }
  return wait;
}

void JobRun::OnEngineEvent(const EngineEvent& event) {
  if (std::holds_alternative<CloseAsked>(event)) {
    active_ = false;
  } else if (std::holds_alternative<JobEnded>(event)) {
    Finish();
  } else if (const auto* question = std::get_if<ErrorQuestion>(&event)) {
    // The console cannot ask: the question is shown and answered "stop".
    const bool guarded = sleepInhibitor_.Held();
    sleepInhibitor_.Release();
    ctx_.showMessage(question->request->message);
    question->request->result = CONFIRM_STOP;
    if (guarded) sleepInhibitor_.Acquire();
  } else if (std::holds_alternative<ListingFull>(event)) {
    engine_->GetStats(&facts_.stats, false);
    std::lock_guard<std::mutex> lock(*facts_.stats.listCs);
    logs_.AppendListing();
  }
}

void JobRun::UpdateProgress(bool final) {
  TransferStats& stats = facts_.stats;
  JobSpec& job = facts_.job;
  engine_->GetStats(&stats, true);
  if (stats.listBuf && stats.listBuf->Buf()) {
    std::lock_guard<std::mutex> lock(*stats.listCs);
    uint64_t used = stats.listBuf->UsedSize();
    if ((facts_.listingOnly && used > 0) || ((job.flags & JF_LISTING) && used > kListingDrainBytes))
      logs_.AppendListing();
  }
  facts_.progress =
      BuildProgressTexts(stats, job, ctx_.settings.notate2, final, facts_.endTime, &estimate_);
  // An answer that ignores all later errors is kept for the rest of the job.
  if ((stats.errorMode ^ job.errorMode) & EM_IGNORE_ERRORS) {
    job.errorMode |= stats.errorMode & EM_IGNORE_ERRORS;
    ctx_.form.nonstop = true;
  }
  logs_.NoteErrorText();
  if (!final && ctx_.settings.live_status && IsStatusTerminal()) {
    ConsoleStatusLine(LiveStatusText(stats, job, ctx_.settings.notate2, facts_.progress).c_str());
  }
}

void JobRun::Finish() {
  if (ctx_.settings.priority <= 0) ctx_.setPriority(kNormalPriority, false);
  ctx_.events.SetTimer(0);
  ConsoleStatusLine(L"");
  if (engineRan_) {
    FileTimeToLocalParts(CurrentFileTime(), &facts_.endTime);
    UpdateProgress(true);
    const TransferStats& stats = facts_.stats;
    outcome_.ran = true;
    outcome_.hadErrors = stats.counters.errFiles != 0 || stats.counters.errDirs != 0 ||
                         stats.counters.errorAborts + stats.preCounters.errorAborts != 0;
    // A file log the user named and did not get fails the job, though the work was done.
    succeeded_ = !stats.isAborted && !outcome_.hadErrors && !logs_.NamedLogLost();
    // A Verify job and a check of stored digests only list, but what they found is a result
    // worth keeping.
    const bool checks =
        JobKindOf(facts_.job.mode).verifies || (facts_.job.verifyFlags & VF_INFO_CHECK);
    if (!facts_.listingOnly || checks) logs_.WriteJobRecord();
    logs_.WriteResultBlock();
    outcome_.hookText = logs_.HookLogText();
    logs_.CloseFileLog();
    engine_->EndJob();
  } else if (waiting_ || engine_->Registry().State() != InstanceRegistry::kNone) {
    InstanceRegistry& registry = engine_->Registry();
    if (registry.Lock(InstanceRegistry::kLockTimeoutMs)) {
      registry.Unregister();
      registry.Unlock();
    }
  }
  waiting_ = false;
  sleepInhibitor_.Release();
  logs_.ClearJobText();
  active_ = false;
}

void JobRun::Cancel() {
  outcome_.cancelled = true;
  ctx_.events.SetTimer(0);
  // The engine's error text gets its abort line, which the logs show.
  engine_->AbortJob(false);
  if (waiting_) {
    // The job never started: it failed, and its record says that it was stopped.
    waiting_ = false;
    WriteNotStarted("\n");
    Finish();
  }
}

bool JobRun::OtherJobsActive() {
  InstanceRegistry& registry = engine_->Registry();
  // A table that stays locked is taken as busy: the countdown rather waits than shuts down
  // under a running job.
  if (!registry.Lock(InstanceRegistry::kLockTimeoutMs)) return true;
  RegistryStats stats;
  registry.Scan(plat::TickCount(), 0, &stats, false);
  registry.Unlock();
  return stats.running > 0 || stats.waiting > 0;
}
