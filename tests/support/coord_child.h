// An instance-registry client in a child process, driven one step at a time by a test, so
// that cross-process behaviour is tested between real processes in a known order.
//
// The child opens its own InstanceRegistry at the given place after the fork (nothing of the
// parent's registry is inherited) and then obeys: "ask" calls Register once and reports the
// answer, "finish" unregisters under the table lock. Killing the child is a process that dies
// without unregistering.
#pragma once

#include <cstdint>

#include "coordination/instance_registry.h"

class CoordChild {
 public:
  CoordChild(const RegistryPlace& place, uint64_t driveMask, int cpuCount, int maxRunNum,
             int forceMode);
  ~CoordChild();  // kills the child if it still lives
  CoordChild(const CoordChild&) = delete;
  CoordChild& operator=(const CoordChild&) = delete;

  // Whether the child opened the registry.
  bool Ready() const { return ready_; }

  // Has the child call Register once: 1 = may run, 0 = must wait, -1 = no answer.
  int AskToRun(RegistryStats* stats = nullptr);
  // Asks every 50 ms until the answer is "run"; false when that does not happen in timeoutMs.
  bool AskUntilRunning(int timeoutMs);
  // Unregisters under the table lock; true when the child confirmed it.
  bool Finish();
  // SIGKILL and reap.
  void Kill();

  int AssignedCpu(int which) const { return cpu_[which]; }

 private:
  struct Reply;
  bool Exchange(char command, Reply* reply);

  int pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool ready_ = false;
  int cpu_[2] = {-1, -1};
};
