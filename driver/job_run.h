// JobRun: one job, from the job form to its end. It turns the form into the engine's job
// description, builds the engine of the job's kind, registers the job, waits behind other
// instances when the coordination says so, starts it, drives it with the timer and the
// engine's events, and at the end writes its records (through JobLogs) and decides its result.
//
// The program (TMainDlg) owns the settings, the form, the command list, the main log and the
// driver's events and hands them over in a JobContext; the JobRun owns the engine, the event queue,
// the timer and everything that describes this one job (JobFacts). Driver thread only: engine
// threads reach it only as events through the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "driver/command_table.h"
#include "driver/finish_action.h"
#include "driver/job_form.h"
#include "driver/job_logs.h"
#include "driver/main_log.h"
#include "driver/progress_text.h"
#include "engine/job_spec.h"
#include "engine/notify_queue.h"
#include "engine/transfer_stats.h"
#include "foundation/path_array.h"
#include "platform/driver_events.h"
#include "platform/local_time.h"
#include "platform/sleep_inhibit.h"
#include "settings/settings.h"

class Tarnwick;
struct JobKind;

// Priority classes; the program applies them (JobContext::setPriority).
enum : uint32_t { kIdlePriority = 0x40, kNormalPriority = 0x20, kHighPriority = 0x80 };

// What a job uses of the program that runs it; every reference outlives the job.
struct JobContext {
  Settings& settings;
  JobForm& form;
  const CommandList& commands;
  MainLog& mainLog;
  plat::DriverEvents& events;           // the program's one timer and cancel-signal source
  const std::wstring& appliedJobTitle;  // the stored job applied by --job= (log header)
  // The program's log-and-console message.
  std::function<void(const std::wstring&)> showMessage;
  // Applies a priority class; unless forced, a class already in force is left alone.
  std::function<void(uint32_t cls, bool force)> setPriority;
  // The program's log header for this job's records (driver/log_message.h).
  std::function<std::string(bool withFileLog)> logHeader;
};

class JobRun {
 public:
  explicit JobRun(JobContext context);
  ~JobRun();
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  // Registers the form's job and starts it, or queues it behind other instances. startFlags
  // are those of driver/job_spec_builder.h. True while
  // the job runs or waits (Run then drives it to its end); false when it could not start,
  // after its record said why.
  bool Execute(uint32_t startFlags);
  // The loop while the job runs or waits: engine events, the timer and cancel signals.
  void Run();
  // Whether the job (so far) succeeded: false once it failed, was refused or cancelled.
  bool Succeeded() const { return succeeded_; }

  // For the program's messages during the job: the job's lines of the log header and the
  // time its records carry.
  const std::string& JobText() const { return logs_.JobText(); }
  const SystemTime& StartTime() const { return facts_.startTime; }

  // The cancel signal's handler, also for tests: stops the job (or its wait).
  void Cancel();

  // How the job ended, for the finish action; complete once Run has returned.
  const JobOutcome& Outcome() const { return outcome_; }
  // Whether jobs of other instances run or wait for their turn (the registry's view).
  bool OtherJobsActive();

 private:
  bool StartNow();
  bool TakeTurn();
  void OnTimer();
  // Applies the speed level to the engine; returns the wait level.
  uint32_t UpdateSpeed(bool fromTimer);
  void OnEngineEvent(const EngineEvent& event);
  void UpdateProgress(bool final);
  void Finish();
  // The record of a job that never ran (it failed), closed by `closing`.
  void WriteNotStarted(std::string_view closing);
  // A start that failed: the job failed, its record (unless it has none) says why, and the
  // engine's job is released.
  void FailStart(bool withRecord);
  // The job's date and size limits from the form's filter texts; false after a message.
  bool ApplyLimits();
  // The registered job's sources, destination and filters go to the histories.
  void RememberJob(const JobKind& kind);

  JobContext ctx_;
  JobFacts facts_;
  JobLogs logs_{ctx_, facts_};
  std::unique_ptr<Tarnwick> engine_;
  std::unique_ptr<NotifyQueue> notifyQueue_;
  JobRegistration registration_;
  PathArray srcs_{0}, dsts_{0}, includes_{0}, excludes_{0};
  plat::SleepInhibitor sleepInhibitor_;
  EstimateState estimate_;
  JobOutcome outcome_;
  bool succeeded_ = true;
  bool active_ = false;     // the job runs or waits: Run has work
  bool engineRan_ = false;  // the engine was started
  bool waiting_ = false;    // queued behind other instances
  uint32_t timerTicks_ = 0;
  uint32_t waitLevel_ = 0;     // the throttle level last given to the engine
  uint32_t autoSlowTick_ = 0;  // timerTicks_ when the automatic slow-down last stepped
};
