// CommandLineParser: reads one command line into the job form and decides what the run does.
//
// The parse, in order: --help and --version answer at once (on standard output, as --selfinfo
// does); --no_ui among the leading options sets the presentation mode, which decides the texts
// of the messages; the options are applied in the order given (a stored job by --job=, list
// files by --srcfile= and --srcfile_w=); the sources and a final --to= follow; filters given
// switch filtering on; and the result says whether a job runs. The syntax of single arguments
// (prefix rule, switch values) is in driver/cmdline.h.
//
// The options are the rows of a table, tried in order: each row holds the option's name and
// the handler that applies its value to the form (plain switches and texts share a handler and
// name the field). A handler either lets the parse go on or ends it with an outcome.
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
#include <optional>
#include <string>
#include <string_view>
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

  // ---- The option table.
  // What an option's handler decided: nothing (the parse goes on) or the outcome that ends it.
  using Verdict = std::optional<ParseOutcome>;
  struct OptionCall;
  // One option: its name and the handler that applies its value. Switches and text options
  // share one handler each and name the JobForm field it sets.
  struct OptionRow {
    const wchar_t* name;  // without the prefix; ends in '=' when a value must follow
    Verdict (*apply)(const OptionCall& call);
    bool JobForm::*flag = nullptr;          // a switch: the field it turns on or off
    std::wstring JobForm::*text = nullptr;  // a text option: the field that takes the value
    uint32_t filterKind = 0;                // a filter text option: what it filters by
    bool wholeOnly = false;                 // taken only as itself, never by the prefix rule
  };
  // The row an argument names: the first in table order whose name the argument (without its
  // prefix) begins with; *value (when given) receives the rest of the argument. Null when it
  // names none.
  static const OptionRow* FindOption(std::wstring_view arg, std::wstring_view* value = nullptr);

 private:
  // Shell-extension mode (--tw_shell_ext1): two behaviour records and the one selected.
  struct ShellExtRecord {
    bool noConfirmCopy = false, noConfirmDel = false, noOpenWindow = false, autoClose = false;
  };
  // The state of one parse; each Parse starts from these values.
  struct Run {
    std::vector<std::wstring> work;  // the arguments; the shell-extension mode replaces the tail
    size_t argCount = 0;             // the arguments as given, the program included
    size_t pos = 1;                  // the argument the option loop is at
    bool endOfOptions = false;       // a lone "--" ended the options
    int32_t uiMode = kUiConsole;
    bool jobApplied = false;  // a stored job was applied by --job=
    std::wstring appliedJobTitle;
    bool leadingTo = false;    // --to= came among the options
    bool toGiven = false;      // the command line named a destination (--to=, leading or final)
    bool keepForm = false;     // --updated or a lone --ini=: the form is not cleared
    int32_t estimateArg = -1;  // the value of --estimate, -1 = not given
    uint32_t filterKinds = 0;  // what the filter options given filter by
    PathArray srcPaths;        // every source registered by the parse, in order
    ShellExtRecord shellExtRecords[2];
    int shellExtMode = 0;  // 0 = not in shell-extension mode, else 1 or 2
  };

  static const OptionRow kOptionTable[];
  static constexpr OptionRow Switch(const wchar_t* name, bool JobForm::*flag);
  static constexpr OptionRow Text(const wchar_t* name, std::wstring JobForm::*text,
                                  uint32_t filterKind = 0);
  static constexpr OptionRow Ignored(const wchar_t* name, bool wholeOnly = false);
  // The shared handlers.
  static Verdict SetSwitch(const OptionCall& call);
  static Verdict SetText(const OptionCall& call);

  // The steps of a parse, in order.
  ParseOutcome ParseSteps();
  bool AnswerHelpOrVersion();
  void ReadPresentationMode();
  Verdict ApplyOptions();
  void ClearForm();
  // Registers the sources and puts them in the form; returns the arguments after them.
  std::vector<std::wstring> TakeSources();
  Verdict TakeDestination(const std::vector<std::wstring>& remaining);
  static std::wstring MisplacedArgument(const std::vector<std::wstring>& remaining);
  ParseOutcome Decide();

  // The options with more to do than set a field.
  Verdict SelectCommand(const std::wstring& arg, const std::wstring& name);
  Verdict ApplyJobOption(const std::wstring& title);
  // Applies a stored job to the form; false (nothing applied) when its command is not offered.
  bool ApplyStoredJob(const StoredJob& job);
  Verdict SetFileLog(std::wstring_view value);
  Verdict SetMainLogPath(const std::wstring& path);
  Verdict SetForceStart(const std::wstring& arg, const std::wstring& value);
  Verdict SetSpeed(const std::wstring& arg, const std::wstring& value);
  Verdict SetLinkDest(const std::wstring& value);
  Verdict ReadSourceList(const std::wstring& path, bool utf16);
  Verdict EnterShellExtMode(std::wstring_view value);

  // A log file name longer than the logs take is refused.
  Verdict CheckLogName(std::wstring_view name);
  // A value that is not one of those the option takes is refused, never replaced by a default.
  Verdict RefuseValue(const std::wstring& arg, const wchar_t* expected);
  void ShowMessage(const std::wstring& text, const std::wstring& caption) {
    showMessage(text, caption);
  }

  const Settings& settings;
  const CommandList& cmdList;
  const MessageSink showMessage;
  JobForm* form = nullptr;  // the caller's, during Parse
  Run run;
};

// An option as the parse met it, handed to its row's handler.
struct CommandLineParser::OptionCall {
  CommandLineParser& parser;
  Run& run;
  JobForm& form;
  const OptionRow& row;
  const std::wstring& arg;    // the whole argument, as messages name it
  const std::wstring& value;  // the argument after the option's name
  // The value as an on/off switch that a bare option turns on (ParseOnOff); a value that is
  // neither is refused with the option named.
  CommandLineParser::Verdict ReadOn(bool* on) const;
};
