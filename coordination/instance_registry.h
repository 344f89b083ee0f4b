// The registry of running instances: who runs a job on which drives, the parallel-run limit,
// the shared numbering of drives (drive slots) and the spreading of jobs over processors.
//
// Every process of one user that wants to run a job registers in a table of 8,192 bytes in
// shared memory and waits while another registered job runs on one of its physical drives,
// or while the number of running jobs has reached the limit. The table, its lock and the
// liveness tokens live in the user's private runtime directory (see shared_memory.h); the
// table layout is fixed, so every process of one build reads it alike:
//
//   offset  size      field
//        0     4      size (8192)
//        4     4      version (1)
//        8     2      instanceCount
//       10     2      driveSlotCount
//       12     2      lastInstanceId
//       14     2      zero
//       16     8      lastUpdateCheck (seconds since 1970, 0 = none)
//       24    40      zero
//       64  38x16     drive slots: key (8, 0 = free), lastUsed (4, tick ms), zero (4)
//      672 454x16     instances: id (2), state (2: 1 running, 2 waiting), lastSeen (4, tick
//                     ms), driveMask (8)
//     7936   256      processor use counts, one byte per processor number 0-255
//
// Slot i of the drive-slot list stands for bit 26 + i of a drive mask.
//
// A registered process holds the lock of its liveness token "tarnwick_<id hex>.lock"; a
// process that dies loses it with its descriptors, and the first scan that finds its entry
// more than 3,000 ms old removes the entry. When the runtime directory or the table cannot be
// used safely, coordination is off: Open fails with a warning and every job runs at once.
//
// Threads: one InstanceRegistry is used by one thread at a time (the driver's thread while a
// job waits, the engine's start and end, drive identification), never by two at once. The
// table lock also orders the threads of the process. Open, Register, ClaimDriveSlot and Close
// take the table lock themselves (waiting at most 5,000 ms); Scan, Unregister and the
// lastUpdateCheck accessors expect the caller to hold it (Lock/Unlock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/lock_file.h"
#include "platform/shared_memory.h"

class DriveGroupTable;

// The result of a scan of the instance list.
struct RegistryStats {
  int32_t running = 0;
  int32_t waiting = 0;
  int32_t sameDriveRunning = 0;
  int32_t sameDriveWaiting = 0;
  int32_t firstWaiter = -1;  // index of the first waiting entry that goes ahead of us, -1 none
  int32_t myIndex = -1;      // index of our own entry, -1 none
  uint64_t runningMask = 0;  // union of the drive masks of running entries
};

// Where the registry's shared objects live. Tests use a private directory of their own so
// that they never meet a real instance.
struct RegistryPlace {
  std::wstring dir;  // empty = the user's runtime directory
  std::wstring tableName = L"TarnwickInfoMMap";
  std::vector<int> processors;  // empty = the processors this process may use
};

class InstanceRegistry {
 public:
  static constexpr uint32_t kLockTimeoutMs = 5000;
  static constexpr uint32_t kStaleMs = 3000;  // an entry this old has its liveness checked
  static constexpr int kMaxInstances = 454;
  static constexpr int kMaxDriveSlots = 38;
  static constexpr int kFirstSlotBit = 26;

  enum State : uint16_t { kNone = 0, kRunning = 1, kWaiting = 2 };
  enum ForceMode { kForceNone = 0, kForceRun = 1, kForceLimitOnly = 2 };

  InstanceRegistry();
  ~InstanceRegistry();  // Close()
  InstanceRegistry(const InstanceRegistry&) = delete;
  InstanceRegistry& operator=(const InstanceRegistry&) = delete;

  // Prepares the runtime directory, opens the table lock and maps the table. false when
  // coordination is off; Warning() then says why, and every later call answers as below.
  bool Open(const RegistryPlace& place = RegistryPlace());
  // Unregisters (when the lock is had within 5,000 ms), drops the liveness token, unmaps.
  void Close();
  bool IsOpen() const { return table_ != nullptr; }
  const std::wstring& Warning() const { return warning_; }

  bool Lock(uint32_t timeoutMs = kLockTimeoutMs);
  void Unlock();

  // Asks to run a job on the drives of driveMask; true when it may run now. cpuCount (0-2)
  // processors are reserved for a job that runs. forceMode kForceRun never waits,
  // kForceLimitOnly waits only for the limit. stats (optional) receives the scan. With
  // coordination off the answer is true: the job runs at once. A job told to wait calls
  // again (every 500 ms) until the answer is true.
  bool Register(uint64_t driveMask, int cpuCount, int maxRunNum, int forceMode,
                RegistryStats* stats = nullptr);
  // Gives back the processors and removes the own entry and liveness token. Lock held.
  void Unregister();
  // Drops dead entries and counts the others against myMask. Lock held.
  void Scan(uint32_t now, uint64_t myMask, RegistryStats* stats, bool refreshOwn);
  // The drive-mask bit (26-63) of the shared slot for key (not 0), or -1 when none is free
  // or coordination is off. All processes get the same bit for one key while any uses it.
  int ClaimDriveSlot(uint64_t key);

  // The time of the most recent update check by any instance. Lock held; 0 without a table.
  uint64_t LastUpdateCheck() const;
  void SetLastUpdateCheck(uint64_t secondsSince1970);

  // The drive groups of this process's engine, used to widen masks in Scan (may be null).
  void SetDriveGroups(const DriveGroupTable* groups) { driveGroups_ = groups; }

  uint16_t Id() const { return id_; }
  uint16_t State() const { return state_; }
  int AssignedCpu(int which) const { return assignedCpu_[which]; }

 private:
  struct Table;

  std::wstring TokenPath(uint16_t id) const;
  uint16_t NextInstanceId();
  void AssignProcessors(int cpuCount);
  void RemoveEntry(int index);

  // Constant after Open.
  std::wstring dir_;
  std::vector<int> processors_;
  std::wstring warning_;
  plat::SharedMemory memory_;
  Table* table_ = nullptr;

  plat::LockFile tableLock_;  // "TarnwickInfoMutex"
  plat::LockFile liveness_;   // held while registered
  uint16_t id_ = 0;
  uint16_t state_ = kNone;
  const DriveGroupTable* driveGroups_ = nullptr;
  int assignedCpu_[2] = {-1, -1};
};
