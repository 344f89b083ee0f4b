#include "foundation/cond_var.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

[[maybe_unused]] [[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "CondVar: %s (internal error)\n", what);
  std::abort();
}

}  // namespace

void CondVar::Activate() {
  if (active) return;
  waiters = 0;
  active = 1;
}

void CondVar::Lock() {
#ifndef NDEBUG
  // std::mutex is not recursive: taking it twice would hang the thread for good.
  if (owner.load(std::memory_order_relaxed) == std::this_thread::get_id())
    Broken("lock taken twice by one thread");
#endif
  lock.lock();
#ifndef NDEBUG
  owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
}

void CondVar::UnLock() {
#ifndef NDEBUG
  if (!IsLockedByCaller()) Broken("lock released by a thread that does not hold it");
  owner.store(std::thread::id(), std::memory_order_relaxed);
#endif
  lock.unlock();
}

bool CondVar::IsLockedByCaller() const {
#ifndef NDEBUG
  // Relaxed suffices: only the owner itself stores its own id, so a thread reads its own id
  // back only when it stored it.
  return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
#else
  return true;
#endif
}

int CondVar::Wait() {
#ifndef NDEBUG
  if (!IsLockedByCaller()) Broken("Wait without the lock");
  owner.store(std::thread::id(), std::memory_order_relaxed);
#endif
  waiters++;
  std::cv_status status;
  {
    std::unique_lock<std::mutex> held(lock, std::adopt_lock);
    status = cv.wait_for(held, std::chrono::milliseconds(kWaitMs));
    held.release();  // the caller keeps holding the lock
  }
  waiters--;
#ifndef NDEBUG
  owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  return status == std::cv_status::no_timeout ? 1 : 0;
}

void CondVar::NotifyAll() {
#ifndef NDEBUG
  if (!IsLockedByCaller()) Broken("NotifyAll without the lock");
#endif
  // The count is read under the lock that every waiter holds when it counts itself in, so a
  // thread about to wait is either counted here or has not yet tested its condition.
  if (waiters > 0) cv.notify_all();
}

void CondVar::NotifyOne() {
#ifndef NDEBUG
  if (!IsLockedByCaller()) Broken("NotifyOne without the lock");
#endif
  if (waiters > 0) cv.notify_one();
}
