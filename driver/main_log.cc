/*
 * Appends records to a log file while a cross-process lock is held. Open takes the lock before the
 * file, Write appends through the handle, and Close gives up both. Whether a record is open is
 * judged by the file handle alone, so one can be open without the lock.
 */
#include "driver/main_log.h"

#include "driver/usage.h"
#include "foundation/display_text.h"
#include "foundation/utf.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/log_file.h"
#include "platform/shared_memory.h"

std::wstring MainLogLockPath() {
  const std::wstring dir = plat::UserRuntimeDir();
  if (dir.empty() || !plat::PreparePrivateDir(dir)) return std::wstring();
  return dir + L"/TarnwickLogMutex.lock";
}

MainLog::MainLog() : lock_(MainLogLockPath()) {}

MainLog::~MainLog() { Close(); }

bool MainLog::Open(const std::wstring& path) {
  if (IsOpen()) return true;
  // With an empty lock path Acquire is not called at all; then, or when it fails, the record is
  // still written.
  bool locked = !lock_.Path().empty() && lock_.Acquire(plat::kWaitForever);
  file_ = plat::OpenLogFile(path, false, 0644);
  if (!IsOpen()) {
    // Fetched before Release and the console output, whose own system calls could replace the last
    // error.
    const plat::Error err = plat::LastError();
    if (locked) lock_.Release();
    // A lost record must not go unnoticed, but one warning per log is enough.
    if (path != warnedPath_) {
      warnedPath_ = path;
      ConsolePrintErrW(
          L"%ls: warning: the main log %ls cannot be written (%ls); its records "
          L"are not kept\n",
          kProgramName, utf::Decode(DisplayUtf8(path, true)).c_str(),
          utf::Decode(plat::ErrorText(err)).c_str());
    }
    return false;
  }
  return true;
}

void MainLog::Write(std::string_view bytes) {
  if (!IsOpen() || bytes.empty()) return;
  plat::AppendLogFile(file_, bytes.data(), bytes.size());
}

void MainLog::Close() {
  if (IsOpen()) {
    plat::CloseFileHandle(file_);
    file_ = plat::INVALID_HANDLE_VALUE;
  }
  // Reached even when no file is open, as from the destructor, so Release has to accept a lock
  // that is not held.
  lock_.Release();
}

bool MainLog::AppendRecord(const std::wstring& path, std::string_view record) {
  if (!Open(path)) return false;
  Write(record);
  Close();
  return true;
}
