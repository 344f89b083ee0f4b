#include "driver/cmdline.h"

#include "foundation/case_map.h"

const OptionDef kOptionTable[kOptionCount] = {
    {L"upd_only", OPT_UPD_ONLY},
    {L"cmd=", OPT_CMD},
    {L"job=", OPT_JOB},
    {L"bufsize=", OPT_BUFSIZE},
    {L"filelog", OPT_FILELOG},
    {L"logfile=", OPT_LOGFILE},
    {L"log", OPT_LOG},
    {L"reparse", OPT_REPARSE},
    {L"force_start", OPT_FORCE_START},
    {L"skip_empty_dir", OPT_SKIP_EMPTY_DIR},
    {L"error_stop", OPT_ERROR_STOP},
    {L"estimate", OPT_ESTIMATE},
    {L"verifyinfo", OPT_VERIFYINFO},
    {L"verify", OPT_VERIFY},
    {L"auto_slow", OPT_AUTO_SLOW},
    {L"speed=", OPT_SPEED},
    {L"low_io", OPT_LOW_IO},
    {L"overwrite_del", OPT_OVERWRITE_DEL},
    {L"wipe_del", OPT_WIPE_DEL},
    {L"acl", OPT_ACL},
    {L"stream", OPT_STREAM},
    {L"linkdest", OPT_LINKDEST},
    {L"recreate", OPT_RECREATE},
    {L"srcfile_w=", OPT_SRCFILE_W},
    {L"srcfile=", OPT_SRCFILE},
    {L"open_window", OPT_OPEN_WINDOW},
    {L"auto_close", OPT_AUTO_CLOSE},
    {L"force_close", OPT_FORCE_CLOSE},
    {L"no_exec", OPT_NO_EXEC},
    {L"balloon", OPT_BALLOON},
    {L"disk_mode=", OPT_DISK_MODE},
    {L"include=", OPT_INCLUDE},
    {L"exclude=", OPT_EXCLUDE},
    {L"from_date=", OPT_FROM_DATE},
    {L"to_date=", OPT_TO_DATE},
    {L"min_size=", OPT_MIN_SIZE},
    {L"max_size=", OPT_MAX_SIZE},
    {L"no_confirm_del", OPT_NO_CONFIRM_DEL},
    {L"no_confirm_stop", OPT_NO_CONFIRM_STOP},
    {L"postproc=", OPT_POSTPROC},
    {L"dlsvt=", OPT_DLSVT},
    {L"time_allow=", OPT_TIME_ALLOW},
    {L"updated", OPT_UPDATED},
    {L"selfinfo", OPT_SELFINFO},
    {L"new", OPT_NEW},
    {L"to=", OPT_TO},
    {L"runas=", OPT_RUNAS},
    {L"tw_shell_ext1", OPT_SHELL_EXT},
    {L"no_ui", OPT_NO_UI},
    {L"ini=", OPT_INI},
    {L"listing", OPT_LISTING},
};

namespace {

int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

bool IsOptionArg(std::wstring_view arg) { return !arg.empty() && arg[0] == L'-' && arg != L"--"; }

std::wstring_view OptionBody(std::wstring_view arg) {
  if (arg.substr(0, 2) == L"--") return arg.substr(2);
  if (arg.substr(0, 1) == L"-") return arg.substr(1);
  return arg;
}

bool MatchesName(std::wstring_view body, std::wstring_view name) {
  if (body.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    if (UpperChar(body[i]) != UpperChar(name[i])) return false;
  }
  return true;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && MatchesName(a, b);
}

OptionId FindOption(std::wstring_view arg, std::wstring_view* value) {
  if (!IsOptionArg(arg)) return OPT_NONE;
  std::wstring_view body = OptionBody(arg);
  for (const OptionDef& def : kOptionTable) {
    std::wstring_view name = def.name;
    // --new is taken only as itself.
    bool match = def.id == OPT_NEW ? EqualsNoCase(body, name) : MatchesName(body, name);
    if (match) {
      if (value) *value = body.substr(name.size());
      return def.id;
    }
  }
  return OPT_NONE;
}

bool IsDestinationArg(std::wstring_view arg, std::wstring_view* value) {
  if (arg.size() < 2 || arg[0] != L'-') return false;
  std::wstring_view body = OptionBody(arg);
  if (!MatchesName(body, L"to=")) return false;
  if (value) *value = body.substr(3);
  return true;
}

uint32_t ParseHexFlags(std::wstring_view text) {
  uint32_t flags = 0;
  for (size_t i = 0; i < text.size() && HexDigitValue(text[i]) >= 0; i++) {
    flags = flags << 4 | static_cast<uint32_t>(HexDigitValue(text[i]));
  }
  return flags;
}

int32_t ParseSwitchValue(std::wstring_view text, int32_t def) {
  if (!text.empty() && text[0] == L'=') text.remove_prefix(1);
  if (text.empty()) return def;
  if (EqualsNoCase(text, L"TRUE")) return 1;
  if (EqualsNoCase(text, L"FALSE")) return 0;
  if (text[0] < L'0' || text[0] > L'9') return def;
  int base = 10;
  size_t i = 0;
  if (text[0] == L'0') {
    base = 8;
    if (text.size() > 2 && (text[1] == L'x' || text[1] == L'X') && HexDigitValue(text[2]) >= 0) {
      base = 16;
      i = 2;
    }
  }
  int64_t n = 0;
  for (; i < text.size(); i++) {
    int d = HexDigitValue(text[i]);
    if (d < 0 || d >= base) break;
    n = n * base + d;
    if (n > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

namespace {

std::wstring_view SkipEquals(std::wstring_view text) {
  if (!text.empty() && text[0] == L'=') text.remove_prefix(1);
  return text;
}

}  // namespace

bool ParseNumberIn(std::wstring_view text, int64_t min, int64_t max, int64_t* out) {
  text = SkipEquals(text);
  if (text.empty()) return false;
  int64_t n = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - L'0', &n)) return false;
  }
  if (n < min || n > max) return false;
  *out = n;
  return true;
}

bool ParseChoice(std::wstring_view text, std::initializer_list<const wchar_t*> names, int* out) {
  text = SkipEquals(text);
  int index = 0;
  for (const wchar_t* name : names) {
    if (EqualsNoCase(text, name)) {
      *out = index;
      return true;
    }
    index++;
  }
  return false;
}

bool ParseSwitchIn(std::wstring_view text, int32_t def, int32_t max, int32_t* out) {
  text = SkipEquals(text);
  int choice = 0;
  int64_t n = 0;
  if (text.empty()) {
    *out = def;
  } else if (ParseChoice(text, {L"FALSE", L"TRUE"}, &choice)) {
    *out = choice;
  } else if (ParseNumberIn(text, 0, max, &n)) {
    *out = static_cast<int32_t>(n);
  } else {
    return false;
  }
  return true;
}
