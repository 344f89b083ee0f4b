// The channel from the engine's threads to the driver's thread.
//
// The engine either posts a notification (returns at once: the end of a job) or sends one (the
// engine thread blocks until the driver's handler has run and answered: a decision on an error,
// a full listing buffer). The driver's thread owns the queue: it waits on fd() in its poll set and
// calls Dispatch(), which runs the handler for each pending event in arrival order.
//
// A Send from the owner thread itself runs the handler directly, as a window procedure would be
// called, since the owner cannot wait for itself. Once Close() was called, Send answers 0 without
// waiting and Post drops the event, so no engine thread can hang on a driver that has gone.
// All members but Dispatch and Close are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/wake_fd.h"

// Notification kinds, carried in wParam of the message kNotifyMsg (job_spec.h).
enum NotifyKind : uint32_t {
  NOTIFY_END = 0,      // posted: the job's main thread has finished, all work threads joined
  NOTIFY_CONFIRM = 1,  // sent: lParam is a ConfirmRequest*; the handler fills `result`
  NOTIFY_LISTING = 3,  // sent with the listing lock released: drain the listing buffer
};

// The message that asks the driver to close (the engine posts it after an internal error).
constexpr uint32_t kCloseMsg = 0x0010;

// Decisions in ConfirmRequest::result.
enum : int32_t { CONFIRM_STOP = 0, CONFIRM_IGNORE_ALL = 1, CONFIRM_CONTINUE = 2 };

struct ConfirmRequest {
  const wchar_t* message;
  int32_t allowContinue;  // 0 when the error is fatal
  const wchar_t* path;    // may be null
  int32_t errorCode;      // the system error code, or 0
  int32_t result;         // in/out: the engine sets CONFIRM_CONTINUE before sending
};

struct NotifyEvent {
  uint32_t msg;
  uint64_t wParam;
  intptr_t lParam;
};

class NotifyQueue {
 public:
  using Handler = std::function<intptr_t(const NotifyEvent&)>;

  // The constructing thread becomes the owner.
  explicit NotifyQueue(Handler handler);
  ~NotifyQueue();
  NotifyQueue(const NotifyQueue&) = delete;
  NotifyQueue& operator=(const NotifyQueue&) = delete;

  void Post(uint32_t msg, uint64_t wParam, intptr_t lParam);
  intptr_t Send(uint32_t msg, uint64_t wParam, intptr_t lParam);

  // Readable while events are pending; for the owner's poll set.
  int fd() const { return wake_.fd(); }

  // Owner thread: handles every pending event; returns how many were handled.
  int Dispatch();

  // Owner thread: stops accepting events and releases every blocked sender with 0.
  void Close();

 private:
  struct Entry {
    NotifyEvent event;
    bool sent;             // a sender waits for `answer`
    bool* done;            // set under mu_ when answered; owned by the waiting sender
    intptr_t* answer;
  };

  Handler handler_;
  const std::thread::id owner_;
  plat::WakeFd wake_;

  std::mutex mu_;  // guards everything below
  std::condition_variable answered_;
  std::deque<Entry> pending_;
  bool closed_ = false;
};
