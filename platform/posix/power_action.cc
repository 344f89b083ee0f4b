/*
 * Suspends, hibernates or powers off the machine by running systemctl and waiting for it to
 * finish.
 */
#include "platform/power_action.h"

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/program_spawn.h"

namespace plat {

bool RequestPowerAction(PowerAction action, bool ignoreInhibitors) {
  std::string manager;
  if (!FindProgram("systemctl", &manager)) return false;
  std::vector<std::string> argv = {"systemctl", action == PowerAction::kStandby     ? "suspend"
                                                : action == PowerAction::kHibernate ? "hibernate"
                                                                                    : "poweroff"};
  if (ignoreInhibitors) argv.push_back("--check-inhibitors=no");
  SpawnOptions options;
  // Keeps systemctl from inheriting an open-file limit raised by RaiseOpenFileLimit.
  options.startupFileLimit = true;
  const int pid = SpawnProgram(manager, argv, options);
  if (pid < 0) return false;
  // A non-zero exit code, death by signal and a failed wait are all reported as access denied.
  if (WaitForProgram(pid) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

}  // namespace plat
