// CommandLineParser: reads one command line into the job form and decides what the run does.
//
// The parse, in order: --help and --version answer at once; --no_ui among the leading options
// sets the presentation mode, which decides the texts of the messages; the options are applied
// in the order given (a stored job by --job=, list files by --srcfile= and --srcfile_w=); the
// sources and a final --to= follow; filters given switch filtering on; and the result says
// whether a job runs. The syntax of single arguments (prefix rule, switch values) is in
// driver/cmdline.h.
//
// The driver owns the settings and the command list the parser reads (they must outlive it)
// and the JobForm that Parse fills; the form starts as the driver prepared it. Messages go to
// the sink given at construction (the driver's shows them in the main log and on the console);
// the form as filled so far is the driver's to read while a message is shown. The parse state
// (list-file sources, shell-extension records, the mode) belongs to the parser and is reset by
// each Parse. Driver thread only; the shell-extension mode (--tw_shell_ext1) reads standard
// input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/command_table.h"
#include "driver/job_form.h"
#include "foundation/path_array.h"
#include "settings/settings.h"

// Presentation modes. The console program runs in kUiConsole; --no_ui selects the values of
// the windowed front end, which only change the texts of some messages.
enum : int32_t { kUiWindow = 0, kUiTray = 1, kUiConsole = 3 };

// What the parse of a command line decided.
enum class ParseOutcome {
  kExecute,   // run the job described by the form
  kRejected,  // refused with a message (or nothing to do): exit with failure
  kNoExec,    // the user asked for no job (--no_exec, --updated, a lone --ini=): usage shown
  kClose,     // done without a job (--help, --version, --selfinfo, --upd_only)
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kRejected;
  std::wstring appliedJobTitle;  // the stored job applied by --job=; empty when none was
  int32_t uiMode = kUiConsole;   // the presentation mode
};

class CommandLineParser {
 public:
  // Shows a message: its text and caption ("Option error", "Illegal Command"; empty for none).
  using MessageSink = std::function<void(const std::wstring& text, const std::wstring& caption)>;

  CommandLineParser(const Settings& runSettings, const CommandList& offered, MessageSink sink);
  CommandLineParser(const CommandLineParser&) = delete;
  CommandLineParser& operator=(const CommandLineParser&) = delete;

  // Reads args (args[0] is the program) into *form.
  ParseResult Parse(const std::vector<std::wstring>& args, JobForm* form);

 private:
  // Shell-extension mode (--tw_shell_ext1): two behaviour records and the one selected.
  struct ShellExtRecord {
    bool noConfirmCopy = false, noConfirmDel = false, noOpenWindow = false, autoClose = false;
  };

  ParseOutcome ParseArgs(const std::vector<std::wstring>& args);
  // Applies a stored job to the form; false (nothing applied) when its command is not offered.
  bool ApplyStoredJob(const StoredJob& job);
  void ShowMessage(const std::wstring& text, const std::wstring& caption) { showMessage(text, caption); }

  const Settings& settings;
  const CommandList& cmdList;
  const MessageSink showMessage;

  // ---- One parse (reset by Parse).
  JobForm* form = nullptr;
  int32_t uiMode = kUiConsole;
  std::wstring appliedJobTitle;
  PathArray srcPaths;  // every source registered by the parse, in order
  ShellExtRecord shellExtRecords[2];
  int shellExtMode = 0;  // 0 = not in shell-extension mode, else 1 or 2
};
