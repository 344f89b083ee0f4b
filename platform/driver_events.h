// What the driver's thread waits for while a job runs: the engine's notifications (a
// descriptor the caller passes), a periodic timer, and a cancel request from a signal.
//
// SIGINT, SIGTERM and SIGHUP are caught once: the first one is turned into a cancel request that
// Wait reports, and the signal is reset to its default action at once, so a second one ends the
// process as the system would. Install before any other thread starts. One object per process,
// used by the driver's thread only.
#pragma once

namespace plat {

class DriverEvents {
 public:
  DriverEvents();
  ~DriverEvents();
  DriverEvents(const DriverEvents&) = delete;
  DriverEvents& operator=(const DriverEvents&) = delete;

  // Catches the cancel signals (see above). False when the system refused.
  bool InstallCancelSignals();
  // Restores the default action of the cancel signals.
  void RemoveCancelSignals();

  // Starts (or restarts) the periodic timer; 0 stops it.
  void SetTimer(int periodMs);

  struct Fired {
    bool notify = false;  // notifyFd is readable
    bool timer = false;   // the timer expired (once or more since the last Wait)
    bool cancel = false;  // a cancel signal arrived
  };
  // Waits until something fires (or timeoutMs passes; -1 = no limit).
  Fired Wait(int notifyFd, int timeoutMs = -1);

 private:
  int timerFd_ = -1;
};

}  // namespace plat
