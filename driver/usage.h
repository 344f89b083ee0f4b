// The program's own texts: name and version, the start-up banner, the usage text and the
// self-information report (--selfinfo). Pure functions; any thread.
#pragma once

#include <string>

constexpr const wchar_t* kProgramName = L"twk";
constexpr const wchar_t* kVersionText = L"0.1.0";
constexpr const wchar_t* kPlatformTag = L" (x64)";

// The usage text: its lines joined with LF, no line end after the last one.
const std::wstring& UsageText();

// The banner printed when the program is started without arguments (ends with a blank line).
std::wstring BannerText();

// The self-information report: name, version, notice, build time, the XXH3-128 digest of the
// program's own file (digest as 32 lower-case hex digits, "unknown" when it cannot be read),
// and the compiler's version number.
std::string SelfInfoText();

// The XXH3-128 digest of the file at path as 32 lower-case hex digits (high half first);
// empty when the file cannot be read.
std::string FileXxh3Hex(const std::wstring& path);

// The build time as "YYYY/MM/DD hh:mm:ss".
std::string BuildTimeText();
