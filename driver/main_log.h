// The main log: one file that every run of every running instance appends to ("Tarnwick.log"
// in the settings directory unless --logfile= names another), UTF-8 with LF line ends.
//
// A record (a message, or one job's header, errors and result) is written while the main-log
// lock is held, a cross-process lock file in the user's runtime directory
// ("<runtime dir>/TarnwickLogMutex.lock"), so records of different processes never interleave.
// The lock is waited for without a time limit. When the runtime directory is not safe to use
// (another owner, a wrong mode) or the lock file cannot be opened, records are written
// without the lock.
//
// The file is opened for each record and closed after it, created with mode 0644, and only
// appended to. A log that cannot be opened is skipped: the lock is dropped at once and the
// record is lost, and the first time for each path a warning on standard error names the log
// and the reason; what the caller echoes on the console is not affected. Write errors are
// ignored.
//
// One MainLog per process; it belongs to the driver's thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_ops.h"
#include "platform/lock_file.h"

class MainLog {
 public:
  MainLog();  // names the lock in the user's runtime directory (made 0700 when missing)
  ~MainLog();
  MainLog(const MainLog&) = delete;
  MainLog& operator=(const MainLog&) = delete;

  // The lock file's path; empty when records are written without the lock.
  const std::wstring& LockPath() const { return lock_.Path(); }
  // For tests: another lock file (empty = no lock). Only while no record is open.
  void SetLockPath(std::wstring path) { lock_.SetPath(std::move(path)); }

  // Takes the lock, then opens path for appending. Does nothing when a record is open already.
  // False (lock dropped) when the file cannot be opened.
  bool Open(const std::wstring& path);
  // Appends bytes to the open record; skipped when no record is open.
  void Write(std::string_view bytes);
  // Closes the file and drops the lock; nothing when no record is open.
  void Close();
  bool IsOpen() const { return file_ != plat::INVALID_HANDLE_VALUE; }

  // One whole record: Open, Write, Close. False when the log could not be opened.
  bool AppendRecord(const std::wstring& path, std::string_view record);

 private:
  plat::LockFile lock_;
  plat::FileHandle file_ = plat::INVALID_HANDLE_VALUE;
  std::wstring warnedPath_;  // the log last warned about as not writable
};

// The main-log lock's path in the user's runtime directory, or empty when that directory is
// not safe to use.
std::wstring MainLogLockPath();
