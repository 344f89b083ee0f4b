// WorkerPool: threads that carry out independent tasks side by side, so that one task waiting
// for the disk (an inode to read, a journal to wait for) does not hold up the others. Used to
// remove the files of one directory level (the walk hands over one level's files, waits for
// them, and only then goes on to the subdirectories and to removing the directory itself) and
// to write the small files of one destination directory (see WriteSide).
//
// Threads: Add and Wait are called by one owning thread only; the tasks run on the workers and
// must be safe to run side by side (they share nothing but the job's counters and reports). A
// task may rely on whatever the caller keeps alive until its Wait returns (the directory's open
// handle, say).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/thread.h"

class WorkerPool {
 public:
  // Starts `count` workers (at least one); fewer when the system refuses more threads.
  explicit WorkerPool(int count);
  // Lets the queued tasks run out and joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Whether any worker runs (otherwise the caller does the work itself).
  bool Running() const { return started_ > 0; }
  // Queues a task; it returns false when it failed.
  void Add(std::function<bool()> task);
  // Waits until every task added so far has run; false when any of them failed since the
  // last Wait.
  bool Wait();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable work_;  // a task was queued, or the workers are to stop
  std::condition_variable idle_;  // the queue ran empty and no task runs
  std::deque<std::function<bool()>> queue_;
  int busy_ = 0;
  bool failed_ = false;
  bool stop_ = false;
  int started_ = 0;
  std::unique_ptr<plat::Thread[]> threads_;
};
