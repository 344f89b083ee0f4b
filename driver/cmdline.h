// The command-line language: option syntax and the switch values.
//
// Options begin with "--" or "-" (both forms take the same names); "/" begins absolute paths
// and is never an option prefix. An option matches when the argument, without its prefix,
// begins with the option's name (letter case ignored, "=" included where the name has one);
// the options are tried in the order of the option table and the first match wins, and the
// rest of the argument is the option's value. So --logfile=x names the main log while
// --logfile (no "=") is --log with the value "file", which is refused; of the table's options only
// --new is taken whole, never as a prefix. A lone "--" ends the options: every argument after it is
// a source, except a final "--to=..." (or "-to=..."), which stays the destination.
//
// The option table and the parse are CommandLineParser (driver/cmdline_parser.h); this unit
// holds the pieces they are built from. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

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
// An on/off switch as written after its option's name: nothing (the bare option) is on;
// after one "=", 1, true, yes or on is on and 0, false, no or off is off (letter case
// ignored). Anything else, an empty value after "=" included, is not a switch value: a
// mistyped "off" must never turn a switch on.
bool ParseOnOff(std::wstring_view text, bool* out);
// A switch: nothing gives def, "TRUE" 1, "FALSE" 0, else a decimal number from 0 to max.
bool ParseSwitchIn(std::wstring_view text, int32_t def, int32_t max, int32_t* out);
