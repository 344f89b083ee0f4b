/*
 * Events pass through a deque guarded by mu_: Post and Send append and wake the owner, Dispatch
 * pops and runs the handler, and a blocked Send is answered through flags on its own stack.
 */
#include "engine/notify_queue.h"

#include <chrono>

NotifyQueue::NotifyQueue(Handler handler)
    : handler_(std::move(handler)), owner_(std::this_thread::get_id()) {}

NotifyQueue::~NotifyQueue() { Close(); }

void NotifyQueue::Post(const EngineEvent& event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    pending_.push_back(Entry{event});
  }
  wake_.Wake();
}

bool NotifyQueue::Send(const EngineEvent& event) {
  if (std::this_thread::get_id() == owner_) {
    handler_(event);
    return true;
  }
  bool done = false, handled = false;
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return false;
  // Both pointers lead into this stack frame, so Send may return only after done is set.
  pending_.push_back(Entry{event, &done, &handled});
  wake_.Wake();
  // Bounded waits, so that a lost wake-up can never hang an engine thread for good.
  while (!done) answered_.wait_for(lock, std::chrono::milliseconds(500));
  return handled;
}

int NotifyQueue::Dispatch() {
  // Cleared before draining, so an event queued after the last empty check keeps its wake-up.
  wake_.Clear();
  int handled = 0;
  for (;;) {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_.empty()) return handled;
      entry = pending_.front();
      pending_.pop_front();
    }
    // Runs without mu_, so the handler can itself call Post or Send.
    handler_(entry.event);
    handled++;
    if (entry.done) {
      std::lock_guard<std::mutex> lock(mu_);
      *entry.handled = true;
      *entry.done = true;
      answered_.notify_all();
    }
  }
}

void NotifyQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (Entry& entry : pending_) {
    // handled stays false, which the released Send returns.
    if (entry.done) *entry.done = true;
  }
  pending_.clear();
  answered_.notify_all();
}
