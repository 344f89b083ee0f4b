#include "coordination/instance_registry.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <cwchar>

#include "coordination/drive_groups.h"
#include "foundation/utf.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/error.h"
#include "platform/processors.h"

namespace {

constexpr uint32_t kTableSize = 8192;
constexpr uint32_t kTableVersion = 1;
constexpr int kProcessorSlots = 256;
// Below this many slots a new drive gets a new slot; from here on stale slots are reused first.
constexpr int kAppendWithoutCleaning = 19;

// Tick counts wrap after 49.7 days: compare by subtraction.
int32_t TicksSince(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }

std::wstring PlaceText(const std::wstring& what) {
  return what + L" (" + utf::Decode(plat::ErrorText(plat::LastError())) + L")";
}

}  // namespace

// The shared table, read and written only under the table lock. The layout is little-endian;
// the struct matches it on the little-endian targets that the static_asserts admit.
struct InstanceRegistry::Table {
  struct DriveSlot {
    uint64_t key;
    uint32_t lastUsed;
    uint32_t zero;
  };
  struct Instance {
    uint16_t id;
    uint16_t state;
    uint32_t lastSeen;
    uint64_t driveMask;
  };
  uint32_t size;
  uint32_t version;
  uint16_t instanceCount;
  uint16_t driveSlotCount;
  uint16_t lastInstanceId;
  uint16_t zero0;
  uint64_t lastUpdateCheck;
  uint8_t zero1[40];
  DriveSlot slots[kMaxDriveSlots];
  Instance instances[kMaxInstances];
  uint8_t cpuUse[kProcessorSlots];
};

InstanceRegistry::InstanceRegistry() = default;

InstanceRegistry::~InstanceRegistry() { Close(); }

bool InstanceRegistry::Open(const RegistryPlace& place) {
  static_assert(std::endian::native == std::endian::little, "the shared layout is little-endian");
  static_assert(sizeof(Table) == kTableSize, "the shared layout is fixed");
  static_assert(offsetof(Table, slots) == 64 && offsetof(Table, instances) == 672 &&
                offsetof(Table, cpuUse) == 7936);
  Close();
  warning_.clear();
  dir_ = place.dir.empty() ? plat::UserRuntimeDir() : place.dir;
  while (dir_.size() > 1 && dir_.back() == L'/') dir_.pop_back();
  processors_ = place.processors.empty() ? plat::AllowedProcessors() : place.processors;
  if (processors_.size() > kProcessorSlots) processors_.resize(kProcessorSlots);

  if (!plat::PreparePrivateDir(dir_)) {
    warning_ = PlaceText(L"Instance coordination is off: " + dir_ +
                         L" is not a private directory of this user; jobs start at once");
    return false;
  }
  tableLock_.SetPath(dir_ + L"/TarnwickInfoMutex.lock");
  if (!memory_.Open(dir_ + L"/" + place.tableName, kTableSize)) {
    warning_ = PlaceText(L"Instance coordination is off: can't map " + dir_ + L"/" +
                         place.tableName + L"; jobs start at once");
    return false;
  }
  Table* t = static_cast<Table*>(memory_.Data());
  // A fresh table reads as zero and is set up on its first lock; any other version belongs to
  // a build whose layout differs, and writing to it would corrupt that build's table.
  const uint32_t version = t->version;
  if (version != 0 && version != kTableVersion) {
    memory_.Close();
    warning_ = L"Instance coordination is off: " + dir_ + L"/" + place.tableName +
               L" has table version " + std::to_wstring(version) + L"; jobs start at once";
    return false;
  }
  table_ = t;
  if (version == 0 && Lock()) Unlock();  // the lock writes the header
  return true;
}

void InstanceRegistry::Close() {
  if (table_ && state_ != kNone) {
    if (Lock()) {
      Unregister();
      Unlock();
    }
  }
  // Without the lock the entry stays until another process finds the token gone.
  liveness_.Release();
  id_ = 0;
  state_ = kNone;
  assignedCpu_[0] = assignedCpu_[1] = -1;
  table_ = nullptr;
  memory_.Close();
}

bool InstanceRegistry::Lock(uint32_t timeoutMs) {
  if (!table_ || !tableLock_.Acquire(timeoutMs)) return false;
  Table* t = table_;
  if (t->version == 0) {
    t->size = kTableSize;
    t->version = kTableVersion;
    t->instanceCount = 0;
    t->driveSlotCount = 0;
    t->lastInstanceId = 0;
  }
  // Counts beyond the lists would make every loop below read past the table.
  if (t->instanceCount > kMaxInstances) t->instanceCount = kMaxInstances;
  if (t->driveSlotCount > kMaxDriveSlots) t->driveSlotCount = kMaxDriveSlots;
  return true;
}

void InstanceRegistry::Unlock() { tableLock_.Release(); }

