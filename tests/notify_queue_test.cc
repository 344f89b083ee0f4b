#include "engine/notify_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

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

TEST(NotifyQueue, AQuestionBlocksTheEngineThreadUntilTheDriverAnswers) {
  std::atomic<bool> senderReturned{false};
  ConfirmRequest seen{};
  NotifyQueue queue([&](const EngineEvent& event) {
    const auto* question = std::get_if<ErrorQuestion>(&event);
    ASSERT_NE(question, nullptr);
    // The engine thread must still be waiting while the driver decides.
    EXPECT_FALSE(senderReturned.load());
    seen = *question->request;
    question->request->result = CONFIRM_IGNORE_ALL;
  });

  ConfirmRequest req{L"CreateFile(Permission denied.13)", 1, L"/dst/a", 13, CONFIRM_CONTINUE};
  bool handled = false;
  std::thread engine([&] {
    handled = queue.Send(ErrorQuestion{&req});
    senderReturned = true;
  });
  DispatchUntil(queue, 1);
  engine.join();

  EXPECT_TRUE(handled);
  EXPECT_EQ(req.result, CONFIRM_IGNORE_ALL);
  EXPECT_EQ(seen.errorCode, 13);
  EXPECT_STREQ(seen.path, L"/dst/a");
}

TEST(NotifyQueue, EventsArriveInOrderFromManyThreads) {
  constexpr int kThreads = 4, kEach = 200;
  // Each event points at its own record, numbered in the order its thread produced it.
  std::vector<ConfirmRequest> records(kThreads * kEach);
  for (size_t n = 0; n < records.size(); n++) records[n].errorCode = static_cast<int32_t>(n);
  std::vector<int32_t> order;
  NotifyQueue queue([&](const EngineEvent& event) {
    order.push_back(std::get<ErrorQuestion>(event).request->errorCode);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&queue, &records, t] {
      for (int i = 0; i < kEach; i++) {
        ErrorQuestion event{&records[static_cast<size_t>(t * kEach + i)]};
        if (i % 2) queue.Send(event);
        else queue.Post(event);
      }
    });
  }
  DispatchUntil(queue, kThreads * kEach);
  for (auto& th : threads) th.join();

  // Per thread, the events keep the order in which that thread produced them.
  std::vector<int> next(kThreads, 0);
  for (int32_t v : order) {
    int t = v / kEach;
    EXPECT_EQ(v % kEach, next[t]);
    next[t]++;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kEach);
}

TEST(NotifyQueue, SendFromTheOwnerThreadRunsTheHandlerDirectly) {
  int calls = 0;
  NotifyQueue queue([&](const EngineEvent&) { ++calls; });
  EXPECT_TRUE(queue.Send(ListingFull{}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(queue.Dispatch(), 0);
}

TEST(NotifyQueue, CloseReleasesABlockedSenderUnanswered) {
  int calls = 0;
  NotifyQueue queue([&](const EngineEvent&) { ++calls; });
  std::atomic<bool> queued{false};
  bool handled = true;
  std::thread engine([&] {
    queued = true;
    handled = queue.Send(ListingFull{});
  });
  while (!queued) std::this_thread::yield();
  // Whether Close comes before or after the Send was queued, the sender returns unanswered.
  queue.Close();
  engine.join();
  EXPECT_FALSE(handled);
  queue.Post(JobEnded{});
  EXPECT_EQ(queue.Dispatch(), 0);
  EXPECT_EQ(calls, 0);
}

}  // namespace
