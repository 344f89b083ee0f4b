// The instance registry between real processes: who runs, who waits, in which order, and what
// happens when a process dies. Every test works in a private runtime directory of its own, so
// a real twk running on the machine is never disturbed.
#include "coordination/instance_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "coordination/drive_groups.h"
#include "foundation/utf.h"
#include "platform/block_device.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/error.h"
#include "platform/lock_file.h"
#include "tests/support/coord_child.h"
#include "tests/support/coord_mounts.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDeadlineMs = 20000;  // only a guard against hanging; nothing is timed

// Each test gets a fresh directory, and place_ names it. A registry opened or a child started with
// the same place_ shares one table with the others, which is how the tests make instances meet.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("twk-coord-test-" + std::to_string(rd()));
    // create_directory returns false when the directory already exists, so a name collision stops
    // the test here instead of mixing its table with another run's.
    ASSERT_TRUE(fs::create_directory(dir_));
    // The mode is set explicitly because create_directory leaves it to the umask, and Open refuses
    // a directory that others can enter.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    place_.dir = dir_.wstring();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // The raw shared table, as another build would see it.
  std::vector<unsigned char> TableBytes() {
    // The file is opened anew on each call, so the result is a snapshot that later registry calls
    // do not change. A file that cannot be opened yields an empty vector, so check the size before
    // reading from it.
    std::ifstream in(dir_ / "TarnwickInfoMMap", std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  RegistryPlace place_;
};

template <typename T>
T At(const std::vector<unsigned char>& bytes, size_t offset) {
  // Copying the bytes avoids alignment and aliasing trouble at arbitrary offsets. Nothing checks
  // the range: offset + sizeof(T) must lie within bytes.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The one is widened to 64 bits before the shift, otherwise bits from 32 up would be undefined.
// Valid arguments are 0 to 63.
uint64_t Bit(int bit) { return uint64_t{1} << bit; }

// ---- the lock file helper ----

TEST_F(RegistryTest, LockFileExcludesOtherAcquisitionsUntilReleased) {
  const std::wstring path = (dir_ / "some.lock").wstring();
  plat::LockFile first(path), second(path);
  ASSERT_TRUE(first.Acquire(0));
  EXPECT_FALSE(first.Acquire(kDeadlineMs));  // not recursive, and never waits for itself
  // The refused second attempt must not cost the holder the lock it already has.
  EXPECT_TRUE(first.Held());
  // Another acquisition, even in this process, is kept out and told why.
  EXPECT_FALSE(second.Acquire(0));
  EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_BUSY));
  // A wait that runs out must fail just like an immediate refusal. Nobody can release during it,
  // because the holder belongs to this same thread.
  EXPECT_FALSE(second.Acquire(30));
  EXPECT_EQ(plat::ProbeLock(path, false), plat::LockProbe::kHeld);
  first.Release();
  EXPECT_EQ(plat::ProbeLock(path, false), plat::LockProbe::kFree);
  EXPECT_TRUE(second.Acquire(0));
  // Release leaves the file behind, which probes as kFree. ReleaseAndRemove also deletes it, so
  // the next probe reports kAbsent.
  second.ReleaseAndRemove();
  EXPECT_EQ(plat::ProbeLock(path, false), plat::LockProbe::kAbsent);
}

TEST_F(RegistryTest, LockFileWaitsForAHolderThatReleases) {
  const std::wstring path = (dir_ / "wait.lock").wstring();
  plat::LockFile holder(path);
  ASSERT_TRUE(holder.Acquire());
  std::thread other([&] {
    plat::LockFile waiter(path);
    EXPECT_TRUE(waiter.Acquire(kDeadlineMs));
  });
  // The pause gives the other thread time to reach its wait. If it starts late, it finds the lock
  // free and the test still passes, so the result does not hang on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  holder.Release();
  other.join();
}

// Another user's file in the lock's place could be held by them forever.
TEST_F(RegistryTest, LockFileRefusesAFileOfAnotherUser) {
  if (!RunningAsRoot()) GTEST_SKIP() << "handing a file to another user needs root";
  const fs::path path = dir_ / "theirs.lock";
  std::ofstream(path).put('x');
  ASSERT_EQ(RunTool({"chown", "65534", path.string()}), 0);
  plat::LockFile lock(path.wstring());
  EXPECT_FALSE(lock.Acquire(0));
  EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED));
}

