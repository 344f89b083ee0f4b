/*
 * Guards a resource with a file lock that works both between processes and between threads sharing
 * one LockFile. Acquire first claims the in-process flag busy_, then opens the file and polls
 * flock until it wins, fails or runs out of time; Release gives both back. ProbeLock tests a lock
 * file by path without a LockFile object.
 */
#include "platform/lock_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "foundation/utf.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace plat {

namespace {

// Opens (creating) a lock file that belongs to this user. -1 with the last error set.
int OpenOwnLockFile(const std::wstring& path) {
  const std::string bytes = utf::Encode(path);
  int fd;
  do {
    fd = open(bytes.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    FailWithErrno();
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // The error is stored before close, which may change errno.
    FailWithErrno();
    close(fd);
    return -1;
  }
  // A file planted by someone else could be held by them forever.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    SetLastError(EACCES);
    return -1;
  }
  return fd;
}

void SleepMs(unsigned ms) {
  // ms must stay below 1000, since tv_nsec may not reach a full second; Acquire passes at most 10.
  // After EINTR, nanosleep has left the unslept rest in ts, so the loop does not start the whole
  // pause again.
  struct timespec ts = {0, static_cast<long>(ms) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// Whether the path still names the file open on fd: a lock won on a file that its last holder
// removed meanwhile guards nothing, since later openers create and lock a new one.
bool StillNamedBy(int fd, const std::wstring& path) {
  struct stat open, named;
  return fstat(fd, &open) == 0 && lstat(utf::Encode(path).c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool TryFlock(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

LockFile::~LockFile() { Release(); }

bool LockFile::EnterInProcess(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(inProcessMu_);
  auto free = [this] { return !busy_; };
  if (timeoutMs == kWaitForever) {
    // The predicate is tested before any waiting, so a timeout of 0 is a plain try.
    inProcessCv_.wait(lock, free);
  } else if (!inProcessCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), free)) {
    return false;
  }
  busy_ = true;
  return true;
}

void LockFile::LeaveInProcess() {
  {
    std::lock_guard<std::mutex> lock(inProcessMu_);
    busy_ = false;
  }
  inProcessCv_.notify_one();
}

bool LockFile::Acquire(uint32_t timeoutMs) {
  const uint64_t start = TickCount64();
  auto remaining = [&]() -> uint64_t {
    if (timeoutMs == kWaitForever) return UINT64_MAX;
    const uint64_t spent = TickCount64() - start;
    return spent >= timeoutMs ? 0 : timeoutMs - spent;
  };

  // A second Acquire by the holding thread would wait for itself. Relaxed order is enough: a
  // thread can find its own id here only if it stored it itself.
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    SetLastError(EBUSY);
    return false;
  }
  if (!EnterInProcess(timeoutMs)) {
    SetLastError(EBUSY);
    return false;
  }

  int fd = OpenOwnLockFile(path_);
  if (fd < 0) {
    LeaveInProcess();
    return false;
  }
  unsigned pause = 1;
  for (;;) {
    if (TryFlock(fd, LOCK_EX)) {
      if (StillNamedBy(fd, path_)) {
        fd_ = fd;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
      }
      // The lock was won on a file the path no longer names, so it is dropped and the file now at
      // the path is tried at once, without a pause.
      close(fd);
      fd = OpenOwnLockFile(path_);
      if (fd < 0) {
        LeaveInProcess();
        return false;
      }
      continue;
    }
    if (errno != EWOULDBLOCK) {
      FailWithErrno();
      break;
    }
    const uint64_t left = remaining();
    if (left == 0) {
      SetLastError(EBUSY);
      break;
    }
    // Pauses run 1, 2, 4, 8, 10, 10 ms, each cut to the time left: a timeout of 5 sleeps about 1,
    // 2 and 2.
    SleepMs(static_cast<unsigned>(left < pause ? left : pause));
    if (pause < 10) pause = pause * 2 > 10 ? 10 : pause * 2;
  }
  close(fd);
  LeaveInProcess();
  return false;
}

void LockFile::Release() {
  if (fd_ < 0) return;
  close(fd_);  // closing the only descriptor of the acquisition drops the lock
  fd_ = -1;
  // Cleared before busy_, or the next thread to enter could store its id and have it wiped here.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  LeaveInProcess();
}

void LockFile::ReleaseAndRemove() {
  if (fd_ < 0) return;
  // Unlinked while the lock is still held; after Release the path could already belong to the next
  // holder.
  unlink(utf::Encode(path_).c_str());
  Release();
}

LockProbe ProbeLock(const std::wstring& path, bool removeWhenFree) {
  const std::string bytes = utf::Encode(path);
  int fd;
  do {
    fd = open(bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return LockProbe::kAbsent;
    FailWithErrno();
    return LockProbe::kError;
  }
  LockProbe result;
  // A shared lock is refused while an Acquire holds the exclusive one, yet lets several probes
  // succeed side by side.
  if (TryFlock(fd, LOCK_SH)) {
    if (removeWhenFree) unlink(bytes.c_str());
    result = LockProbe::kFree;
  } else if (errno == EWOULDBLOCK) {
    result = LockProbe::kHeld;
  } else {
    FailWithErrno();
    result = LockProbe::kError;
  }
  close(fd);
  return result;
}

}  // namespace plat
