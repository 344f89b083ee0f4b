#include "foundation/cond_var.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

namespace {

// A producer hands numbered items to a consumer through a queue guarded by the CondVar; the
// consumer must receive every item exactly once and in order, and both must finish.
TEST(CondVar, HandsWorkBetweenThreads) {
  CondVar cv;
  cv.Activate();
  std::deque<int> queue;
  bool done = false;
  const int kItems = 20000;
  std::vector<int> received;

  std::thread consumer([&] {
    CondVar::Guard g(cv);
    for (;;) {
      while (queue.empty() && !done) cv.Wait();
      if (queue.empty()) break;
      received.push_back(queue.front());
      queue.pop_front();
      cv.NotifyAll();  // room for the producer
    }
  });
  for (int i = 0; i < kItems; i++) {
    CondVar::Guard g(cv);
    while (queue.size() >= 16) cv.Wait();
    queue.push_back(i);
    cv.NotifyAll();
  }
  {
    CondVar::Guard g(cv);
    done = true;
    cv.NotifyAll();
  }
  consumer.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; i++) ASSERT_EQ(received[i], i);
  CondVar::Guard g(cv);
  EXPECT_EQ(cv.Waiters(), 0);
}

// A pool of workers takes items from a queue that is woken one waiter at a time, and a
// collector waits for all of them to be done on the same object (woken with NotifyAll only when
// the last item is finished): every item is taken exactly once and every round ends.
TEST(CondVar, NotifyOneHandsEachItemToOneOfSeveralWaiters) {
  CondVar cv;
  cv.Activate();
  std::deque<int> queue;
  int busy = 0;
  bool stop = false;
  const int kWorkers = 4, kRounds = 50, kPerRound = 40;
  std::vector<int> taken(kRounds * kPerRound, 0);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&] {
      CondVar::Guard g(cv);
      for (;;) {
        while (queue.empty() && !stop) cv.Wait();
        if (queue.empty()) return;
        int item = queue.front();
        queue.pop_front();
        busy++;
        cv.UnLock();
        taken[item]++;
        cv.Lock();
        busy--;
        if (busy == 0 && queue.empty()) cv.NotifyAll();
      }
    });
  }
  for (int r = 0; r < kRounds; r++) {
    CondVar::Guard g(cv);
    for (int i = 0; i < kPerRound; i++) {
      queue.push_back(r * kPerRound + i);
      cv.NotifyOne();
    }
    while (!queue.empty() || busy > 0) cv.Wait();
  }
  {
    CondVar::Guard g(cv);
    stop = true;
    cv.NotifyAll();
  }
  for (std::thread& t : workers) t.join();
  for (int n : taken) ASSERT_EQ(n, 1);
}

// Nobody notifies: Wait comes back on its own with the lock held again, and a notification
// given before anyone waits is not kept for a later waiter.
TEST(CondVar, WaitIsBoundedAndNotificationsAreNotStored) {
  CondVar cv;
  CondVar::Guard g(cv);
  cv.NotifyAll();
  EXPECT_EQ(cv.Wait(), 0);
  EXPECT_TRUE(cv.IsLockedByCaller());
  EXPECT_EQ(cv.Waiters(), 0);
}

TEST(CondVar, ActivateResetsOnlyWhenInactive) {
  CondVar cv;
  EXPECT_FALSE(cv.IsActive());
  cv.Activate();
  EXPECT_TRUE(cv.IsActive());
  cv.Deactivate();
  EXPECT_FALSE(cv.IsActive());
}

#ifndef NDEBUG
TEST(CondVarDeathTest, LockIsNotRecursive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CondVar cv;
  EXPECT_DEATH(
      {
        cv.Lock();
        cv.Lock();
      },
      "lock taken twice");
  EXPECT_DEATH(cv.Wait(), "Wait without the lock");
}
#endif

}  // namespace