TEST_F(RegistryTest, LockFileRefusesALinkPlantedInItsPlace) {
  const fs::path target = dir_ / "target";
  std::ofstream(target).put('x');
  // The link leads to an existing file of the test's own user, so neither a missing target nor a
  // foreign owner can explain the refusal.
  fs::create_symlink(target, dir_ / "planted.lock");
  plat::LockFile lock((dir_ / "planted.lock").wstring());
  EXPECT_FALSE(lock.Acquire(0));
  EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_CANT_RESOLVE_FILENAME));
}

// ---- the shared table ----

TEST_F(RegistryTest, TableHasTheFixedLayout) {
  // The offsets below are written as plain numbers on purpose: processes share these bytes through
  // the file, so moving a field must make this test fail even if the registry still agrees with
  // itself.
  InstanceRegistry reg;
  ASSERT_TRUE(reg.Open(place_)) << utf::Encode(reg.Warning());
  // One bit lies below 32 and one above, so a mask cut to 32 bits would lose bit 40 and fail the
  // driveMask check.
  ASSERT_TRUE(reg.Register(Bit(27) | Bit(40), 0, 3, 0));
  const std::vector<unsigned char> t = TableBytes();
  ASSERT_EQ(t.size(), 8192u);
  EXPECT_EQ(At<uint32_t>(t, 0), 8192u);
  EXPECT_EQ(At<uint32_t>(t, 4), 1u);
  EXPECT_EQ(At<uint16_t>(t, 8), 1u);                   // instanceCount
  EXPECT_EQ(At<uint16_t>(t, 12), reg.Id());            // lastInstanceId
  EXPECT_EQ(At<uint16_t>(t, 672), reg.Id());           // first instance: id
  EXPECT_EQ(At<uint16_t>(t, 674), 1u);                 // state running
  EXPECT_EQ(At<uint64_t>(t, 680), Bit(27) | Bit(40));  // driveMask

  // Slot n is bit 26 + n of a drive mask, so the first claim in a new table, slot 0, returns 26.
  // The snapshot t predates the claim, which is why the next checks read the file again.
  ASSERT_EQ(reg.ClaimDriveSlot(0x1234), 26);
  EXPECT_EQ(At<uint16_t>(TableBytes(), 10), 1u);       // driveSlotCount
  EXPECT_EQ(At<uint64_t>(TableBytes(), 64), 0x1234u);  // slot 0 key

  // Unregister and SetLastUpdateCheck are called with the table lock held, while Register and
  // ClaimDriveSlot are called without it.
  ASSERT_TRUE(reg.Lock());
  reg.SetLastUpdateCheck(1700000000);
  reg.Unregister();
  reg.Unlock();
  EXPECT_EQ(At<uint16_t>(TableBytes(), 8), 0u);
  // The time of the last update check belongs to the table, not to an instance, and must survive
  // the last instance leaving.
  EXPECT_EQ(At<uint64_t>(TableBytes(), 16), 1700000000u);
}

TEST_F(RegistryTest, LivenessTokenExistsExactlyWhileRegistered) {
  InstanceRegistry reg;
  ASSERT_TRUE(reg.Open(place_));
  ASSERT_TRUE(reg.Register(Bit(30), 0, 3, 0));
  wchar_t name[32];
  // The id goes into the name in lowercase hex without padding: id 26 gives tarnwick_1a.lock. Even
  // eight hex digits need just 23 characters with the terminator.
  std::swprintf(name, 32, L"tarnwick_%x.lock", unsigned(reg.Id()));
  const std::wstring token = (dir_ / name).wstring();
  EXPECT_EQ(plat::ProbeLock(token, false), plat::LockProbe::kHeld);
  ASSERT_TRUE(reg.Lock());
  reg.Unregister();
  reg.Unlock();
  // kAbsent, not kFree: unregistering deletes the token file instead of merely unlocking it.
  EXPECT_EQ(plat::ProbeLock(token, false), plat::LockProbe::kAbsent);
  EXPECT_EQ(reg.State(), InstanceRegistry::kNone);
}

