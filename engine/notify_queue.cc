#include "engine/notify_queue.h"

#include <chrono>

NotifyQueue::NotifyQueue(Handler handler)
    : handler_(std::move(handler)), owner_(std::this_thread::get_id()) {}

NotifyQueue::~NotifyQueue() { Close(); }

void NotifyQueue::Post(uint32_t msg, uint64_t wParam, intptr_t lParam) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    pending_.push_back(Entry{{msg, wParam, lParam}, false, nullptr, nullptr});
  }
  wake_.Wake();
}

intptr_t NotifyQueue::Send(uint32_t msg, uint64_t wParam, intptr_t lParam) {
  if (std::this_thread::get_id() == owner_) return handler_(NotifyEvent{msg, wParam, lParam});
  bool done = false;
  intptr_t answer = 0;
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return 0;
  pending_.push_back(Entry{{msg, wParam, lParam}, true, &done, &answer});
  wake_.Wake();
  // Bounded waits, so that a lost wake-up can never hang an engine thread for good.
  while (!done) answered_.wait_for(lock, std::chrono::milliseconds(500));
  return answer;
}

int NotifyQueue::Dispatch() {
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
    intptr_t answer = handler_(entry.event);
    handled++;
    if (entry.sent) {
      std::lock_guard<std::mutex> lock(mu_);
      *entry.answer = answer;
      *entry.done = true;
      answered_.notify_all();
    }
  }
}

void NotifyQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (Entry& entry : pending_) {
    if (!entry.sent) continue;
    *entry.answer = 0;
    *entry.done = true;
  }
  pending_.clear();
  answered_.notify_all();
}
