// twk_faulty: the twk program with fault rules (platform/fault_seam.h) installed from the
// environment, for end-to-end tests of how twk answers failing and lying I/O calls.
//
//   TWK_FAULTS="RULE;RULE;..."   RULE = CALL:FIELD:FIELD...
//   CALL   read | write | alloc | open | rename | settime | copy (a piece of a copy made
//          inside the kernel; only with a copy rule are such copies made)
//   FIELD  path=TEXT     the file's path contains TEXT
//          suffix=TEXT   the file's path ends with TEXT
//          nth=N         the Nth matching call fires (default 1)
//          times=K       K matching calls fire from the Nth on (default 1; 0 = all)
//          error=NAME    the call fails with errno NAME (EIO, ENOSPC, EDQUOT, EACCES, EINTR,
//                        ...) or number
//          short         a read or write moves half of what was asked
//          flip          a write succeeds, then its first byte is changed on disk
//          hold=FIFO     the call waits until the test has opened the FIFO for writing and
//                        closed it again, then goes ahead (the test acts at a known point)
//
// Example: TWK_FAULTS="write:path=big.bin:nth=3:error=ENOSPC;write:suffix=/a.txt:flip"
// A rule that cannot be read ends the program with exit code 2 before anything runs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/main_dlg.h"
#include "platform/fault_seam.h"

namespace {

using plat::fault::Action;
using plat::fault::Call;
using plat::fault::Rule;

struct Named {
  const char* name;
  int value;
};

constexpr Named kCalls[] = {
    {"read", static_cast<int>(Call::kRead)},      {"write", static_cast<int>(Call::kWrite)},
    {"alloc", static_cast<int>(Call::kAllocate)}, {"open", static_cast<int>(Call::kOpen)},
    {"rename", static_cast<int>(Call::kRename)},  {"settime", static_cast<int>(Call::kSetTime)},
    {"copy", static_cast<int>(Call::kCopy)},
};

constexpr Named kErrors[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EACCES", EACCES},
    {"EPERM", EPERM},   {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"EROFS", EROFS},
    {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"EXDEV", EXDEV},   {"EBUSY", EBUSY},
    {"EINVAL", EINVAL}, {"ENOMEM", ENOMEM}, {"EFBIG", EFBIG},   {"ESTALE", ESTALE},
};

template <size_t N>
bool Lookup(const Named (&table)[N], const std::string& name, int* value) {
  for (const Named& entry : table) {
    if (name == entry.name) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

bool Number(const std::string& text, uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

bool ParseField(const std::string& field, Rule* rule) {
  if (field == "short") return rule->action = Action::kShort, true;
  if (field == "flip") return rule->action = Action::kFlip, true;
  const size_t eq = field.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
  if (key == "path" || key == "suffix") {
    rule->path = value;
    rule->suffix = key == "suffix";
    return !value.empty();
  }
  if (key == "hold") {
    rule->action = Action::kHold;
    rule->hold = value;
    return !value.empty();
  }
  if (key == "nth") return Number(value, &rule->nth) && rule->nth > 0;
  if (key == "times") return Number(value, &rule->times);
  if (key == "error") {
    uint64_t number = 0;
    rule->action = Action::kFail;
    if (Lookup(kErrors, value, &rule->error)) return true;
    if (!Number(value, &number) || number == 0 || number > 4095) return false;
    rule->error = static_cast<int>(number);
    return true;
  }
  return false;
}

bool ParseRule(const std::string& text, Rule* rule, std::string* why) {
  const std::vector<std::string> fields = Split(text, ':');
  int call = 0;
  if (!Lookup(kCalls, fields[0], &call)) {
    *why = "unknown call \"" + fields[0] + "\"";
    return false;
  }
  rule->call = static_cast<Call>(call);
  rule->action = Action::kFail;
  rule->error = 0;
  for (size_t i = 1; i < fields.size(); i++) {
    if (!ParseField(fields[i], rule)) {
      *why = "cannot read \"" + fields[i] + "\"";
      return false;
    }
  }
  if (rule->path.empty()) *why = "no path= or suffix=";
  else if (rule->action == Action::kFail && rule->error == 0) *why = "no error=, short or flip";
  return why->empty();
}

}  // namespace

int main(int argc, char** argv) {
  const char* ruleText = std::getenv("TWK_FAULTS");
  if (ruleText && *ruleText) {
    std::vector<Rule> rules;
    for (const std::string& text : Split(ruleText, ';')) {
      if (text.empty()) continue;
      Rule rule;
      std::string why;
      if (!ParseRule(text, &rule, &why)) {
        std::fprintf(stderr, "twk_faulty: TWK_FAULTS rule \"%s\": %s\n", text.c_str(), why.c_str());
        return 2;
      }
      rules.push_back(rule);
    }
    plat::fault::Install(std::move(rules));
  }
  return ProgramMain(argc, argv);
}
