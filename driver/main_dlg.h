// TMainDlg: the driver of one run. It owns the settings, the job as asked for (JobForm), the
// commands this run offers, the main log, and the engine once a job runs.
//
// A run: ProgramMain decodes the arguments and calls Start (start-up: settings location and
// load, defaults, priority, main-log lock, command list), then ProcessCommandLine (banner,
// or ParseCommandLine and the job), and ends the process with ExitCode().
//
// Everything here runs on the main thread (the driver's thread); no engine thread exists while
// the command line is read. Messages go through ShowMessage (see driver/log_message.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/command_table.h"
#include "driver/job_form.h"
#include "driver/main_log.h"
#include "driver/progress_text.h"
#include "engine/job_spec.h"
#include "engine/transfer_stats.h"
#include "foundation/path_array.h"
#include "platform/driver_events.h"
#include "platform/file_ops.h"
#include "platform/local_time.h"
#include "platform/sleep_inhibit.h"
#include "settings/settings.h"

class NotifyQueue;
struct NotifyEvent;
class Tarnwick;

// Presentation modes (uiMode). The console program runs in kUiConsole; --no_ui selects the
// values of the windowed front end, which only change the texts of some messages here.
enum : int32_t { kUiWindow = 0, kUiTray = 1, kUiConsole = 3 };

// Exit codes: 0 on success, 255 when a job could not start, ended with errors, was cancelled
// (by a signal, also while it waited for other instances), or the command line was refused.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 255;

// What the parse of a command line decided.
enum class ParseOutcome {
  kExecute,   // run the job described by jobForm
  kRejected,  // refused with a message (or nothing to do): exit with failure
  kNoExec,    // the user asked for no job (--no_exec, --updated, a lone --ini=): usage shown
  kClose,     // done without a job (--selfinfo, --upd_only)
};

class TMainDlg {
 public:
  TMainDlg();
  ~TMainDlg();
  TMainDlg(const TMainDlg&) = delete;
  TMainDlg& operator=(const TMainDlg&) = delete;

  // Start-up: takes the arguments (args[0] is the program), finds and loads the settings and
  // prepares the driver. False when the program must end at once; *exitCode says how.
  bool Start(std::vector<std::wstring> args, int* exitCode);
  // The start-up steps after the settings are loaded: language, JobForm defaults, priority,
  // command list. Tests call it on settings they made themselves.
  void Prepare();
  // Banner (no arguments) or the parse and the job. Returns the exit code.
  int ProcessCommandLine();

  // Reads args (args[0] is the program) into jobForm and runs the job when there is one. False
  // means stop; *execAttempted tells whether the job execution was called.
  bool ParseCommandLine(const std::vector<std::wstring>& args, bool* execAttempted);
  // The parse without the job: fills jobForm, shows the messages, decides.
  ParseOutcome ParseArgs(const std::vector<std::wstring>& args);

  // The job execution: turns jobForm into a job for the engine and registers and starts it
  // (or queues it behind other instances). True while the job runs or waits; RunJob then
  // drives it to its end. (driver/execute.cc)
  bool ExecuteJob(JobForm& form);
  bool ExecuteJob(JobForm& form, uint32_t startFlags);
  // Builds the engine unless it exists (start-up does; so does a job prepared without it).
  void EnsureEngine();
  // The driver's loop while a job runs or waits: engine notifications, the timer and cancel
  // signals, until the job is finished.
  void RunJob();
  bool StartJobNow();
  void OnTimer();
  // Applies the speed level to the engine; returns the wait level.
  uint32_t UpdateSpeed(bool fromTimer);
  intptr_t OnEngineNotify(const NotifyEvent& ev);
  void FinishJob();
  bool CancelJob();
  // The progress texts of the running job; final once, at its end. (driver/execute.cc)
  void UpdateProgress(bool final);

  // The logs of a job (driver/job_logs.cc).
  std::string BuildJobText() const;
  std::string BuildResultBlock(bool forFileLog) const;
  void OpenFileLog();
  void CloseFileLog();
  // Moves the engine's listing text to the file log (or, for a listing-only job, to standard
  // output). Caller holds the listing lock.
  void AppendListing();
  // The engine's error text to the main log (open) and standard output.
  void WriteErrorText();
  // The record of a job that never ran (refused, failed to start, or cancelled while it
  // waited): the log header, the engine's error text that says why, and `closing`; on standard
  // output and (unless the job only lists) in the main log.
  void WriteNotStartedRecord(std::string_view closing);
  void WriteJobRecord();

