/*
 * Turns what happens in a job into lines of text, and each failure into a decision to go on or
 * stop. ConfirmErr builds an error line, hands it to WriteErrLog and, in a listing job, to
 * PutList; then the error mode or AskDriver settles the decision, and AbortJob records a stop.
 * PutList and PutVerifyInfoLine compose their whole line before AppendListLine takes the lock and
 * MakeListRoom finds space. The abort flag in JobState ties these together: once it is set,
 * ConfirmErr reports nothing more. The error text exists from construction, but listing lines are
 * dropped until AllocBuffers has run.
 */
#include "engine/job_reports.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

#include "engine/notify_queue.h"
#include "foundation/hex.h"
#include "foundation/number_format.h"
#include "foundation/text_convert.h"
#include "foundation/text_format.h"
#include "foundation/units.h"
#include "foundation/utf.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/local_time.h"

namespace {

// Byte sizes below are those of a text of 2-byte characters, scaled to the width of wchar_t.
constexpr uint64_t kScale = sizeof(wchar_t) / 2;

constexpr uint64_t kErrBufInit = 65536 * kScale;
constexpr uint64_t kErrBufMax = 4194304 * kScale;
constexpr uint64_t kErrCommitStep = 4096;
// Must stay larger than kErrCloseRoom plus one LF. A stored line uses up only the LF of this
// extra, so at 2-byte characters 64 bytes stay free behind it, more than the 60 that the closing
// line asks for.
constexpr uint64_t kErrNeedExtra = 66 * kScale;
constexpr uint64_t kErrCloseRoom = 60 * kScale;

constexpr uint64_t kListBufInit = kMiB * kScale;
constexpr uint64_t kListBufMax = 4194304 * kScale;
constexpr uint64_t kListCommitStep = kMiB * kScale;
// Smaller than one kListCommitStep, so a single growth step makes enough room unless the buffer is
// near its maximum.
constexpr uint64_t kListLineRoom = 0x10800 * kScale;
constexpr uint64_t kInfoLineRoom = 0x8400 * kScale;

constexpr int kPathField = 2080;  // path text in a confirm request, terminator included
constexpr int kInfoMax = 511;     // verify information shown, in characters

// One slot per thread: ConfirmErr with CEF_IOERR has to run on the thread that called SetIoError,
// or it reports another thread's value.
thread_local plat::Error ioErrorSlot = 0;

const wchar_t kTooManyErrors[] = L" Too Many Errors...\n";
const wchar_t kStoppedByError[] = L" Stopped by the error above: the rest of the job was not done";

uint64_t Room(const VBuf& buf) { return buf.RemainSize(); }

wchar_t* End(VBuf& buf) { return reinterpret_cast<wchar_t*>(buf.UsedEnd()); }

// Counts characters, while the buffer counts bytes. Text written at End belongs to the buffer only
// after this call, so both must happen under the same hold of the buffer's lock.
void AddUsedChars(VBuf& buf, size_t n) { buf.SetUsedSize(buf.UsedSize() + n * sizeof(wchar_t)); }

// Drops a high surrogate left dangling at the end of a cut text.
size_t WithoutDanglingSurrogate(const wchar_t* text, size_t length) {
  if (length > 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) length--;
  return length;
}

std::wstring LocalStamp(int64_t fileTime) {
  SystemTime t;
  FileTimeToLocalParts(fileTime, &t, nullptr);
  wchar_t out[32];
  StrFormatNW(out, 32, L"%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
              t.second);
  return out;
}

// The first matching bit wins, so an entry marked both LK_DELETE and LK_SKIP shows "-". An entry
// with none of these bits gets "+".
const wchar_t* LeadingMark(uint32_t kind) {
  if (kind & LK_BLANK) return L" ";
  if (kind & LK_DELETE) return L"-";
  if (kind & LK_VERIFY_OK) return L" VerifyOK";
  if (kind & LK_SKIP) return L" Skip";
  return L"+";
}

const wchar_t* TrailingMark(uint32_t kind) {
  // The combined case has to come first, or a directory link would end in "/" and lose its arrow.
  if ((kind & LK_DIR) && (kind & LK_REPARSE)) return L"/ ->";
  if (kind & LK_DIR) return L"/";
  if (kind & LK_REPARSE) return L" ->";
  if (kind & LK_HARDLINK) return L" =>";
  if (kind & LK_CASE_CHANGED) return L" (CaseChanged)";
  if (kind & LK_WARN) return L" !!";
  return L"";
}

const wchar_t* InfoLabel(uint32_t kind) {
  if (kind & VIL_VERIFY_OK) return L"VerifyOK: ";
  if (kind & VIL_INFO) return L"Info: ";
  if (kind & VIL_NO_INFO) return L"NoInfo: ";
  if (kind & VIL_SIZE_NG) return L"SizeNG: ";
  if (kind & VIL_VERIFY_NG) return L"VerifyNG: ";
  if (kind & VIL_READ_ERR) return L"ReadErr: ";
  if (kind & VIL_INFO_ERR) return L"InfoErr: ";
  return L"";
}

// The widest indentation bit wins, bits do not add up: VIL_INDENT1 gives 1, VIL_INDENT1 with
// VIL_INDENT2 gives 2, and VIL_INDENT4 gives 1 + 1 + 2 = 4.
int InfoIndent(uint32_t kind) {
  int n = 0;
  if (kind & (VIL_INDENT1 | VIL_INDENT2 | VIL_INDENT4)) n++;
  if (kind & (VIL_INDENT2 | VIL_INDENT4)) n++;
  if (kind & VIL_INDENT4) n += 2;
  return n;
}

}  // namespace

