// The command-line language: option syntax, the option table and the switch values.
//
// Options begin with "--" or "-" (both forms take the same names); "/" begins absolute paths
// and is never an option prefix. An option matches when the argument, without its prefix,
// begins with the option's name (letter case ignored, "=" included where the name has one);
// the options are tried in table order and the first match wins, and the rest of the
// argument is the option's value. So --logfile=x names the main log while --logfile (no "=")
// is --log with the value "file". A lone "--" ends the options: every argument after it is a
// source, except a final "--to=..." (or "-to=..."), which stays the destination.
//
// The parse itself is CommandLineParser (driver/cmdline_parser.h); this unit holds the
// pieces it is built from. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

enum OptionId : int {
  OPT_NONE = -1,
  OPT_UPD_ONLY,
  OPT_CMD,
  OPT_JOB,
  OPT_BUFSIZE,
  OPT_FILELOG,
  OPT_LOGFILE,
  OPT_LOG,
  OPT_REPARSE,
  OPT_FORCE_START,
  OPT_SKIP_EMPTY_DIR,
  OPT_ERROR_STOP,
  OPT_ESTIMATE,
  OPT_VERIFYINFO,
  OPT_VERIFY,
  OPT_AUTO_SLOW,
  OPT_SPEED,
  OPT_LOW_IO,
  OPT_OVERWRITE_DEL,
  OPT_WIPE_DEL,
  OPT_ACL,
  OPT_STREAM,
  OPT_LINKDEST,
  OPT_RECREATE,
  OPT_SRCFILE_W,
  OPT_SRCFILE,
  OPT_OPEN_WINDOW,
  OPT_AUTO_CLOSE,
  OPT_FORCE_CLOSE,
  OPT_NO_EXEC,
  OPT_BALLOON,
  OPT_DISK_MODE,
  OPT_INCLUDE,
  OPT_EXCLUDE,
  OPT_FROM_DATE,
  OPT_TO_DATE,
  OPT_MIN_SIZE,
  OPT_MAX_SIZE,
  OPT_NO_CONFIRM_DEL,
  OPT_NO_CONFIRM_STOP,
  OPT_POSTPROC,
  OPT_DLSVT,
  OPT_TIME_ALLOW,
  OPT_UPDATED,
  OPT_SELFINFO,
  OPT_NEW,
  OPT_TO,
  OPT_RUNAS,
  OPT_SHELL_EXT,
  OPT_NO_UI,
  OPT_INI,
  OPT_LISTING,
  kOptionCount
};

struct OptionDef {
  const wchar_t* name;  // without the prefix; ends in '=' when a value must follow
  OptionId id;
};

// The option table, in the order the options are tried.
extern const OptionDef kOptionTable[kOptionCount];

// True for an argument that is an option: it begins with '-' and is not the lone "--".
bool IsOptionArg(std::wstring_view arg);
// True for the lone "--" that ends the options.
inline bool IsEndOfOptions(std::wstring_view arg) { return arg == L"--"; }
// The argument without its "--" or "-" prefix.
std::wstring_view OptionBody(std::wstring_view arg);
// Whether body begins with name, letter case ignored.
bool MatchesName(std::wstring_view body, std::wstring_view name);
// Whether a and b are the same text, letter case ignored.
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

// The option an argument names, and (when value is given) the rest of the argument after the
// option's name. OPT_NONE when it names none.
OptionId FindOption(std::wstring_view arg, std::wstring_view* value = nullptr);

// The most standard input the shell-extension mode (--tw_shell_ext1) reads as arguments; input
// that fills it is refused as too long.
constexpr size_t kShellExtInputLimit = size_t{1} << 30;

// A trailing destination argument: "--to=..." or "-to=...". *value receives the path.
bool IsDestinationArg(std::wstring_view arg, std::wstring_view* value = nullptr);

// The value of a switch: an optional leading "=" is skipped; nothing gives def; "TRUE" 1 and
// "FALSE" 0 (any case); a value that begins with a digit is read as a number in C notation
// (decimal, 0x hexadecimal, 0 octal) up to the first character that does not fit, and
// numbers beyond the 32-bit range read as 2147483647; anything else gives def.
int32_t ParseSwitchValue(std::wstring_view text, int32_t def);

// The hexadecimal digits at the start of text as a number (any case; the value of the last
// eight digits when there are more); 0 when text does not begin with one.
uint32_t ParseHexFlags(std::wstring_view text);

// Strict readers for values that must be right (a wrong one is refused, never taken as a
// default). Each skips one leading "=" and returns false for anything it does not accept.
//
// A decimal number from min to max (digits only).
bool ParseNumberIn(std::wstring_view text, int64_t min, int64_t max, int64_t* out);
// One of the names (letter case ignored); *out receives its index.
bool ParseChoice(std::wstring_view text, std::initializer_list<const wchar_t*> names, int* out);
// A switch: nothing gives def, "TRUE" 1, "FALSE" 0, else a decimal number from 0 to max.
bool ParseSwitchIn(std::wstring_view text, int32_t def, int32_t max, int32_t* out);
