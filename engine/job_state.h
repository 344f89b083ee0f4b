// Job-wide state that every engine thread reads and some write.
//
// Owned by the engine object, one per process; reset when a job is registered and started.
// `job` and the derived flags are written on the driver's thread before any job thread starts
// and only read afterwards (except `errorMode`, which the error path may widen). The phase and
// abort flags and the tick stamps are polled without locks: each is an atomic with relaxed
// order, enough because no other data is published through them; the data behind them is
// guarded by its own lock. Counters are bumped through Count(), also relaxed.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/digest_type.h"
#include "engine/job_spec.h"
#include "engine/transfer_stats.h"

struct JobState {
  JobSpec job{};
  std::atomic<uint32_t> errorMode{0};

  // Derived at registration.
  bool isListing = false;      // JF_LISTING or JF_LISTING_ONLY
  bool isListingOnly = false;  // JF_LISTING_ONLY

  // Phases.
  std::atomic<int> isPreSearch{0};   // the estimate pass runs
  std::atomic<int> isDeletePass{0};  // the deletion-first pass of a Sync runs
  std::atomic<int> isExecPhase{0};   // the real pass runs

  std::atomic<int> isAbort{0};
  // The job's threads were started: from then on a fatal error stops work under way, and the
  // report says that the rest was not done.
  std::atomic<int> isStarted{0};

  // Clock, in ms of the 32-bit tick counter. While the job is suspended (or waits for the
  // driver's answer to an error), `suspendTick` holds the moment it stopped; on resuming the
  // pause is added to `startTick`, so that paused time never counts as job time.
  std::atomic<int> isSuspended{0};
  std::atomic<uint32_t> startTick{0};
  std::atomic<uint32_t> execStartTick{0};
  std::atomic<uint32_t> endTick{0};
  std::atomic<uint32_t> suspendTick{0};

  TransferCounters preCounters{};
  TransferCounters counters{};
  std::atomic<TransferCounters*> curCounters{&counters};  // the block being counted into

  int32_t srcDigestType = DT_NONE;
  int32_t dstDigestType = DT_NONE;

  static void Count(int64_t& counter, int64_t n = 1) {
    std::atomic_ref<int64_t>(counter).fetch_add(n, std::memory_order_relaxed);
  }
  static void Zero(int64_t& counter) {
    std::atomic_ref<int64_t>(counter).store(0, std::memory_order_relaxed);
  }
  TransferCounters& Cur() { return *curCounters.load(std::memory_order_relaxed); }
  bool Aborted() const { return isAbort.load(std::memory_order_relaxed) != 0; }
};
