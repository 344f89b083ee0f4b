// The engine's single error path and its listing output.
//
// Every engine thread reports a problem through ConfirmErr, which formats one error line,
// stores it in the error text, copies it into the listing when the job lists, and decides
// whether the job goes on: by the job's error mode, or by asking the driver through a blocking
// ErrorQuestion. Listed entries (copied, deleted, verified files) go into the listing text,
// which the driver drains whenever it runs nearly full (ListingFull).
//
// Both texts are wide, one line per entry ending in LF, no terminator in between; the used size
// in bytes says how much text there is. Names in them are shown as ShownName shows them
// (foundation/display_text.h): no control character of a name reaches a terminal or breaks a line.
// The error text is kept for the whole job (the driver writes it to the logs at the end); once it
// is full one " Too Many Errors..." line closes it.
//
// Threads: every member may be called from any engine thread. errBuf is guarded by errCs and
// listBuf by listCs; the driver reads them under the same locks. No lock is held while the
// driver is asked for a decision, and listCs is released while it drains the listing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/job_state.h"
#include "platform/error.h"
#include "platform/vbuf.h"

class NotifyQueue;
struct ConfirmRequest;

// ConfirmErr flags.
// CEF_STOP: the error ends the job: abort at once, before the driver is asked.
constexpr uint32_t CEF_STOP = 0x1;
constexpr uint32_t CEF_NOSYSMSG = 0x2;  // no system error text and no code in the line
constexpr uint32_t CEF_MODIFIED = 0x4;  // the source changed while it was read
constexpr uint32_t CEF_IOERR = 0x8;     // the code comes from the thread's stored I/O error

// The error line of a mount point (a directory or a file) met inside a tree being removed: it
// stays, with whatever is mounted there, since that is not part of the tree.
constexpr wchar_t kMountKeptMessage[] = L"Not deleted: another file system is mounted here";

// Listing kinds for PutList (bits may be combined).
constexpr uint32_t LK_FILE = 0x1;
constexpr uint32_t LK_DIR = 0x2;
constexpr uint32_t LK_HARDLINK = 0x4;
constexpr uint32_t LK_REPARSE = 0x8;  // a symbolic link
constexpr uint32_t LK_CASE_CHANGED = 0x10;
constexpr uint32_t LK_DELETE = 0x20;
constexpr uint32_t LK_WARN = 0x10000;
constexpr uint32_t LK_RAW = 0x20000;  // the text is the whole line
constexpr uint32_t LK_BLANK = 0x40000;
constexpr uint32_t LK_INFO_LIST = 0x80000;
constexpr uint32_t LK_HASHADD = 0x100000;
constexpr uint32_t LK_VERIFY_OK = 0x200000;
constexpr uint32_t LK_SKIP = 0x400000;

// Verify-information line kinds for PutVerifyInfoLine: one label bit and an indentation.
constexpr uint32_t VIL_INFO = 0x1;
constexpr uint32_t VIL_NO_INFO = 0x2;
constexpr uint32_t VIL_VERIFY_OK = 0x4;
constexpr uint32_t VIL_SIZE_NG = 0x8;
constexpr uint32_t VIL_VERIFY_NG = 0x10;
constexpr uint32_t VIL_READ_ERR = 0x20;
constexpr uint32_t VIL_INFO_ERR = 0x40;
constexpr uint32_t VIL_INDENT1 = 0x100;
constexpr uint32_t VIL_INDENT2 = 0x200;
constexpr uint32_t VIL_INDENT4 = 0x400;

// Decisions returned by ConfirmErr.
enum : int { CONFIRM_DECISION_STOP = 0, CONFIRM_DECISION_GO_ON = 2 };

class JobReports {
 public:
  JobReports(JobState& state, NotifyQueue*& notify);
  JobReports(const JobReports&) = delete;
  JobReports& operator=(const JobReports&) = delete;

  // Empties the error text (a fresh reservation) and sets up the listing text when the job
  // lists; false when the listing cannot be reserved ("Can't alloc memory(listBuf)" reported).
  bool AllocBuffers();
  void FreeListBuffer();

  int ConfirmErr(const wchar_t* message, const wchar_t* path, uint32_t flags);
  bool WriteErrLog(const wchar_t* text, int length = -1);
  void PutList(const wchar_t* text, uint32_t kind, int64_t lastWriteTime = -1, int64_t size = -1,
               const uint8_t* digest = nullptr);
  void PutVerifyInfoLine(const wchar_t* name, const char* info, int infoLength, uint32_t kind);

  // Marks the job aborted and writes the abort line once per job.
  void AbortJob(bool automatic);

  // The thread's stored I/O error, kept apart from its last error so that calls made between a
  // failed I/O and its report cannot overwrite it.
  static void SetIoError(plat::Error err);
  static plat::Error IoError();

  VBuf errBuf;
  std::mutex errCs;
  VBuf listBuf;
  std::mutex listCs;

 private:
  // Under listCs: makes room for a line of at most `threshold` bytes; false when none.
  bool MakeListRoom(std::unique_lock<std::mutex>& lock, uint64_t threshold);
  // Appends one line under listCs, after making `room` bytes of room.
  void AppendListLine(const std::wstring& line, uint64_t room);
  int AskDriver(ConfirmRequest* request);

  JobState& state_;
  NotifyQueue*& notify_;
  bool errBufClosed_ = false;  // guarded by errCs
};
