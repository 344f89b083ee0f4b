// The countdown before a finish action's power action, on standard error (in place on a
// terminal). It starts again from the full time whenever other instances of the program run
// or wait for their turn, and an interrupt (Ctrl+C) or termination signal cancels it.
#pragma once

#include <functional>

#include "platform/driver_events.h"
#include "platform/power_action.h"

// Counts down seconds (> 0). True when the time ran out; false when it was cancelled.
// othersActive tells whether other instances run or wait.
bool RunPowerCountdown(plat::PowerAction action, int seconds, plat::DriverEvents& events,
                       const std::function<bool()>& othersActive);