std::wstring InstanceRegistry::TokenPath(uint16_t id) const {
  wchar_t name[32];
  std::swprintf(name, 32, L"/tarnwick_%x.lock", static_cast<unsigned>(id));
  return dir_ + name;
}

void InstanceRegistry::RemoveEntry(int index) {
  Table* t = table_;
  std::memmove(&t->instances[index], &t->instances[index + 1],
               (t->instanceCount - index - 1) * sizeof(Table::Instance));
  --t->instanceCount;
  std::memset(&t->instances[t->instanceCount], 0, sizeof(Table::Instance));
}

void InstanceRegistry::Scan(uint32_t now, uint64_t myMask, RegistryStats* stats, bool refreshOwn) {
  *stats = RegistryStats();
  if (!table_) return;
  Table* t = table_;

  // Liveness: an entry not seen for a while is kept only while its token is held.
  uint64_t runningUnion = 0;
  for (int i = 0; i < t->instanceCount;) {
    Table::Instance& e = t->instances[i];
    if (id_ != 0 && e.id == id_) {
      ++i;
      continue;
    }
    if (TicksSince(now, e.lastSeen) > static_cast<int32_t>(kStaleMs)) {
      const plat::LockProbe probe = plat::ProbeLock(TokenPath(e.id), true);
      // Only a token that is gone or free proves death; an examination that failed (too
      // many open files) must not evict a live job.
      if (probe == plat::LockProbe::kAbsent || probe == plat::LockProbe::kFree) {
        RemoveEntry(i);
        continue;  // the next entry has moved into place i
      }
      e.lastSeen = now;
    }
    if (e.state == kRunning) runningUnion |= e.driveMask;
    ++i;
  }

  auto widen = [this](uint64_t mask) {
    uint64_t out = mask;
    if (!driveGroups_) return out;
    for (int bit = 0; bit < 64; ++bit) {
      if (mask & (uint64_t{1} << bit)) out |= driveGroups_->GroupMask(bit);
    }
    return out;
  };
  const uint64_t u = widen(runningUnion);
  const uint64_t m = widen(myMask);

  for (int i = 0; i < t->instanceCount; ++i) {
    Table::Instance& e = t->instances[i];
    if (id_ != 0 && e.id == id_) {
      stats->myIndex = i;
      if (!refreshOwn) continue;
      e.lastSeen = now;
    }
    const bool sharesDrive = m != 0 && (m & e.driveMask) != 0;
    if (e.state == kRunning) {
      ++stats->running;
      if (sharesDrive) ++stats->sameDriveRunning;
      stats->runningMask |= e.driveMask;
    } else if (e.state == kWaiting) {
      ++stats->waiting;
      if (sharesDrive) {
        ++stats->sameDriveWaiting;
        if (stats->firstWaiter == -1 && ((u & e.driveMask) == 0 || (u & m) != 0)) {
          stats->firstWaiter = i;
        }
      }
    }
  }
}

uint16_t InstanceRegistry::NextInstanceId() {
  Table* t = table_;
  // Skip 0 (not registered) and ids still in the list after the counter wrapped, so that two
  // live instances never share a token name.
  for (;;) {
    uint16_t id = ++t->lastInstanceId;
    if (id == 0) continue;
    bool used = false;
    for (int i = 0; i < t->instanceCount && !used; ++i) used = t->instances[i].id == id;
    if (!used) return id;
  }
}

bool InstanceRegistry::Register(uint64_t driveMask, int cpuCount, int maxRunNum, int forceMode,
                                RegistryStats* stats) {
  RegistryStats local;
  if (!stats) stats = &local;
  *stats = RegistryStats();
  // Coordination is off: waiting would never end, so the job runs at once.
  if (!table_) return true;
  if (state_ == kRunning || !Lock()) return false;
  Table* t = table_;
  const uint32_t now = plat::TickCount();
  Scan(now, driveMask, stats, false);

  const bool hasToken = liveness_.Held();
  if ((stats->myIndex < 0) == hasToken) {
    // Our entry and our token disagree (another process removed the entry, or it never got
    // in): start over clean.
    if (id_ != 0 || hasToken) Unregister();
    Scan(now, driveMask, stats, false);
  }
  if (!liveness_.Held()) {
    id_ = NextInstanceId();
    liveness_.SetPath(TokenPath(id_));
    if (!liveness_.Acquire(0)) {
      id_ = 0;
      Unlock();
      return false;
    }
  }

  int index = stats->myIndex;
  if (index < 0) {
    if (t->instanceCount >= kMaxInstances) {
      Unlock();
      return false;
    }
    index = t->instanceCount++;
  }

  uint16_t newState = kRunning;
  if (forceMode != kForceRun) {
    if (stats->running >= maxRunNum) {
      newState = kWaiting;
    } else if (forceMode != kForceLimitOnly &&
               (stats->sameDriveRunning > 0 ||
                (stats->firstWaiter != -1 && index >= stats->firstWaiter))) {
      newState = kWaiting;  // a waiting job on a shared drive registered earlier goes first
    }
  }

  Table::Instance& e = t->instances[index];
  e.id = id_;
  e.state = newState;
  e.lastSeen = now;
  e.driveMask = driveMask;
  state_ = newState;
  if (newState == kRunning && cpuCount > 0) AssignProcessors(cpuCount > 2 ? 2 : cpuCount);
  Unlock();
  return newState == kRunning;
}

