// Turning the job as the user asked for it (JobForm) and the settings into the engine's job
// description (JobSpec). Pure: the same inputs always give the same record.
#pragma once

#include <cstdint>

#include "driver/command_table.h"
#include "driver/job_form.h"
#include "engine/job_spec.h"
#include "settings/settings.h"

// ExecuteJob's start flags.
constexpr uint32_t kStartListingOnly = 0x2;  // list what would be done, change nothing
constexpr uint32_t kStartFromCommandLine = 0x4;

// Whether a job of this command and these start flags only lists (verify commands always do).
bool IsListingOnlyStart(const CommandRow& command, uint32_t startFlags);

// The default flags of every job from the settings. Names that differ only in case are
// different files here: JF_CASE_SENSITIVE is always among them, and only an explicit
// default_copy_unflags can take it away (IgnoresNameCase then tells the user).
uint64_t DefaultJobFlags(const Settings& settings);
bool IgnoresNameCase(const Settings& settings);

// The JobSpec of the form's job; notifyWnd, the date and size limits and lcid are left for the
// caller (they come from the driver's state and the filter texts).
JobSpec BuildJobSpec(const JobForm& form, const Settings& settings, const CommandRow& command,
                     uint32_t startFlags);
