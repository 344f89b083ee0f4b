// Keeps the machine from sleeping while a job runs, where the system offers a way to: an
// inhibitor lock held by a helper process ("systemd-inhibit ... cat") for as long as its input
// stays open. Without such a helper nothing happens. Driver thread only.
#pragma once

namespace plat {

class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  ~SleepInhibitor() { Release(); }
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Takes the lock unless it is held already. False when the system offers none.
  bool Acquire();
  // Lets the machine sleep again.
  void Release();
  bool Held() const { return pid_ > 0; }

 private:
  int pid_ = -1;
  int pipeFd_ = -1;
};

}  // namespace plat
