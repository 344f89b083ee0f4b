// The finish action: what happens after a job that ran and was not cancelled, as the settings'
// finish action selected by --postproc= says: a sound, commands, a web hook carrying the job's
// log text, and standby, hibernation or shutdown after a countdown. Each part can depend on
// whether the job had errors (the flags below).
//
// Sounds, commands and the web hook come from the settings only while no other user can change
// them (Settings::guardedFromOthers); otherwise they are skipped with a message. A part that
// could not run (no sound player, a command not found or failing, a web hook not answered, a
// refused power action) says so in one message (log and console): silence would look like
// success. No message names more of the web hook's URL than its host, whose path may hold a
// token. Driver thread only, after the job's records are written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/driver_events.h"
#include "settings/settings.h"

// Flags of a finish action (FinishAction::flags; bit 0 marks a built-in one).
enum : uint32_t {
  FA_SOUND_ON_ERRORS = 0x2,     // play the sound only after errors
  FA_CMD_ON_ERRORS = 0x4,       // run the commands only after errors
  FA_NO_POWER_ON_ERRORS = 0x8,  // no power action after errors
  FA_WAIT_CMD = 0x10,           // wait for each command before the next part
  FA_FORCE_POWER = 0x20,        // the power action ignores sleep and shutdown inhibitors
  FA_STANDBY = 0x40,
  FA_HIBERNATE = 0x80,
  FA_SHUTDOWN = 0x100,
  FA_CMD_WITHOUT_ERRORS = 0x200,  // run the commands only after a job without errors
  FA_HOOK = 0x400,                // post the web hook
  FA_HOOK_ON_ERRORS = 0x800,      // post the web hook only after errors
};

// What the finish action knows of the job that ended.
struct JobOutcome {
  bool ran = false;        // the engine ran the job
  bool cancelled = false;  // the user cancelled it
  bool hadErrors = false;  // files or directories failed, or errors stopped it
  std::string hookText;    // the log text a web hook posts (UTF-8)
};

struct FinishContext {
  const Settings& settings;
  int postProcIndex;  // the selected action; negative: none
  const JobOutcome& outcome;
  plat::DriverEvents& events;                       // the countdown's timer and cancel signals
  std::function<bool()> othersActive;               // whether other instances run or wait
  std::function<void(const std::wstring&)> report;  // a log-and-console message
};

// Runs the selected action after a job that ran and was not cancelled. False when no action
// is selected (or the job does not qualify), true otherwise, also when a part failed.
bool RunFinishAction(const FinishContext& ctx);