// notify is a reference to the owner's pointer, so a queue set or cleared later is seen here;
// while it is null, AskDriver answers stop. The error text is reserved now so that errors met
// before AllocBuffers can be stored.
JobReports::JobReports(JobState& state, NotifyQueue*& notify) : state_(state), notify_(notify) {
  errBuf.SetExcludeFromDump(true);
  errBuf.AllocBuf(kErrBufInit, kErrBufMax);
}

void JobReports::SetIoError(plat::Error err) {
  ioErrorSlot = err;
  plat::SetLastError(err);
}

plat::Error JobReports::IoError() { return ioErrorSlot; }

bool JobReports::AllocBuffers() {
  {
    std::lock_guard<std::mutex> lock(errCs);
    if (errBuf.Buf()) errBuf.FreeBuf();
    errBuf.AllocBuf(kErrBufInit, kErrBufMax);
    errBufClosed_ = false;
  }
  if (!state_.isListing) return true;
  std::lock_guard<std::mutex> lock(listCs);
  listBuf.SetExcludeFromDump(true);
  if (listBuf.AllocBuf(kListBufInit, kListBufMax)) return true;
  ConfirmErr(L"Can't alloc memory(listBuf)", nullptr, CEF_STOP | CEF_NOSYSMSG);
  return false;
}

void JobReports::FreeListBuffer() {
  std::lock_guard<std::mutex> lock(listCs);
  if (listBuf.Buf()) listBuf.FreeBuf();
}

// A negative length means the text is null-terminated. Returns false once the error text is closed
// or when it has no buffer.
bool JobReports::WriteErrLog(const wchar_t* text, int length) {
  size_t len = length < 0 ? wcslen(text) : static_cast<size_t>(length);
  std::lock_guard<std::mutex> lock(errCs);
  if (errBufClosed_ || !errBuf.Buf()) return false;
  // With a 4-byte wchar_t, 100 characters need 2 * 100 * 2 + 132 = 532 bytes, of which 404 are
  // written.
  uint64_t need = (2 * len * kScale) + kErrNeedExtra;
  if (errBuf.UsedSize() + need > errBuf.MaxSize()) {
    if (Room(errBuf) > kErrCloseRoom) {
      size_t n = wcslen(kTooManyErrors);
      wmemcpy(End(errBuf), kTooManyErrors, n);
      AddUsedChars(errBuf, n);
    }
    // Closing is final until AllocBuffers: a later, shorter line that would still fit is refused
    // too, which keeps the closing line last.
    errBufClosed_ = true;
    return false;
  }
  if (Room(errBuf) < need) {
    uint64_t grow = RoundUp(need - Room(errBuf), kErrCommitStep);
    if (!errBuf.Grow(grow)) return true;
  }
  wchar_t* out = End(errBuf);
  wmemcpy(out, text, len);
  out[len] = L'\n';
  AddUsedChars(errBuf, len + 1);
  return true;
}

