// Standby, hibernation and shutdown, asked of the system's service manager (systemctl, found
// through PATH). Never forced: the orderly stop of services always happens.
#pragma once

namespace plat {

enum class PowerAction { kStandby, kHibernate, kShutDown };

// Asks for the action and waits for the answer. ignoreInhibitors asks the manager to go ahead
// although a program holds a sleep or shutdown inhibitor. True when the manager took the
// request; false when it refused or was not found (ERROR_FILE_NOT_FOUND).
bool RequestPowerAction(PowerAction action, bool ignoreInhibitors);

}  // namespace plat
