// Cross-process locks held on small files, for the instance registry, the liveness token of a
// registered instance, the main log and the settings file.
//
// A lock belongs to one acquisition: every Acquire opens the file afresh (creating it 0600 when
// missing, never following a symbolic link, refusing a file that another user owns), and
// Release closes that descriptor. Because the kernel ties such locks to the open file
// description, two LockFile objects naming one path exclude each other even inside one
// process, a crashed holder drops its lock with its descriptors, and a process started later
// does not inherit it (the descriptor is close-on-exec).
//
// One LockFile object may be shared by the threads of a process: a process-local mutex orders
// them, so a second thread's Acquire waits like another process would. Release must run on the
// thread whose Acquire succeeded. The lock is not recursive: Acquire by the thread that holds
// it fails at once (ERROR_BUSY) instead of waiting for itself.
#pragma once

#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace plat {

constexpr uint32_t kWaitForever = 0xFFFFFFFF;

class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(std::wstring path) : path_(std::move(path)) {}
  ~LockFile();  // releases a held lock (the file stays)
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Names the file; only while the lock is not held.
  void SetPath(std::wstring path) { path_ = std::move(path); }
  const std::wstring& Path() const { return path_; }

  // Takes the lock exclusively, waiting at most timeoutMs (0 = one attempt, kWaitForever = no
  // limit; other holders are polled every 1-10 ms). On failure the last error is ERROR_BUSY
  // when the time ran out, else the reason the file could not be opened.
  bool Acquire(uint32_t timeoutMs = kWaitForever);

  // Drops the lock; does nothing when it is not held.
  void Release();

  // Removes the file, then drops the lock: for locks whose file should exist only while held.
  // A waiter that wins the lock on the removed file notices that the path names another file
  // (or none) and starts again on the path, so two holders never coexist.
  void ReleaseAndRemove();

  bool Held() const { return fd_ >= 0; }

 private:
  std::wstring path_;
  // Orders the threads of this process: a thread holds the object while busy_ is set.
  bool EnterInProcess(uint32_t timeoutMs);
  void LeaveInProcess();
  std::mutex inProcessMu_;
  std::condition_variable inProcessCv_;
  bool busy_ = false;
  int fd_ = -1;  // the held acquisition, -1 = none; owned by the holding thread
  // The holding thread; relaxed is enough, since only that thread can find its own id here.
  std::atomic<std::thread::id> owner_{};
};

// What ProbeLock found.
enum class LockProbe {
  kAbsent,  // no such file
  kFree,    // the file exists and nobody holds a lock on it
  kHeld,    // some open file description holds a lock on it
  kError,   // the file could not be examined (last error says why)
};

// Tells, without waiting, whether a lock file is held. With removeWhenFree a file found free is
// removed while the probe itself holds it, so its former owner's token is gone for good.
LockProbe ProbeLock(const std::wstring& path, bool removeWhenFree);

}  // namespace plat
