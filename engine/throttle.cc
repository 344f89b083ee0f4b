// The speed throttle: each engine thread, at its I/O points, sleeps long enough that it uses
// only the share of disk time that the driver's throttle level leaves to the job.
#include "engine/throttle.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/clock.h"

namespace {

thread_local ThrottleState* throttleState = nullptr;

constexpr int64_t kMaxElapsedMs = 1000;
constexpr int32_t kMaxWaitPerCallMs = 700;
constexpr int32_t kOverpayLimitMs = -500;

}  // namespace

bool Tarnwick::SleepUnlessAborted(int ms) {
  std::unique_lock<std::mutex> lock(throttleMu);
  return !throttleWake.wait_for(lock, std::chrono::milliseconds(ms),
                                [this] { return state.Aborted(); });
}

ThrottleState* CurrentThrottleState() { return throttleState; }

void SetCurrentThrottleState(ThrottleState* state) { throttleState = state; }

void Tarnwick::SetSpeed(uint32_t level, bool low) {
  waitLevel.store(level, std::memory_order_relaxed);
  lowIo.store(low, std::memory_order_relaxed);
}

void Tarnwick::Throttle() {
  ThrottleState* ts = throttleState;
  if (!ts) return;
  // Pausing happens here, at an I/O point where the thread holds no lock.
  while (pauseRequested.load(std::memory_order_relaxed)) {
    if (!SleepUnlessAborted(50)) break;
  }

  uint32_t level = waitLevel.load(std::memory_order_relaxed);
  bool background = level != 0 || lowIo.load(std::memory_order_relaxed);
  if (background != ts->lowPriority) {
    plat::Error saved = plat::LastError();
    plat::SetThreadBackgroundMode(background);
    plat::SetLastError(saved);
    ts->lowPriority = background;
  }
  if (level < 2) return;

  int64_t now = static_cast<int64_t>(plat::TickCount64());
  if (ts->lastTick == 0 || ts->lastTick == now) {
    ts->lastTick = now;
    return;
  }
  int64_t elapsed = std::min(now - ts->lastTick, kMaxElapsedMs);
  ts->lastTick = now;

  double share = (100.0 - std::min<uint32_t>(level, 100)) / 100.0;
  if (level >= 100) share = 0.001;  // the suspend level: wait until the level changes
  if (ts->traits & VT_REMOTE) share /= 1.4;
  else if (!(ts->traits & VT_SSD)) share *= 0.5;

  int32_t owed = static_cast<int32_t>((1 - share) * elapsed / share) + ts->carry;
  int32_t target = std::min(owed, kMaxWaitPerCallMs);
  if (owed > 0) {
    int64_t prev = now;
    while (SleepUnlessAborted(target > 200 ? 200 : 1)) {
      int64_t t = static_cast<int64_t>(plat::TickCount64());
      if (waitLevel.load(std::memory_order_relaxed) != kSuspendWaitLevel) target -= t - prev;
      prev = t;
      if (target < kOverpayLimitMs) {
        target = 0;
        ts->lastTick = t;
        break;
      }
      if (target <= 0) {
        ts->lastTick = t;
        break;
      }
    }
  }
  ts->carry = target;
}