// Coordination must never run in a place another user could read or block.
TEST_F(RegistryTest, UnsafePlaceTurnsCoordinationOffAndJobsRunAtOnce) {
  // Each case builds its bad place under a name of its own inside dir_, so the cases do not
  // disturb one another, and stores that path in the place it is given.
  struct Case {
    const char* what;
    std::function<bool(RegistryPlace*)> spoil;  // false = cannot be set up here
  } cases[] = {
      {"directory open to others",
       [&](RegistryPlace* p) {
         fs::create_directory(dir_ / "open");
         fs::permissions(dir_ / "open", fs::perms::all, fs::perm_options::replace);
         p->dir = (dir_ / "open").wstring();
         return true;
       }},
      {"directory is a symbolic link",
       [&](RegistryPlace* p) {
         // The target is the fixture's own directory, which Open accepts when named directly, so
         // the link alone causes the refusal.
         fs::create_directory_symlink(dir_, dir_ / "link");
         p->dir = (dir_ / "link").wstring();
         return true;
       }},
      {"table readable by others",
       [&](RegistryPlace* p) {
         fs::create_directory(dir_ / "t");
         fs::permissions(dir_ / "t", fs::perms::owner_all, fs::perm_options::replace);
         std::ofstream(dir_ / "t" / "TarnwickInfoMMap").put('\0');
         fs::permissions(dir_ / "t" / "TarnwickInfoMMap",
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                         fs::perm_options::replace);
         p->dir = (dir_ / "t").wstring();
         return true;
       }},
      {"directory of another user",
       [&](RegistryPlace* p) {
         fs::create_directory(dir_ / "theirs");
         fs::permissions(dir_ / "theirs", fs::perms::owner_all, fs::perm_options::replace);
         p->dir = (dir_ / "theirs").wstring();
         // The && runs chown only as root. A false result, from lacking root or from a failed
         // chown, makes the loop skip the case instead of failing it.
         return RunningAsRoot() && RunTool({"chown", "65534", (dir_ / "theirs").string()}) == 0;
       }},
      {"table of another user",
       [&](RegistryPlace* p) {
         fs::create_directory(dir_ / "u");
         fs::permissions(dir_ / "u", fs::perms::owner_all, fs::perm_options::replace);
         std::ofstream(dir_ / "u" / "TarnwickInfoMMap").put('\0');
         fs::permissions(dir_ / "u" / "TarnwickInfoMMap",
                         fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         p->dir = (dir_ / "u").wstring();
         return RunningAsRoot() &&
                RunTool({"chown", "65534", (dir_ / "u" / "TarnwickInfoMMap").string()}) == 0;
       }},
      {"table of another layout version",
       [&](RegistryPlace* p) {
         fs::create_directory(dir_ / "v");
         fs::permissions(dir_ / "v", fs::perms::owner_all, fs::perm_options::replace);
         std::vector<char> table(8192, 0);
         // The size is stored low byte first: 0x00, 0x20 reads as 0x2000 = 8192. Size and length
         // are thus right, and the version, 2 where a normal table holds 1, is what differs.
         table[0] = 0x00;
         table[1] = 0x20;  // size 8192
         table[4] = 2;     // version 2
         // The stream is a temporary that closes at the end of this statement, so the bytes are in
         // the file before Open reads it.
         std::ofstream(dir_ / "v" / "TarnwickInfoMMap", std::ios::binary)
             .write(table.data(), table.size());
         fs::permissions(dir_ / "v" / "TarnwickInfoMMap",
                         fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         p->dir = (dir_ / "v").wstring();
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryPlace place = place_;
    if (!c.spoil(&place)) continue;  // needs root to hand a file to another user
    InstanceRegistry reg;
    EXPECT_FALSE(reg.Open(place));
    EXPECT_FALSE(reg.Warning().empty());
    // With coordination off a job still gets leave to run, but nothing is shared: two processors
    // are asked for and none is assigned, and no drive slot can be claimed.
    EXPECT_TRUE(reg.Register(Bit(30), 2, 1, 0));  // runs at once
    EXPECT_EQ(reg.AssignedCpu(0), -1);
    EXPECT_EQ(reg.ClaimDriveSlot(0x99), -1);
  }
}

// ---- jobs between processes ----

class RegistryJobsTest : public RegistryTest {
 protected:
  void SetUp() override {
    // The base goes first because it creates the directory and fills place_, which Open needs.
    RegistryTest::SetUp();
    ASSERT_TRUE(registry_.Open(place_)) << utf::Encode(registry_.Warning());
    groups_.SetRegistry(&registry_);
  }

  // The drive mask of a job touching path, as the engine builds it.
  uint64_t MaskOf(const char* path) {
    const int bit = groups_.DriveSlotOf(utf::Decode(path).c_str());
    EXPECT_GE(bit, 26) << path;
    // EXPECT_GE does not end the function, so a failed lookup must return here before a negative
    // bit is used as a shift count. The drive's own bit is added so that the mask names it
    // whatever GroupMask returns.
    return bit < 0 ? 0 : groups_.GroupMask(bit) | Bit(bit);
  }

  // A tmpfs directory, or empty when the machine has none at hand.
  static std::string TmpfsDir() {
    plat::MountInfo m;
    if (plat::FindMount(L"/dev/shm", &m) && m.fsType == L"tmpfs") return "/dev/shm";
    return "";
  }

  // Declared before groups_, which is given its address, so it is destroyed after it.
  InstanceRegistry registry_;  // the test's own view; it never registers
  DriveGroupTable groups_;
};

TEST_F(RegistryJobsTest, TwoJobsOnOneDiskRunOneAfterTheOther) {
  fs::create_directory(dir_ / "sub");
  const uint64_t disk = MaskOf(dir_.c_str());
  // A directory and its subdirectory are on one filesystem and must map to the same mask; the
  // waiting checked below rests on that.
  ASSERT_EQ(disk, MaskOf((dir_ / "sub").c_str()));
  CoordChild first(place_, disk, 0, 3, 0), second(place_, disk, 0, 3, 0);
  ASSERT_TRUE(first.Ready() && second.Ready());
  ASSERT_EQ(first.AskToRun(), 1);
  RegistryStats stats;
  EXPECT_EQ(second.AskToRun(&stats), 0);
  EXPECT_EQ(stats.running, 1);
  EXPECT_EQ(stats.sameDriveRunning, 1);
  // Asking again does not wear the refusal down; the answer changes once the first job has
  // finished.
  EXPECT_EQ(second.AskToRun(), 0);
  ASSERT_TRUE(first.Finish());
  EXPECT_EQ(second.AskToRun(), 1);
}

TEST_F(RegistryJobsTest, JobsOnDifferentDevicesRunTogether) {
  const std::string tmpfs = TmpfsDir();
  if (tmpfs.empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const uint64_t root = MaskOf("/"), memory = MaskOf(tmpfs.c_str());
  ASSERT_NE(root, memory);
  CoordChild onDisk(place_, root, 0, 3, 0), inMemory(place_, memory, 0, 3, 0);
  ASSERT_TRUE(onDisk.Ready() && inMemory.Ready());
  ASSERT_EQ(onDisk.AskToRun(), 1);
  RegistryStats stats;
  EXPECT_EQ(inMemory.AskToRun(&stats), 1);
  // The counts leave out the job that asks: this one has just been allowed to run, yet it sees one
  // running job, the other.
  EXPECT_EQ(stats.running, 1);
  EXPECT_EQ(stats.sameDriveRunning, 0);
}

TEST_F(RegistryJobsTest, KilledProcessFreesItsPlace) {
  const uint64_t root = MaskOf("/");
  CoordChild doomed(place_, root, 2, 3, 0), next(place_, root, 0, 3, 0);
  ASSERT_TRUE(doomed.Ready() && next.Ready());
  ASSERT_EQ(doomed.AskToRun(), 1);
  ASSERT_EQ(next.AskToRun(), 0);
  // The process gets no chance to unregister, so its entry stays in the table as running until
  // another process notices the death and drops it.
  doomed.Kill();
  EXPECT_TRUE(next.AskUntilRunning(kDeadlineMs));
  // Only the survivor is left in the table.
  ASSERT_TRUE(registry_.Lock());
  RegistryStats stats;
  registry_.Scan(plat::TickCount(), root, &stats, false);
  registry_.Unlock();
  // The one running job is next itself. registry_ has no entry of its own, so here the scan leaves
  // nobody out.
  EXPECT_EQ(stats.running, 1);
  EXPECT_EQ(stats.waiting, 0);
}

TEST_F(RegistryJobsTest, LimitAndForceModesDecideWhoWaits) {
  // No drive is claimed for these bits; the decision compares masks and needs no real device
  // behind them.
  const uint64_t busy = Bit(50), other = Bit(51);
  struct Case {
    const char* what;
    uint64_t mask;
    int maxRunNum;
    // 0 waits for both a shared drive and the limit, 2 for the limit alone, 1 for neither. The
    // limit is the asking job's own: with one job running, maxRunNum 1 waits and 2 does not,
    // although the running job was started with 3.
    int forceMode;
    int expect;  // 1 runs, 0 waits
  } cases[] = {
      {"other drive, below the limit", other, 2, 0, 1},
      {"other drive, at the limit", other, 1, 0, 0},
      {"other drive, at the limit, waits only for the limit", other, 1, 2, 0},
      {"other drive, at the limit, never waits", other, 1, 1, 1},
      {"same drive, below the limit", busy, 2, 0, 0},
      {"same drive, below the limit, waits only for the limit", busy, 2, 2, 1},
      {"same drive, at the limit, never waits", busy, 1, 1, 1},
  };
  CoordChild running(place_, busy, 0, 3, 0);
  ASSERT_TRUE(running.Ready());
  ASSERT_EQ(running.AskToRun(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoordChild job(place_, c.mask, 0, c.maxRunNum, c.forceMode);
    ASSERT_TRUE(job.Ready());
    RegistryStats stats;
    EXPECT_EQ(job.AskToRun(&stats), c.expect);
    EXPECT_EQ(stats.running, 1);
    // Each job must leave before the next case, or stats.running would no longer be 1.
    ASSERT_TRUE(job.Finish());
  }
}

TEST_F(RegistryJobsTest, EarlierWaiterGoesFirst) {
  const uint64_t disk = Bit(44);
  CoordChild a(place_, disk, 0, 5, 0), b(place_, disk, 0, 5, 0), c(place_, disk, 0, 5, 0);
  ASSERT_TRUE(a.Ready() && b.Ready() && c.Ready());
  ASSERT_EQ(a.AskToRun(), 1);
  ASSERT_EQ(b.AskToRun(), 0);
  ASSERT_EQ(c.AskToRun(), 0);
  ASSERT_TRUE(a.Finish());
  // c asks first after a ended, yet b registered earlier.
  RegistryStats stats;
  // Nothing runs any more, but an earlier waiter on the same drive is enough to hold c back.
  // sameDriveWaiting is 1 because it counts b and not c itself.
  EXPECT_EQ(c.AskToRun(&stats), 0);
  EXPECT_EQ(stats.running, 0);
  EXPECT_EQ(stats.sameDriveWaiting, 1);
  EXPECT_EQ(b.AskToRun(), 1);
  EXPECT_EQ(c.AskToRun(), 0);
  ASSERT_TRUE(b.Finish());
  EXPECT_EQ(c.AskToRun(), 1);
}

TEST_F(RegistryJobsTest, ProcessorsAreSpreadEvenNumbersFirst) {
  place_.processors = {0, 1, 2, 3, 4, 5, 6, 7};
  // Separate drives and a limit of 9 keep these jobs from waiting, so the processor choice is all
  // that is tested.
  CoordChild a(place_, Bit(40), 2, 9, 0), b(place_, Bit(41), 2, 9, 0), c(place_, Bit(42), 2, 9, 0);
  ASSERT_TRUE(a.Ready() && b.Ready() && c.Ready());
  // The list is handed out as 0, 2, 4, 6, 1, 3, 5, 7, two per job, which leaves 5 and 7 after the
  // third.
  const int expect[3][2] = {{0, 2}, {4, 6}, {1, 3}};
  CoordChild* jobs[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(jobs[i]->AskToRun(), 1);
    EXPECT_EQ(jobs[i]->AssignedCpu(0), expect[i][0]) << "job " << i;
    EXPECT_EQ(jobs[i]->AssignedCpu(1), expect[i][1]) << "job " << i;
  }
  // A job that ends gives its processors back to the next one.
  ASSERT_TRUE(a.Finish());
  CoordChild d(place_, Bit(43), 2, 9, 0);
  ASSERT_TRUE(d.Ready());
  ASSERT_EQ(d.AskToRun(), 1);
  EXPECT_EQ(d.AssignedCpu(0), 0);
  EXPECT_EQ(d.AssignedCpu(1), 2);
  // One processor asked for: one taken.
  CoordChild e(place_, Bit(45), 1, 9, 0);
  ASSERT_TRUE(e.Ready());
  ASSERT_EQ(e.AskToRun(), 1);
  // b, c and d hold 4, 6, 1, 3, 0 and 2, so the next free one in that order is 5.
  EXPECT_EQ(e.AssignedCpu(0), 5);
  EXPECT_EQ(e.AssignedCpu(1), -1);
}

std::string debugLines;
void CollectDebugLine(const char* line, size_t len) { debugLines.append(line, len); }

TEST_F(RegistryTest, ProcessorUseIsTraced) {
  place_.processors = {0, 1, 2, 3};
  InstanceRegistry reg;
  ASSERT_TRUE(reg.Open(place_));
  debugLines.clear();
  SetDebugSink(CollectDebugLine);
  ASSERT_TRUE(reg.Register(Bit(30), 2, 3, 0));
  ASSERT_TRUE(reg.Lock());
  reg.Unregister();
  reg.Unlock();
  // Unhooked before the checks, so that later tests do not write into debugLines.
  SetDebugSink(nullptr);
  // The fragments start at the bracket, so whatever precedes it in a line does not matter.
  // Presence is checked, not order.
  for (const char* line : {"]: cpu(0) set(1)\n", "]: cpu(2) set(1)\n", "]: cpu(0) unset(0)\n",
                           "]: cpu(2) unset(0)\n"}) {
    EXPECT_NE(debugLines.find(line), std::string::npos) << line << " in " << debugLines;
  }
}

// With an odd processor count every processor must still take its turn.
TEST_F(RegistryJobsTest, OddProcessorCountUsesEveryProcessor) {
  // Even positions first gives 0, 2, 1: the first job takes 0 and 2, and processor 1 must still be
  // found for the second.
  place_.processors = {0, 1, 2};
  CoordChild a(place_, Bit(40), 2, 9, 0), b(place_, Bit(41), 1, 9, 0);
  ASSERT_TRUE(a.Ready() && b.Ready());
  ASSERT_EQ(a.AskToRun(), 1);
  EXPECT_EQ(a.AssignedCpu(0), 0);
  EXPECT_EQ(a.AssignedCpu(1), 2);
  ASSERT_EQ(b.AskToRun(), 1);
  EXPECT_EQ(b.AssignedCpu(0), 1);
}

// ---- drive slots ----

TEST_F(RegistryJobsTest, DriveSlotIsSharedByAllProcessesForOneKey) {
  // A second registry object on the same place stands in for another process: the two meet through
  // the table file.
  InstanceRegistry other;
  ASSERT_TRUE(other.Open(place_));
  const int bit = registry_.ClaimDriveSlot(0xABCDEF);
  ASSERT_GE(bit, 26);
  EXPECT_EQ(other.ClaimDriveSlot(0xABCDEF), bit);
  const int second = other.ClaimDriveSlot(0x123456);
  EXPECT_GE(second, 26);
  EXPECT_NE(second, bit);
  EXPECT_EQ(registry_.ClaimDriveSlot(0x123456), second);
}

TEST_F(RegistryJobsTest, FullSlotListIsReclaimedOnlyFromDrivesNobodyUses) {
  // A waiting job holds the first slot's drive; a running job the second's.
  const int waitingBit = registry_.ClaimDriveSlot(1000);
  const int runningBit = registry_.ClaimDriveSlot(1001);
  ASSERT_EQ(waitingBit, 26);
  ASSERT_EQ(runningBit, 27);
  // One shared bit is enough to conflict. This job holds both drives, so the waiter, which names
  // just one of them, is refused.
  CoordChild runner(place_, Bit(runningBit) | Bit(waitingBit), 0, 3, 0);
  CoordChild waiter(place_, Bit(waitingBit), 0, 3, 0);
  ASSERT_TRUE(runner.Ready() && waiter.Ready());
  ASSERT_EQ(runner.AskToRun(), 1);
  ASSERT_EQ(waiter.AskToRun(), 0);
  // The waiter does not ask again, so it stays a waiting entry on bit 26 while runner2 takes bit
  // 27 alone and can run beside it.
  ASSERT_TRUE(runner.Finish());
  CoordChild runner2(place_, Bit(runningBit), 0, 3, 0);
  ASSERT_TRUE(runner2.Ready());
  ASSERT_EQ(runner2.AskToRun(), 1);

  // With keys 1000 and 1001 already claimed, this loop brings the total to exactly kMaxDriveSlots.
  for (uint64_t key = 1002; key < 1000 + InstanceRegistry::kMaxDriveSlots; ++key) {
    ASSERT_GE(registry_.ClaimDriveSlot(key), 26) << key;
  }
  // All slots are fresh: nothing can be reclaimed.
  EXPECT_EQ(registry_.ClaimDriveSlot(5000), -1);
  // Slots become reclaimable by age, so the test sleeps past kStaleMs with 300 ms to spare.
  std::this_thread::sleep_for(std::chrono::milliseconds(InstanceRegistry::kStaleMs + 300));
  const int reclaimed = registry_.ClaimDriveSlot(5000);
  EXPECT_GE(reclaimed, 28);  // never a slot that a job's mask still names
  // Getting the old bits back shows that both keys kept their slots, though they had aged as long
  // as the others.
  EXPECT_EQ(registry_.ClaimDriveSlot(1000), waitingBit);
  EXPECT_EQ(registry_.ClaimDriveSlot(1001), runningBit);
}

}  // namespace
