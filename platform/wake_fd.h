// A counter that one thread bumps and another waits on, usable in a poll set: the driver's
// thread waits on it together with its timer and signal descriptors.
#pragma once

#include <cstdint>

namespace plat {

class WakeFd {
 public:
  WakeFd();  // on failure fd() is -1 and LastError() says why
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_; }
  void Wake();   // safe from any thread
  void Clear();  // resets the counter; call before draining what the wake was for

  // Waits until woken or timeoutMs passed (-1 = no limit); true when woken.
  bool Wait(int timeoutMs);

 private:
  int fd_;
};

}  // namespace plat