  // Messages (driver/log_message.cc). ShowMessage formats "caption: text" (or the text alone
  // for an empty caption), cuts it to kMaxMessageChars and writes it as a log-and-console
  // message; it answers "cancel" (2).
  static constexpr size_t kMaxMessageChars = 2047;
  int ShowMessage(const std::wstring& text, const std::wstring& caption);
  // The log-and-console message: header, text and an empty line appended to the main log
  // (when logOn), the header on standard output, "twk: " and the text on standard error.
  void WriteLogMessage(const std::wstring& text);
  // The log header; withFileLog adds the file-log line.
  std::string BuildLogHeader(bool withFileLog) const;

  int ExitCode() const { return successFlag ? kExitSuccess : kExitFailure; }

  // ---- State (driver thread only).
  Settings settings;
  // The copy engine, built at start-up (it joins the instance registry then).
  std::unique_ptr<Tarnwick> engineOwner;
  Tarnwick* engine = nullptr;
  JobForm jobForm;
  CommandList cmdList;
  int32_t uiMode = kUiConsole;
  std::vector<std::wstring> args;   // the decoded command line, program first
  SystemTime startTime;             // local start of the run (log headers)
  MainLog mainLog;
  bool successFlag = true;          // decides the exit code
  std::wstring appliedJobTitle;     // the stored job applied by --job= ("<JobName>")
  std::string jobText;              // job lines of the log header (UTF-8), once a job is prepared
  uint32_t priorityClass = 0;       // the class last set by SetPriorityClassRule
  PathArray srcPaths;               // every source registered by the parse, in order
  std::wstring lastMessage;         // the last message shown (for tests and diagnostics)

  // ---- The job (driver/execute.cc).
  JobSpec jobSpec{};
  TransferStats stats{};            // the latest snapshot
  bool listingOnly = false;         // the job only lists what it would do
  bool fileLogForListing = false;   // a listing-only job started from the command line
  bool jobActive = false;           // a job runs or waits: RunJob has work
  bool engineRan = false;           // the engine was started for this job
  bool cancelled = false;
  bool isWaiting = false;
  uint32_t timerTicks = 0;
  uint32_t waitLevel = 0;           // the throttle level last given to the engine
  uint32_t autoSlowTick = 0;        // timerTicks when the automatic slow-down last stepped
  SystemTime endTime;
  std::string sourceText;           // the registered sources, for histories and the job text
  PathArray jobSrcs{0}, jobDsts{0}, jobIncludes{0}, jobExcludes{0};
  std::unique_ptr<NotifyQueue> notifyQueue;
  plat::DriverEvents events;
  plat::SleepInhibitor sleepInhibitor;
  plat::FileHandle fileLog = plat::INVALID_HANDLE_VALUE;
  uint64_t errTextWritten = 0;      // bytes of the engine's error text taken over
  EstimateState estimateState;
  ProgressTexts progress;           // the texts of the latest progress update

  // Shell-extension mode (--tw_shell_ext1): two stored behaviour records and the one selected.
  struct ShellExtRecord {
    bool noConfirmCopy = false, noConfirmDel = false, noOpenWindow = false, autoClose = false;
  };
  ShellExtRecord shellExtRecords[2];
  int shellExtMode = 0;  // 0 = not in shell-extension mode, else 1 or 2

  // Priority classes; SetPriorityClassRule applies one as the driver does everywhere.
  static constexpr uint32_t kIdlePriority = 0x40, kNormalPriority = 0x20, kHighPriority = 0x80;
  void SetPriorityClassRule(uint32_t cls, bool force);

 private:
  // Applies a stored job to jobForm; false (nothing applied) when its command is not offered.
  bool ApplyStoredJob(const StoredJob& job);
};

// The program: start-up, command line, job; returns the process exit code.
int ProgramMain(int argc, char** argv);