void JobReports::AbortJob(bool automatic) {
  // The exchange lets exactly one of several racing threads write the line. After a fatal error
  // ConfirmErr has already set the flag, so no user abort is recorded on top of it.
  if (state_.isAbort.exchange(1)) return;
  std::wstring line = L" Aborted by User";
  if (automatic) line += L" (automatic)";
  WriteErrLog(line.c_str(), static_cast<int>(line.size()));
  if (state_.isExecPhase && state_.isListing) PutList(line.c_str(), LK_RAW);
}

int JobReports::ConfirmErr(const wchar_t* message, const wchar_t* path, uint32_t flags) {
  // After an abort, the follow-up failures of other threads are neither logged nor asked about.
  if (state_.Aborted()) return CONFIRM_DECISION_STOP;
  if (flags & CEF_STOP) {
    state_.isAbort = 1;
  } else if (state_.isPreSearch) {
    // Non-fatal errors of the pre-search pass without a trace; a fatal one is still reported.
    return CONFIRM_DECISION_GO_ON;
  }
  plat::Error code = 0;
  // Read before any formatting, since the calls below may change the thread's last error.
  if (!(flags & CEF_NOSYSMSG)) code = (flags & CEF_IOERR) ? ioErrorSlot : plat::LastError();

  wchar_t pathText[kPathField];
  pathText[0] = 0;
  if (path) {
    // At most 2079 characters are kept, leaving one for the terminator. The driver gets this cut
    // copy, not the caller's path.
    size_t n = WithoutDanglingSurrogate(path, wcsnlen(path, kPathField - 1));
    wmemcpy(pathText, path, n);
    pathText[n] = 0;
  }

  std::wstring line(message, WithoutDanglingSurrogate(message, wcslen(message)));
  if (flags & CEF_MODIFIED) line += L"(file is modified)";
  if (code != 0) {
    line += L"(";
    line += utf::Decode(plat::ErrorText(code));
    line += std::to_wstring(code);
    line += L")";
  }
  line += L" : ";
  line += ShownName(pathText);

  WriteErrLog(line.c_str(), static_cast<int>(line.size()));
  if (state_.isListing) PutList(line.c_str(), LK_RAW);
  // A fatal error in a running job (a full volume, memory) leaves entries undone that no
  // other line names: the job says so rather than look finished with one failure.
  if ((flags & CEF_STOP) && state_.isStarted) {
    WriteErrLog(kStoppedByError);
    if (state_.isListing) PutList(kStoppedByError, LK_RAW);
  }

  bool fatal = flags & CEF_STOP;
  uint32_t mode = state_.errorMode.load(std::memory_order_relaxed);
  // Ignoring errors covers non-fatal ones only; a fatal error goes on to the question even in this
  // mode.
  if (!fatal && (mode & EM_IGNORE_ERRORS)) return CONFIRM_DECISION_GO_ON;

  ConfirmRequest request{line.c_str(), fatal ? 0 : 1, path ? pathText : nullptr,
                         static_cast<int32_t>(code), CONFIRM_CONTINUE};
  // Without confirmation nobody is asked and the answer is stop, so the first non-fatal error that
  // is not ignored aborts the job as automatic.
  int decision = (mode & EM_NO_CONFIRM) ? CONFIRM_STOP : AskDriver(&request);
  if (decision == CONFIRM_IGNORE_ALL) {
    state_.errorMode.fetch_or(EM_IGNORE_ERRORS);
    return CONFIRM_DECISION_GO_ON;
  }
  if (decision != CONFIRM_STOP) return CONFIRM_DECISION_GO_ON;
  // A fatal error has set the abort flag itself: it is no stop by decision.
  if (!state_.Aborted()) {
    AbortJob((mode & EM_NO_CONFIRM) != 0);
    JobState::Count(state_.Cur().errorAborts);
  }
  return CONFIRM_DECISION_STOP;
}

int JobReports::AskDriver(ConfirmRequest* request) {
  if (!notify_) return CONFIRM_STOP;
  // The job's clock stands still while the driver decides.
  uint32_t paused = plat::TickCount();
  state_.suspendTick = paused;
  state_.isSuspended = 1;
  notify_->Send(ErrorQuestion{request});
  // Moving the start forward hides the wait from elapsed time: started at 1000, asked at 5000,
  // answered at 8000, the start becomes 4000, and elapsed time is still 4000.
  state_.startTick += plat::TickCount() - paused;
  state_.isSuspended = 0;
  return request->result;
}

