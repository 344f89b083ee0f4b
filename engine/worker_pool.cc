/*
 * Workers share one queue under mu_: Add wakes a worker, tasks run with the lock released, and
 * Wait sleeps until the queue is empty and busy_ is 0.
 */
#include "engine/worker_pool.h"

#include <algorithm>

WorkerPool::WorkerPool(int count) : threads_(new plat::Thread[std::max(count, 1)]) {
  for (int i = 0; i < std::max(count, 1); i++) {
    if (!threads_[i].Start([this] { Work(); })) break;
    started_++;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so a worker between testing its condition and sleeping cannot miss the
    // wake-up.
    stop_ = true;
  }
  work_.notify_all();
  for (int i = 0; i < started_; i++) {
    while (!threads_[i].TimedJoin(500)) {}
  }
}

void WorkerPool::Add(std::function<bool()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
  }
  work_.notify_one();
}

bool WorkerPool::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
  const bool ok = !failed_;
  // Reset under the same lock, so one Wait reports a failure and the next does not.
  failed_ = false;
  return ok;
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing is left
    std::function<bool()> task = std::move(queue_.front());
    queue_.pop_front();
    // Counted before unlocking: otherwise Wait could see an empty queue and return while this last
    // task still runs.
    busy_++;
    lock.unlock();
    const bool ok = task();
    lock.lock();
    busy_--;
    if (!ok) failed_ = true;
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}
