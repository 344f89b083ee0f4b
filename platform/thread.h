// Engine threads: created with a chosen stack size, joined in bounded slices, and switched in and
// out of background mode (idle I/O priority, plus a lower CPU priority where it can be undone).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace plat {

class Thread {
 public:
  Thread() = default;
  ~Thread();  // a thread still running is detached: joining is the owner's job
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts fn on a new thread with the given stack size (0 = the default). False on failure,
  // with LastError() set. The thread may run on every processor the process was started with,
  // whatever processor its creator is pinned to: a pin binds the one thread that asked.
  bool Start(std::function<void()> fn, size_t stackSize = 0);

  // May be asked from any thread while the owner joins.
  bool Exists() const { return started_.load(); }

  // Waits up to timeoutMs for the thread to end. True when it ended (and was joined): the
  // object is then empty again. False on time-out.
  bool TimedJoin(int timeoutMs);

  // The kernel's id of the thread (for debug lines); 0 when none.
  int Tid() const { return tid_.load(); }

 private:
  unsigned long handle_ = 0;  // pthread_t
  std::atomic<bool> started_{false};
  std::atomic<int> tid_{0};  // set by the new thread itself
};

// The calling thread's kernel id.
int CurrentTid();

// Puts the calling thread into background mode (idle I/O class; a higher nice value only when
// the thread may lower it again) or back to normal. False when the system refused.
bool SetThreadBackgroundMode(bool background);

}  // namespace plat
