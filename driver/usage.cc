/*
 * Builds the program's fixed texts from string tables and compiler macros, and hashes files for
 * the self-report. The banner embeds the usage text, while the self-report combines the build time
 * with a digest of the running executable. The functions can be called in any order, since the
 * only state kept between calls is the usage text, joined once and then shared.
 */
#include "driver/usage.h"

#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/utf.h"
#include "platform/settings_store.h"

namespace {

constexpr const wchar_t* kNoticeLine = L"Copyright (C) 2026 the twk developers";

// Options are written with "--"; "--" alone ends the options, so that a source whose name
// begins with "-" can follow it.
constexpr const wchar_t* kUsageLines[] = {
    L"Usage: twk",
    L"    [--cmd=(diff | noexist_only | update | force_copy | sync | move | delete |",
    L"            verify | verify_read | verify_check)]",
    L"",
    L"    [--include=\"...\"] [--exclude=\"...\"]",
    L"    [--from_date=\"...\"] [--to_date=\"...\"]",
    L"    [--min_size=\"...\"] [--max_size=\"...\"]",
    L"",
    L"    [--srcfile=pathlist_file] [--srcfile_w=unicode_pathlist_file]",
    L"    [--speed=(full|autoslow|9-1|suspend)] [--auto_slow] [--low_io]",
    L"",
    L"    [--auto_close] [--force_close] [--open_window]",
    L"    [--error_stop] [--no_exec] [--force_start[=N]]",
    L"    [--balloon[=true|false]]",
    L"    [--no_ui] [--no_confirm_del] [--no_confirm_stop]",
    L"",
    L"    [--acl] [--stream] [--reparse] [--verify]",
    L"    [--linkdest] [--recreate]",
    L"    [--wipe_del] [--skip_empty_dir]",
    L"",
    L"    [--dlsvt=(none|auto|always)]",
    L"    [--verifyinfo]",
    L"    [--time_allow=N(ms)]",
    L"    [--disk_mode=(diff|same|auto)]",
    L"    [--bufsize=N(MB)] [--estimate] [--listing]",
    L"    [--log] [--filelog] [--logfile=fname]",
    L"    [--job=jobname] [--postproc=postproc_name]",
    L"",
    L"    [--] from_file_or_dir...  [--to=dest_dir]",
};

constexpr const wchar_t* kLibraryNotices =
    L"  Using Library:\n"
    L"    xxHash (BSD 2-Clause License) Copyright (C) Yann Collet\n"
    L"    OpenSSL (Apache License 2.0) Copyright (C) The OpenSSL Project Authors\n"
    L"    liburing (MIT License) Copyright (C) Jens Axboe\n"
    L"    libcurl (curl License) Copyright (C) Daniel Stenberg and contributors";

// The offset of the match divided by the name length gives the month: "Mar" is found at 6, so 6 /
// 3 + 1 = 3. A name that is not found gives 0.
int MonthNumber(const char* mon) {
  static const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* p = std::strstr(kMonths, mon);
  return p ? static_cast<int>(p - kMonths) / 3 + 1 : 0;
}

}  // namespace

const std::wstring& UsageText() {
  // Built on the first call, and thread-safe as a function-local static; the returned reference
  // stays valid until program exit.
  static const std::wstring text = [] {
    std::wstring t;
    for (const wchar_t* line : kUsageLines) {
      if (!t.empty() || line != kUsageLines[0]) t += L'\n';
      t += line;
    }
    return t;
  }();
  return text;
}

std::wstring BannerText() {
  std::wstring t = kProgramName;
  t += L" ver";
  t += kVersionText;
  t += kPlatformTag;
  t += L"\n  ";
  t += kNoticeLine;
  t += L"\n";
  t += kLibraryNotices;
  t += L"\n  \n  ";
  t += UsageText();
  t += L"\n\n";
  return t;
}

std::string BuildTimeText() {
  // __DATE__ is "Mmm dd yyyy", __TIME__ "hh:mm:ss".
  const char* date = __DATE__;
  char mon[4] = {date[0], date[1], date[2], 0};
  // A day below 10 is padded with a space, which atoi skips: "Jan  5 2026" gives 5 here and
  // "2026/01/05" in the result.
  int day = std::atoi(date + 4);
  int year = std::atoi(date + 7);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d/%02d/%02d %s", year, MonthNumber(mon), day, __TIME__);
  return buf;
}

std::string FileXxh3Hex(const std::wstring& path) {
  std::string bytes;
  // The whole file is held in memory while it is hashed. An empty file still yields a digest, so
  // an empty result means only that the read failed.
  if (!plat::ReadWholeFile(path, &bytes)) return std::string();
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  char buf[40];
  // Zero padding keeps each half at 16 digits, so the text is 32 digits even when a half starts
  // with zeros.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  return buf;
}

std::string SelfInfoText() {
  std::string digest = FileXxh3Hex(L"/proc/self/exe");
  if (digest.empty()) digest = "unknown";
  // One number per compiler version: 13.2.1 becomes 130201.
  const int compiler = __GNUC__ * 10000 + __GNUC_MINOR__ * 100 + __GNUC_PATCHLEVEL__;
  // The + 1 skips the tag's leading space, because the format below puts its own space before it.
  const std::string name = utf::Encode(kProgramName), version = utf::Encode(kVersionText),
                    tag = utf::Encode(kPlatformTag + 1), notice = utf::Encode(kNoticeLine);
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "%s ver%s %s\n    %s\n    Build: %s\n    xxh3 : %s\n    VC++ : %d\n", name.c_str(),
                version.c_str(), tag.c_str(), notice.c_str(), BuildTimeText().c_str(),
                digest.c_str(), compiler);
  return buf;
}
