#include "engine/notify_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "engine/job_spec.h"
#include "engine/transfer_stats.h"

namespace {

static_assert(offsetof(TransferCounters, errFiles) == 20 * 8);
static_assert(offsetof(TransferCounters, readErrDirs) == 23 * 8);
static_assert(offsetof(TransferCounters, errorAborts) == 37 * 8);

// Runs Dispatch on the owner thread until `count` events were handled.
void DispatchUntil(NotifyQueue& queue, int count) {
  int handled = 0;
  while (handled < count) handled += queue.Dispatch();
}

TEST(NotifyQueue, ConfirmBlocksTheEngineThreadUntilTheDriverAnswers) {
  std::atomic<bool> senderReturned{false};
  ConfirmRequest seen{};
  NotifyQueue queue([&](const NotifyEvent& ev) -> intptr_t {
    EXPECT_EQ(ev.msg, kNotifyMsg);
    EXPECT_EQ(ev.wParam, NOTIFY_CONFIRM);
    // The engine thread must still be waiting while the driver decides.
    EXPECT_FALSE(senderReturned.load());
    auto* req = reinterpret_cast<ConfirmRequest*>(ev.lParam);
    seen = *req;
    req->result = CONFIRM_IGNORE_ALL;
    return 1;
  });

  ConfirmRequest req{L"CreateFile(Permission denied.13)", 1, L"/dst/a", 13, CONFIRM_CONTINUE};
  intptr_t answer = -1;
  std::thread engine([&] {
    answer = queue.Send(kNotifyMsg, NOTIFY_CONFIRM, reinterpret_cast<intptr_t>(&req));
    senderReturned = true;
  });
  DispatchUntil(queue, 1);
  engine.join();

  EXPECT_EQ(answer, 1);
  EXPECT_EQ(req.result, CONFIRM_IGNORE_ALL);
  EXPECT_EQ(seen.errorCode, 13);
  EXPECT_STREQ(seen.path, L"/dst/a");
}

TEST(NotifyQueue, EventsArriveInOrderFromManyThreads) {
  std::vector<uint64_t> order;
  NotifyQueue queue([&](const NotifyEvent& ev) -> intptr_t {
    order.push_back(ev.lParam);
    return 0;
  });
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < kEach; i++) {
        if (i % 2) queue.Send(kNotifyMsg, NOTIFY_LISTING, t * kEach + i);
        else queue.Post(kNotifyMsg, NOTIFY_END, t * kEach + i);
      }
    });
  }
  DispatchUntil(queue, kThreads * kEach);
  for (auto& th : threads) th.join();

  // Per thread, the events keep the order in which that thread produced them.
  std::vector<int> next(kThreads, 0);
  for (uint64_t v : order) {
    int t = static_cast<int>(v / kEach);
    EXPECT_EQ(static_cast<int>(v % kEach), next[t]);
    next[t]++;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kEach);
}

TEST(NotifyQueue, SendFromTheOwnerThreadRunsTheHandlerDirectly) {
  int calls = 0;
  NotifyQueue queue([&](const NotifyEvent&) -> intptr_t { return ++calls; });
  EXPECT_EQ(queue.Send(kNotifyMsg, NOTIFY_CONFIRM, 0), 1);
  EXPECT_EQ(queue.Dispatch(), 0);
}

TEST(NotifyQueue, CloseReleasesABlockedSenderWithStop) {
  NotifyQueue queue([](const NotifyEvent&) -> intptr_t { return 7; });
  std::atomic<bool> queued{false};
  intptr_t answer = -1;
  std::thread engine([&] {
    queued = true;
    answer = queue.Send(kNotifyMsg, NOTIFY_CONFIRM, 0);
  });
  while (!queued) std::this_thread::yield();
  // Whether Close comes before or after the Send was queued, the sender gets 0 and returns.
  queue.Close();
  engine.join();
  EXPECT_EQ(answer, 0);
  queue.Post(kNotifyMsg, NOTIFY_END, 0);
  EXPECT_EQ(queue.Dispatch(), 0);
}

}  // namespace
