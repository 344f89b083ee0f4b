// TMainDlg: the driver of one run. It owns the settings, the job as asked for (JobForm), the
// commands this run offers, the main log, and the job's run (JobRun) once there is a job.
//
// A run: ProgramMain decodes the arguments and calls Start (start-up: settings location and
// load, defaults, priority, main-log lock, command list), then ProcessCommandLine (banner,
// or ParseCommandLine and the job), and ends the process with ExitCode().
//
// The command line is read by a CommandLineParser (driver/cmdline_parser.h), which ParseArgs
// gives the settings, the command list, jobForm and ShowMessage as its message sink.
//
// Everything here runs on the main thread (the driver's thread); no engine thread exists while
// the command line is read. Messages go through ShowMessage (see driver/log_message.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/cmdline_parser.h"
#include "driver/command_table.h"
#include "driver/job_form.h"
#include "driver/job_run.h"
#include "driver/main_log.h"
#include "foundation/path_array.h"
#include "platform/driver_events.h"
#include "platform/local_time.h"
#include "settings/settings.h"

// Exit codes: 0 on success, 255 when a job could not start, ended with errors, was cancelled
// (by a signal, also while it waited for other instances), or the command line was refused.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 255;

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
  // The parse without the job (a CommandLineParser): fills jobForm, shows the messages, keeps
  // the applied stored job's title, decides.
  ParseResult ParseArgs(const std::vector<std::wstring>& args);

  // The job execution: runs the form's job (JobRun) from the command line. True while the
  // job runs or waits; ProcessCommandLine then drives it to its end.
  bool ExecuteJob(JobForm& form);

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

  int ExitCode() const {
    return successFlag && (!jobRun || jobRun->Succeeded()) ? kExitSuccess : kExitFailure;
  }

  // ---- State (driver thread only).
  Settings settings;
  JobForm jobForm;
  CommandList cmdList;
  std::vector<std::wstring> args;  // the decoded command line, program first
  SystemTime startTime;            // local start of the run (log headers)
  MainLog mainLog;
  bool successFlag = true;       // decides the exit code
  std::wstring appliedJobTitle;  // the stored job applied by --job= ("<JobName>")
  uint32_t priorityClass = 0;    // the class last set by SetPriorityClassRule
  std::wstring lastMessage;      // the last message shown (for tests and diagnostics)

  // ---- The job of this run, once the command line asked for one.
  plat::DriverEvents events;  // the process's timer and cancel signals
  std::unique_ptr<JobRun> jobRun;

  // Applies a priority class (driver/job_run.h) as the driver does everywhere.
  void SetPriorityClassRule(uint32_t cls, bool force);
};

// The program: start-up, command line, job; returns the process exit code.
int ProgramMain(int argc, char** argv);
