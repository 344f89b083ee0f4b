/*
 * Shows a countdown driven by a one-second timer and reports whether it ran out or was cancelled.
 * Each round checks for the end, shows the count or the notice about other instances, then waits
 * for a tick or a cancel; both ways out stop the timer and remove the signal handling.
 */
#include "driver/power_countdown.h"

#include <string>

#include "foundation/res_strings.h"
#include "foundation/text_format.h"
#include "platform/console.h"

namespace {

constexpr int kTickMs = 1000;

int TitleText(plat::PowerAction action) {
  switch (action) {
    case plat::PowerAction::kStandby: return 81;
    case plat::PowerAction::kHibernate: return 80;
    case plat::PowerAction::kShutDown: return 79;
  }
  return 79;
}

}  // namespace

bool RunPowerCountdown(plat::PowerAction action, int seconds, plat::DriverEvents& events,
                       const std::function<bool()>& othersActive) {
  std::wstring title = LoadResString(TitleText(action));
  while (!title.empty() && title.back() == L'\n') title.pop_back();
  events.InstallCancelSignals();
  events.Wait(-1, 0);  // a cancel request left over from the job is not this countdown's
  ConsolePrintErrW(L"%ls (Ctrl+C cancels)\n", title.c_str());
  int remaining = seconds;
  bool ranOut = false;
  events.SetTimer(kTickMs);
  for (;;) {
    // Tested before the display: from 3 it shows 3, 2 and 1, and ends on the third tick.
    if (remaining <= 0) {
      ranOut = true;
      break;
    }
    if (othersActive()) {
      ConsoleStatusLine(LoadResString(82));
      remaining = seconds;
    } else {
      ConsoleStatusLine(TempFormatW(LoadResString(83), remaining));
      remaining--;
    }
    plat::DriverEvents::Fired fired;
    while (!fired.timer && !fired.cancel) fired = events.Wait(-1);
    // Cancel wins when the timer fired in the same wait.
    if (fired.cancel) break;
  }
  events.SetTimer(0);
  events.RemoveCancelSignals();
  ConsoleStatusLine(L"");
  return ranOut;
}
