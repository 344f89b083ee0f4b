// The counters of a running job and the snapshot the driver polls.
//
// Worker threads bump counters without a lock; each is a naturally aligned 64-bit value read
// and written whole (std::atomic_ref with relaxed order), so a snapshot may mix values from
// slightly different moments but never shows a torn one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class VBuf;

// The 38 counters, in their fixed order. Byte counts are file-content bytes.
struct TransferCounters {
  int64_t readDirs;
  int64_t readFiles;
  int64_t readExtFiles;
  int64_t readTrans;
  int64_t writeDirs;
  int64_t writeFiles;
  int64_t linkFiles;
  int64_t writeStreams;
  int64_t writeTrans;
  int64_t verifyFiles;
  int64_t verifyTrans;
  int64_t deleteDirs;
  int64_t deleteFiles;
  int64_t deleteTrans;
  int64_t skipDirs;
  int64_t skipFiles;
  int64_t skipTrans;
  int64_t filterSkipCopy;
  int64_t filterSkipDelete;
  int64_t filterSkipSyncDel;
  int64_t errFiles;  // readErrFiles + writeErrFiles + delErrFiles, filled by GetStats
  int64_t errDirs;   // readErrDirs + writeErrDirs + delErrDirs, filled by GetStats
  int64_t errTrans;  // readErrTrans + writeErrTrans + delErrTrans, filled by GetStats
  int64_t readErrDirs;
  int64_t readErrFiles;
  int64_t readErrTrans;
  int64_t writeErrDirs;
  int64_t writeErrFiles;
  int64_t writeErrTrans;
  int64_t delErrDirs;
  int64_t delErrFiles;
  int64_t delErrTrans;
  int64_t readStreamErrTrans;
  int64_t readStreamErrFiles;
  int64_t writeStreamErrTrans;
  int64_t writeStreamErrFiles;
  int64_t openRetries;
  int64_t errorAborts;

  // A copy read counter by counter, each whole, while other threads may be counting.
  TransferCounters Snapshot() const;

  // Fills the three error sums from their parts.
  void ComputeErrorSums() {
    errFiles = readErrFiles + writeErrFiles + delErrFiles;
    errDirs = readErrDirs + writeErrDirs + delErrDirs;
    errTrans = readErrTrans + writeErrTrans + delErrTrans;
  }
};
static_assert(sizeof(TransferCounters) == 38 * sizeof(int64_t), "38 counters, no padding");

inline TransferCounters TransferCounters::Snapshot() const {
  TransferCounters copy;
  // The counters are 38 adjacent 64-bit values (asserted above).
  int64_t* from = const_cast<int64_t*>(&readDirs);
  int64_t* to = &copy.readDirs;
  for (int i = 0; i < 38; i++) {
    to[i] = std::atomic_ref<int64_t>(from[i]).load(std::memory_order_relaxed);
  }
  return copy;
}

constexpr int kCurPathLen = 2080;

struct TransferStats {
  uint32_t isPreSearch;   // the estimate (counting) pass runs
  uint32_t isDeletePass;  // the deletion-first pass of a Sync runs
  TransferCounters preCounters;
  TransferCounters counters;
  uint32_t tickCount;      // ms since start, without suspended time; frozen at the end
  uint32_t execTickCount;  // ms since the real pass started
  uint32_t isSameDrive;
  uint32_t errorMode;
  uint32_t waitLevel;
  // The job was stopped before its end: cancelled by the driver or ended by a fatal error. Such
  // a job failed, even when no file was counted as an error.
  uint32_t isAborted;
  VBuf* errBuf;  // read only under errCs
  std::mutex* errCs;
  VBuf* listBuf;  // read only under listCs
  std::mutex* listCs;
  wchar_t curPath[kCurPathLen];  // filled only on request; truncated and terminated
};
