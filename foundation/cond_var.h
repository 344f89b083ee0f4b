// CondVar: a lock and a condition variable in one, for threads that hand work to each other.
//
// Callers hold the lock around their condition: Lock(), test, Wait() while not satisfied,
// change, NotifyAll(), UnLock(). Every Wait is bounded to 500 ms, so a waiter re-checks its
// condition at least twice a second even if a wake-up is lost; callers must always loop.
//
// A notification costs a system call only when some thread waits: the object counts its
// waiters under the lock, and NotifyAll/NotifyOne with nobody in Wait do nothing (nothing is
// stored for a later waiter either way, so this changes no outcome).
//
// The lock is not recursive: a thread that already holds it must not take it again. Debug
// builds check this, and that Wait and NotifyAll are called with the lock held.
// All members may be called from any thread; Activate/Deactivate/IsActive are read and
// written under the lock or before threads share the object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class CondVar {
 public:
  static constexpr int kWaitMs = 500;

  CondVar() = default;
  ~CondVar() { Deactivate(); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // The engine activates its condition variables when a job starts.
  void Activate();
  void Deactivate() { active = 0; }
  bool IsActive() const { return active != 0; }

  void Lock();
  void UnLock();
  // True when the calling thread holds the lock (always true in release builds).
  bool IsLockedByCaller() const;

  // Caller holds the lock. Sleeps until woken or 500 ms have passed, with the lock released
  // meanwhile and held again on return. Non-zero when woken, 0 on time-out.
  int Wait();
  // Caller holds the lock. Wakes every thread in Wait.
  void NotifyAll();
  // Caller holds the lock. Wakes one thread in Wait. Only for conditions that every waiter
  // waits for alike (any one of them can take the work), or a wake-up may reach a thread that
  // waits for something else and be lost until its 500-ms time-out.
  void NotifyOne();

  // Threads inside Wait (read under the lock).
  int Waiters() const { return waiters; }

  // Holds the lock for a scope.
  class Guard {
   public:
    explicit Guard(CondVar& cv) : cv_(cv) { cv_.Lock(); }
    ~Guard() { cv_.UnLock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CondVar& cv_;
  };

 private:
  int active = 0;
  std::mutex lock;
  std::condition_variable cv;
  int waiters = 0;  // guarded by lock
#ifndef NDEBUG
  std::atomic<std::thread::id> owner{};  // thread holding lock, for the debug checks
#endif
};
