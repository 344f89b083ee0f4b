// Process-level facts and services: random bytes, processor counts and thread pinning, the
// privileges the process holds, the system's version, thread ids and the program's own path.
//
// Every function is safe from any thread. The fast generator is one process-wide generator
// used under a lock; everything else keeps no state or computes its answer once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace plat {

// Cryptographic random bytes from the kernel; falls back to FastRandom when the kernel cannot
// give them. Always fills buf; returns true.
bool StrongRandom(void* buf, size_t len);

// Fast non-cryptographic random bytes from one process-wide 64-bit Mersenne Twister seeded
// once from the system's non-deterministic source. Each draw gives 8 bytes; a last 1..7
// bytes come from one more draw. Returns true.
bool FastRandom(void* buf, size_t len);
uint64_t Random64();

// Processors are one group here. MaxProcessorCount gives the processors configured in the
// system (at most 256) for group 0 or kAllProcessorGroups, 0 for any other group.
constexpr uint16_t kAllProcessorGroups = 0xFFFF;
uint32_t MaxProcessorCount(uint16_t group);
uint32_t MaxProcessorGroupCount();

// Binds a thread to processor n (0-based). Nothing happens, and the result is false, when n
// lies beyond the processors or outside the set the process may use.
bool PinThreadToProcessor(std::thread::native_handle_type thread, uint32_t n);
bool PinCurrentThreadToProcessor(uint32_t n);

// The id of the calling thread as the system numbers it (the one shown by process tools).
uint32_t CurrentThreadId();

// Privileges, as the capabilities that stand for them. "Enabling" one only asks whether the
// process holds it: capabilities cannot be gained by asking.
//   SeBackupPrivilege              reading any file: CAP_DAC_READ_SEARCH, or euid 0
//   SeRestorePrivilege             writing any file and setting owners: CAP_DAC_OVERRIDE and
//                                  CAP_CHOWN, or euid 0
//   SeSecurityPrivilege            the security.* attributes: CAP_SYS_ADMIN
//   SeManageVolumePrivilege,
//   SeCreateSymbolicLinkPrivilege,
//   SeShutdownPrivilege            need nothing here: always held
// Unknown names fail with ERROR_INVALID_PARAMETER.
bool EnablePrivilege(const wchar_t* name);
bool HasBackupPrivilege();
bool HasSecurityPrivilege();

// Capabilities, numbered as the kernel numbers them.
enum class Capability : int {
  Chown = 0,
  DacOverride = 1,
  DacReadSearch = 2,
  Fowner = 3,
  SysAdmin = 21,
  SysNice = 23,
  Mknod = 27,
};
// True when the effective set of the process holds cap.
bool HasCapability(Capability cap);
// The user the process acts as (its effective user id).
uint32_t EffectiveUserId();

// Parses the effective-capability mask out of the text of the process status file
// ("CapEff:\t000001ffffffffff"); false when the line is missing or malformed.
bool ParseEffectiveCaps(const std::string& statusText, uint64_t* caps);

// The system's version: the kernel release ("6.1.0-18-amd64") and its leading numbers.
// Every test the program makes for "version 6 or later" of the original platform holds here.
struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::string release;
};
const OsVersion& GetOsVersion();

// The program's own executable, as raw bytes; empty when the system does not tell.
std::string ProgramFileBytes();

}  // namespace plat
