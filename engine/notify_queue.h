// The channel from the engine's threads to the driver's thread: typed events (EngineEvent).
//
// The engine either posts an event (returns at once: the end of a job) or sends one (the
// engine thread blocks until the driver's handler has run: a decision on an error, a full
// listing buffer). The driver's thread owns the queue: it waits on fd() in its poll set and
// calls Dispatch(), which runs the handler for each pending event in arrival order.
//
// A Send from the owner thread itself runs the handler directly, as a window procedure would be
// called, since the owner cannot wait for itself. Once Close() was called, Send returns false
// without waiting and Post drops the event, so no engine thread can hang on a driver that has gone.
// All members but Dispatch and Close are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/wake_fd.h"

// Decisions in ConfirmRequest::result.
enum : int32_t { CONFIRM_STOP = 0, CONFIRM_IGNORE_ALL = 1, CONFIRM_CONTINUE = 2 };

struct ConfirmRequest {
  const wchar_t* message;
  int32_t allowContinue;  // 0 when the error is fatal
  const wchar_t* path;    // may be null
  int32_t errorCode;      // the system error code, or 0
  int32_t result;         // in/out: the engine sets CONFIRM_CONTINUE before sending
};

// What the engine tells the driver.
struct JobEnded {};     // posted: the job's main thread has finished, all work threads joined
struct CloseAsked {};   // posted after an internal error: the driver ends the job
struct ErrorQuestion {  // sent: the handler decides in request->result
  ConfirmRequest* request;
};
struct ListingFull {};  // sent with the listing lock released: drain the listing buffer
using EngineEvent = std::variant<JobEnded, CloseAsked, ErrorQuestion, ListingFull>;

class NotifyQueue {
 public:
  using Handler = std::function<void(const EngineEvent&)>;

  // The constructing thread becomes the owner.
  explicit NotifyQueue(Handler handler);
  ~NotifyQueue();
  NotifyQueue(const NotifyQueue&) = delete;
  NotifyQueue& operator=(const NotifyQueue&) = delete;

  void Post(const EngineEvent& event);
  // Returns once the handler has run (true), or without it once the queue is closed (false).
  bool Send(const EngineEvent& event);

  // Readable while events are pending; for the owner's poll set.
  int fd() const { return wake_.fd(); }

  // Owner thread: handles every pending event; returns how many were handled.
  int Dispatch();

  // Owner thread: stops accepting events and releases every blocked sender with 0.
  void Close();

 private:
  struct Entry {
    EngineEvent event;
    bool* done = nullptr;     // a sender waits for it; set under mu_ once handled or closed
    bool* handled = nullptr;  // owned by the waiting sender, as `done` is
  };

  Handler handler_;
  const std::thread::id owner_;
  plat::WakeFd wake_;

  std::mutex mu_;  // guards everything below
  std::condition_variable answered_;
  std::deque<Entry> pending_;
  bool closed_ = false;
};