// Tries the room at hand, then one growth step, then a drain by the driver. The lock must be held
// on entry and is held again on return.
bool JobReports::MakeListRoom(std::unique_lock<std::mutex>& lock, uint64_t threshold) {
  if (Room(listBuf) >= threshold) return true;
  uint64_t grow = std::min<uint64_t>(kListCommitStep, listBuf.MaxSize() - listBuf.Size());
  if (grow > 0) listBuf.Grow(grow);
  if (Room(listBuf) >= threshold) return true;
  if (notify_) {
    lock.unlock();
    notify_->Send(ListingFull{});
    lock.lock();
  }
  // While the lock was released another thread may have freed the buffer or filled the drained
  // room, so both are checked afresh.
  return listBuf.Buf() && Room(listBuf) >= threshold;
}

void JobReports::AppendListLine(const std::wstring& line, uint64_t room) {
  std::unique_lock<std::mutex> lock(listCs);
  if (!listBuf.Buf() || !MakeListRoom(lock, room)) return;
  // A line longer than the room kept free (a path of tens of thousands of characters) is cut.
  size_t fit = std::min<size_t>(line.size(), Room(listBuf) / sizeof(wchar_t));
  wmemcpy(End(listBuf), line.c_str(), fit);
  AddUsedChars(listBuf, fit);
}

void JobReports::PutList(const wchar_t* text, uint32_t kind, int64_t lastWriteTime, int64_t size,
                         const uint8_t* digest) {
  if (state_.isPreSearch) return;
  uint32_t vf = state_.job.verifyFlags;
  // In a listing-only run that reads or checks verify information, only entries marked
  // LK_INFO_LIST are listed.
  if (state_.isListingOnly && (vf & (VF_INFO_READ | VF_INFO_CHECK)) && !(kind & LK_INFO_LIST))
    return;

  std::wstring line;
  if (kind & LK_RAW) {
    line.assign(text, WithoutDanglingSurrogate(text, wcslen(text)));
  } else {
    line = LeadingMark(kind);
    line += L' ';
    line += ShownName(text);
    line += TrailingMark(kind);
    // Links show at most their time. Elsewhere -1 means not given, so a size of 0 is printed.
    if (kind & (LK_HARDLINK | LK_REPARSE)) size = -1, digest = nullptr;
    if (lastWriteTime != -1 || size != -1 || digest) {
      line += L"   <";
      bool any = false;
      if (lastWriteTime != -1) line += LocalStamp(lastWriteTime), any = true;
      if (size != -1) {
        if (any) line += L' ';
        wchar_t num[64];
        FormatThousands(num, static_cast<double>(size), 0);
        line += num;
        any = true;
      }
      if (digest) {
        if (any) line += L' ';
        // The type supplies both the printed name and the number of bytes read from digest, so the
        // caller's digest must be of the type chosen here.
        int32_t type =
            (vf & (VF_DIGEST_ONLY | VF_INFO_CHECK)) ? state_.srcDigestType : state_.dstDigestType;
        line += DigestName(type, (kind & LK_HASHADD) != 0);
        line += L'=';
        // Holds a digest of up to 64 bytes: 128 hex digits and the terminator.
        wchar_t hex[2 * 64 + 1];
        HexEncodeW(digest, DigestLength(type), hex);
        line += hex;
      }
      line += L'>';
    }
  }
  line += L'\n';
  AppendListLine(line, kListLineRoom);
}

void JobReports::PutVerifyInfoLine(const wchar_t* name, const char* info, int infoLength,
                                   uint32_t kind) {
  if (state_.isPreSearch) return;
  std::wstring line(InfoIndent(kind), L' ');
  line += InfoLabel(kind);
  line += ShownName(name);
  // Without information the line ends in a bare colon: name "a" with VIL_SIZE_NG and VIL_INDENT2
  // gives two spaces and "SizeNG: a:".
  if (info && infoLength != 0) {
    wchar_t infoText[kInfoMax + 1];
    Utf8ToUtf16(info, infoText, kInfoMax + 1, infoLength);
    line += L" : ";
    line += infoText;
  } else {
    line += L':';
  }
  line += L'\n';
  AppendListLine(line, kInfoLineRoom);
}
