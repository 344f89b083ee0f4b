/*
 * Answers questions about the running process and its machine: random bytes, processors and thread
 * pinning, capabilities and privileges, kernel release and program path. The capability checks all
 * go through EffectiveCaps, which reads /proc/self/status anew, while the kernel release is read
 * once and kept. The fast random generator is one object shared by all threads behind a mutex.
 */
#include "platform/process_info.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <random>

#include "platform/error.h"

namespace plat {

namespace {

constexpr uint32_t kMaxProcessors = 256;

std::mutex& FastRandomLock() {
  // Built on first use, so it is ready even for a caller that runs during static initialization.
  static std::mutex lock;
  return lock;
}

// The caller must hold FastRandomLock while it uses the result, because drawing a number changes
// the generator's state.
std::mt19937_64& FastGenerator() {
  // Seeded once, from the non-deterministic device; two 32-bit draws make the 64-bit seed.
  static std::mt19937_64 gen([] {
    std::random_device dev;
    return (static_cast<uint64_t>(dev()) << 32) | dev();
  }());
  return gen;
}

bool ReadSmallFile(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

uint64_t EffectiveCaps() {
  // Read fresh on every call: a process may drop capabilities while it runs.
  std::string text;
  uint64_t caps = 0;
  // Failure to read or parse counts as holding no capability, so the checks built on this answer
  // no.
  if (!ReadSmallFile("/proc/self/status", &text) || !ParseEffectiveCaps(text, &caps)) return 0;
  return caps;
}

}  // namespace

bool FastRandom(void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  std::lock_guard<std::mutex> hold(FastRandomLock());
  std::mt19937_64& gen = FastGenerator();
  while (len >= 8) {
    uint64_t v = gen();
    memcpy(out, &v, 8);
    out += 8;
    len -= 8;
  }
  // The tail takes part of one more draw: 13 bytes use 8 from the first number and 5 from the
  // second.
  if (len > 0) {
    uint64_t v = gen();
    memcpy(out, &v, len);
  }
  return true;
}

uint64_t Random64() {
  uint64_t v;
  FastRandom(&v, sizeof v);
  return v;
}

bool StrongRandom(void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < len) {
    // getrandom hands out at most 32 MiB per call and may be cut short by a signal.
    ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FastRandom(out + done, len - done);
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t MaxProcessorCount(uint16_t group) {
  // There is a single group, numbered 0; any other number has no processors.
  if (group != 0 && group != kAllProcessorGroups) return 0;
  long n = sysconf(_SC_NPROCESSORS_CONF);
  if (n < 1) n = 1;
  return n > static_cast<long>(kMaxProcessors) ? kMaxProcessors : static_cast<uint32_t>(n);
}

uint32_t MaxProcessorGroupCount() { return 1; }

bool PinThreadToProcessor(std::thread::native_handle_type thread, uint32_t n) {
  // This bound also keeps CPU_SET inside the fixed-size cpu_set_t.
  if (n >= MaxProcessorCount(kAllProcessorGroups)) {
    SetLastError(EINVAL);
    return false;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(n, &set);
  int err = pthread_setaffinity_np(thread, sizeof set, &set);
  if (err != 0) {
    // pthread functions return the error number instead of setting errno, so FailWithErrno would
    // not do here.
    SetLastError(static_cast<Error>(err));
    return false;
  }
  return true;
}

bool PinCurrentThreadToProcessor(uint32_t n) { return PinThreadToProcessor(pthread_self(), n); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(gettid()); }

bool ParseEffectiveCaps(const std::string& statusText, uint64_t* caps) {
  // The leading newline ties the match to the start of a line; the 8 added below is the length of
  // this search text.
  size_t pos = statusText.find("\nCapEff:");
  if (pos == std::string::npos) return false;
  pos += 8;
  while (pos < statusText.size() && (statusText[pos] == '\t' || statusText[pos] == ' ')) pos++;
  uint64_t v = 0;
  int digits = 0;
  for (; pos < statusText.size() && statusText[pos] != '\n'; pos++) {
    char c = statusText[pos];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // Sixteen hex digits fill 64 bits, so a seventeenth would push the top ones out.
    if (d < 0 || ++digits > 16) return false;
    // Each digit shifts the value by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  if (digits == 0) return false;
  *caps = v;
  return true;
}

uint32_t EffectiveUserId() { return static_cast<uint32_t>(geteuid()); }

// The enum's value serves as the bit number in the capability mask.
bool HasCapability(Capability cap) { return (EffectiveCaps() >> static_cast<int>(cap)) & 1; }

bool HasBackupPrivilege() { return geteuid() == 0 || HasCapability(Capability::DacReadSearch); }

bool HasSecurityPrivilege() { return HasCapability(Capability::SysAdmin); }

// Nothing is switched on here: the call reports whether the process already has the matching
// rights. An unknown name gives EINVAL, a known one not held EPERM.
bool EnablePrivilege(const wchar_t* name) {
  bool held;
  if (!name) {
    SetLastError(EINVAL);
    return false;
  }
  if (wcscmp(name, L"SeBackupPrivilege") == 0) {
    held = HasBackupPrivilege();
  } else if (wcscmp(name, L"SeRestorePrivilege") == 0) {
    held = geteuid() == 0 ||
           (HasCapability(Capability::DacOverride) && HasCapability(Capability::Chown));
  } else if (wcscmp(name, L"SeSecurityPrivilege") == 0) {
    held = HasSecurityPrivilege();
  } else if (wcscmp(name, L"SeManageVolumePrivilege") == 0 ||
             wcscmp(name, L"SeCreateSymbolicLinkPrivilege") == 0 ||
             wcscmp(name, L"SeShutdownPrivilege") == 0) {
    held = true;
  } else {
    SetLastError(EINVAL);
    return false;
  }
  if (!held) SetLastError(EPERM);
  return held;
}

const OsVersion& GetOsVersion() {
  // The lambda runs once, on the first call, even when several threads arrive together.
  static const OsVersion version = [] {
    OsVersion v;
    struct utsname u;
    if (uname(&u) != 0) return v;
    v.release = u.release;
    uint32_t* parts[3] = {&v.major, &v.minor, &v.patch};
    const char* p = u.release;
    // Stops at the first part that is not a number: "6.8.0-45-generic" gives 6, 8, 0, while
    // "5.15-rc1" gives 5 and 15 and leaves patch as OsVersion initialized it.
    for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; i++) {
      char* end;
      *parts[i] = static_cast<uint32_t>(strtoul(p, &end, 10));
      p = end;
      if (*p != '.') break;
      p++;
    }
    return v;
  }();
  return version;
}

std::string ProgramFileBytes() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink cuts a long result without an error, so a completely filled buffer may be
    // incomplete; the size is doubled and the call repeated until a byte is left over.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace plat