void InstanceRegistry::AssignProcessors(int cpuCount) {
  Table* t = table_;
  // Even-numbered processors first, then the odd ones: on machines with two hardware threads
  // per core the jobs land on distinct cores before sharing one.
  std::vector<int> order;
  const int count = static_cast<int>(processors_.size());
  for (int i = 0; i < count; i += 2) order.push_back(processors_[i]);
  for (int i = 1; i < count; i += 2) order.push_back(processors_[i]);

  int taken = 0;
  int level = 0;
  while (taken < cpuCount) {
    int nextLevel = 255;
    for (int cpu : order) {
      if (cpu < 0 || cpu >= kProcessorSlots) continue;
      const int use = t->cpuUse[cpu];
      if (use <= level) {
        t->cpuUse[cpu] = static_cast<uint8_t>(use + 1);
        assignedCpu_[taken++] = cpu;
        DebugPrint("cpu(%d) set(%d)\n", cpu, use + 1);
        if (taken == cpuCount) break;
      } else if (use < nextLevel) {
        nextLevel = use;
      }
    }
    if (taken == cpuCount || nextLevel >= 255) break;
    level = nextLevel;
  }
}

void InstanceRegistry::Unregister() {
  if (table_) {
    Table* t = table_;
    for (int& cpu : assignedCpu_) {
      if (cpu >= 0 && cpu < kProcessorSlots && t->cpuUse[cpu] != 0) {
        --t->cpuUse[cpu];
        DebugPrint("cpu(%d) unset(%d)\n", cpu, t->cpuUse[cpu]);
      }
      cpu = -1;
    }
    if (id_ != 0) {
      for (int i = 0; i < t->instanceCount; ++i) {
        if (t->instances[i].id == id_) {
          RemoveEntry(i);
          break;
        }
      }
    }
  }
  assignedCpu_[0] = assignedCpu_[1] = -1;
  liveness_.ReleaseAndRemove();
  id_ = 0;
  state_ = kNone;
}

int InstanceRegistry::ClaimDriveSlot(uint64_t key) {
  if (key == 0 || !table_ || !Lock()) return -1;  // key 0 marks a free slot
  Table* t = table_;
  const uint32_t now = plat::TickCount();
  int chosen = -1;
  for (int i = 0; i < t->driveSlotCount; ++i) {
    if (t->slots[i].key == key) {
      t->slots[i].lastUsed = now;
      Unlock();
      return kFirstSlotBit + i;
    }
    if (t->slots[i].key == 0 && chosen < 0) chosen = i;
  }
  if (chosen < 0 && t->driveSlotCount < kAppendWithoutCleaning) chosen = t->driveSlotCount;

  if (chosen < 0) {
    RegistryStats stats;
    Scan(now, 0, &stats, true);
    // A waiting job's drives keep their slots too: were they handed to another drive, the
    // job's mask would name that drive when it comes to run.
    uint64_t inUse = 0;
    for (int i = 0; i < t->instanceCount; ++i) inUse |= t->instances[i].driveMask;
    int lastKept = -1;
    for (int i = 0; i < t->driveSlotCount; ++i) {
      Table::DriveSlot& s = t->slots[i];
      if (s.key == 0) continue;
      const bool held = (inUse & (uint64_t{1} << (kFirstSlotBit + i))) != 0;
      if (held) s.lastUsed = now;
      if (held || TicksSince(now, s.lastUsed) <= static_cast<int32_t>(kStaleMs)) {
        lastKept = i;
      } else {
        s.key = 0;
        s.lastUsed = 0;
      }
    }
    t->driveSlotCount = static_cast<uint16_t>(lastKept + 1);
    for (int i = 0; i < t->driveSlotCount && chosen < 0; ++i) {
      if (t->slots[i].key == 0) chosen = i;
    }
    if (chosen < 0 && t->driveSlotCount < kMaxDriveSlots) chosen = t->driveSlotCount;
    if (chosen < 0) {
      Unlock();
      return -1;
    }
  }

  t->slots[chosen].key = key;
  t->slots[chosen].lastUsed = now;
  if (chosen >= t->driveSlotCount) t->driveSlotCount = static_cast<uint16_t>(chosen + 1);
  Unlock();
  return kFirstSlotBit + chosen;
}

uint64_t InstanceRegistry::LastUpdateCheck() const { return table_ ? table_->lastUpdateCheck : 0; }

void InstanceRegistry::SetLastUpdateCheck(uint64_t secondsSince1970) {
  if (table_) table_->lastUpdateCheck = secondsSince1970;
}
