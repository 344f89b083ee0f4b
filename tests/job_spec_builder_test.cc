// The job description each command builds: the flags that depend on the job's kind.
#include "driver/job_spec_builder.h"

#include <gtest/gtest.h>

#include "engine/job_kind.h"
#include "foundation/utf.h"

namespace {

const CommandRow& Command(const wchar_t* name) {
  for (const CommandRow& row : CommandTable) {
    if (std::wstring_view(row.name) == name) return row;
  }
  ADD_FAILURE() << "no command";
  return CommandTable[0];
}

// A form and settings that ask for every kind-specific flag at once, so that what a job
// carries is decided by its kind alone.
struct EveryOption {
  JobForm form;
  Settings settings;
  EveryOption() {
    form.bufSizeText = L"256";
    form.estimateOn = true;
    form.wipeDel = true;
    form.reparseOn = false;  // follow links
    form.diskMode = 1;       // same disk
    form.verifyOn = true;
    settings.serial_move = 1;
    settings.serial_verify_move = 1;
    settings.del_sync = 1;
    settings.deldir_with_filter = 1;
    settings.cpuAffinity = 2;
  }
};

TEST(JobSpecBuilder, EachKindKeepsOnlyItsOwnFlags) {
  struct Case {
    const wchar_t* command;
    uint64_t expected;  // of kKindSpecificFlags and JF_FIX_DIFFDISK
    int32_t cpuAffinity;
  } cases[] = {
      {L"diff", JF_ESTIMATE | JF_FOLLOW_REPARSE | JF_FIX_SAMEDISK, 2},
      {L"sync", JF_ESTIMATE | JF_FOLLOW_REPARSE | JF_FIX_SAMEDISK | JF_DEL_BEFORE_COPY, 2},
      // A move never follows a link: it would remove what the link points at.
      {L"move", JF_ESTIMATE | JF_FIX_SAMEDISK | JF_SERIAL_MOVE | JF_SERIAL_VERIFY_MOVE, 2},
      {L"delete", JF_WIPE_DEL | JF_DELDIR_WITH_FILTER | JF_FIX_SAMEDISK, 1},
      // Verification only lists: it never counts the work first.
      {L"verify", JF_FOLLOW_REPARSE | JF_FIX_SAMEDISK, 2},
      {L"verify_read", JF_FOLLOW_REPARSE | JF_FIX_DIFFDISK, 2},
      {L"test", JF_FOLLOW_REPARSE | JF_FIX_DIFFDISK, 1},
  };
  EveryOption all;
  for (const Case& c : cases) {
    const JobSpec js =
        BuildJobSpec(all.form, all.settings, Command(c.command), kStartFromCommandLine);
    EXPECT_EQ(js.flags & (kKindSpecificFlags | JF_FIX_DIFFDISK), c.expected)
        << "command " << utf::Encode(c.command) << std::hex << " flags " << js.flags;
    EXPECT_EQ(js.cpuAffinity, c.cpuAffinity) << utf::Encode(c.command);
  }
}

TEST(JobSpecBuilder, DigestFlagsOnlyForKindsThatReadContents) {
  EveryOption all;
  EXPECT_NE(BuildJobSpec(all.form, all.settings, Command(L"diff"), 0).verifyFlags & VF_VERIFY_BOTH,
            0u);
  EXPECT_EQ(BuildJobSpec(all.form, all.settings, Command(L"delete"), 0).verifyFlags, 0u);
  EXPECT_EQ(BuildJobSpec(all.form, all.settings, Command(L"test"), 0).verifyFlags, 0u);
  // The stored-digest commands carry their own purpose even without verification asked for.
  all.form.verifyOn = false;
  EXPECT_NE(
      BuildJobSpec(all.form, all.settings, Command(L"verify_check"), 0).verifyFlags & VF_INFO_CHECK,
      0u);
  EXPECT_NE(
      BuildJobSpec(all.form, all.settings, Command(L"verify"), 0).verifyFlags & VF_VERIFY_BOTH, 0u)
      << "a verify job verifies whether or not --verify was given";
}

TEST(JobKinds, EveryCommandHasItsKindsRow) {
  for (const CommandRow& row : CommandTable) {
    EXPECT_EQ(row.Kind().mode, row.mode) << utf::Encode(row.name);
  }
}

}  // namespace
