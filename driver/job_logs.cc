#include "driver/job_logs.h"

#include <mutex>

#include "driver/job_run.h"
#include "driver/log_message.h"
#include "driver/usage.h"
#include "engine/job_kind.h"
#include "engine/tarnwick.h"
#include "foundation/res_strings.h"
#include "foundation/text_format.h"
#include "foundation/utf.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/vbuf.h"

namespace {

constexpr int kFileLogNameTries = 100;

// Wide text held in an engine buffer (used size in bytes), as UTF-8 for a log.
std::string BufferText(const VBuf& buf, uint64_t from = 0) {
  // The offset counts bytes, like the used size; bytes at the end that do not fill a whole wchar_t
  // are left out.
  if (!buf.Buf() || buf.UsedSize() <= from) return "";
  std::wstring_view text(reinterpret_cast<const wchar_t*>(buf.Buf() + from),
                         (buf.UsedSize() - from) / sizeof(wchar_t));
  return DisplayUtf8(text);
}

}  // namespace

void JobLogs::BuildJobText() {
  const JobForm& form = ctx_.form;
  const JobSpec& job = facts_.job;
  const JobKind& kind = JobKindOf(job.mode);
  std::string text = "<Source>  " + facts_.sourceText;
  if (kind.needsDestination) text += "\n<DestDir> " + DisplayUtf8(form.dstDir, true);
  if (form.filterOn && !form.includeFilter.empty())
    text += "\n<Include> " + DisplayUtf8(form.includeFilter, true);
  if (form.filterOn && !form.excludeFilter.empty())
    text += "\n<Exclude> " + DisplayUtf8(form.excludeFilter, true);
  text += "\n<Command> " + utf::Encode(ctx_.commands[form.cmdIndex].DisplayText());

  const uint64_t f = job.flags;
  const uint32_t vf = job.verifyFlags;
  // Verify jobs get no suffix. A copying job with VF_VERIFY_BOTH and JF_WITH_ACL gets " (with
  // PerfectVerify ACL)"; VF_VERIFY_BOTH hides the plain " Verify".
  if ((f & (JF_WITH_ACL | JF_WITH_ALTSTREAM | JF_WIPE_DEL | JF_WIPE_DEL_NSA) ||
       vf & (VF_VERIFY | VF_VERIFY_BOTH)) &&
      kind.report != ReportShape::kVerify) {
    text += " (with";
    if (kind.report == ReportShape::kDelete) {
      if (f & JF_WIPE_DEL) text += " OverWrite";
      if (f & JF_WIPE_DEL_NSA) text += " NSA";
    } else {
      if (vf & VF_VERIFY_BOTH) text += " PerfectVerify";
      else if (vf & VF_VERIFY) text += " Verify";
      if (f & JF_WITH_ACL) text += " ACL";
      if (f & JF_WITH_ALTSTREAM) text += " AltStream";
    }
    text += ")";
  }
  if (facts_.listingOnly && facts_.fileLogForListing) text += " (Listing only)";
  if (!ctx_.appliedJobTitle.empty())
    text += "\n<JobName> " + DisplayUtf8(ctx_.appliedJobTitle, true);
  text += "\n";
  jobText_ = text;
}

// A listing run has a file log only if fileLogForListing is set too; fileLogUse 0 rules it out for
// every run.
bool JobLogs::HasFileLog() const {
  return ctx_.form.fileLogUse != 0 && (facts_.fileLogForListing || !facts_.listingOnly);
}

std::string JobLogs::ResultBlock(bool forFileLog) const {
  std::string block;
  const TransferCounters& c = facts_.stats.counters;
  // Both sources must be clear: no error text noted and no failed files or directories counted.
  if (errTextWritten_ == 0 && c.errFiles == 0 && c.errDirs == 0) {
    block += forFileLog ? "\n No Errors\n" : " No Errors\n";
  }
  block += "\n" + facts_.progress.info;
  block += "\n\nResult : " + facts_.progress.errorCount;
  const SystemTime& end = facts_.endTime;
  char at[64];
  StrFormatN(at, sizeof at, " at %d/%02d/%02d %02d:%02d:%02d\n\n", end.year, end.month, end.day,
             end.hour, end.minute, end.second);
  block += at;
  return block;
}

void JobLogs::OpenFileLog() {
  JobForm& form = ctx_.form;
  if (HasFileLog()) {
    const std::wstring logDir = ctx_.settings.iniDir + L"/" + LoadResString(1160);
    std::wstring& name = form.fileLogName;
    const bool bareName = name.find(L'/') == std::wstring::npos;
    if (form.fileLogUse == 1 || bareName) EnsureDir(logDir.c_str());
    if (form.fileLogUse == 2 && !name.empty() && bareName) name = logDir + L"/" + name;
    const bool named = form.fileLogUse != 1 && !name.empty();
    if (named) {
      fileLog_ = plat::OpenLogFile(name, false);
    } else {
      // A new name from the start time; two jobs started in the same second get the next number.
      const SystemTime& start = facts_.startTime;
      for (int n = 0; n < kFileLogNameTries && fileLog_ == plat::INVALID_HANDLE_VALUE; n++) {
        name = logDir + L"/" +
               TempFormatW(LoadResString(1159), start.year, start.month, start.day, start.hour,
                           start.minute, start.second, n);
        fileLog_ = plat::OpenLogFile(name, true);
        // Only a name taken already is worth another try; anything else fails every name.
        if (fileLog_ == plat::INVALID_HANDLE_VALUE &&
            !plat::Is(plat::LastError(), plat::ERROR_FILE_EXISTS))
          break;
      }
    }
    if (fileLog_ == plat::INVALID_HANDLE_VALUE) {
      // A copy whose log is lost is still a copy: the job runs, but the user is told, the
      // header names no log that does not exist, and a log named on the command line that
      // cannot be written fails the job.
      const std::string why = plat::ErrorText(plat::LastError());
      ConsolePrintErrW(
          L"%ls: warning: the file log %ls cannot be written (%ls); the job runs "
          L"without it\n",
          kProgramName, utf::Decode(DisplayUtf8(name, true)).c_str(), utf::Decode(why).c_str());
      namedLogLost_ = named;
      name.clear();
    }
  }
  const std::string header = ctx_.logHeader(true);
  if (fileLog_ != plat::INVALID_HANDLE_VALUE)
    plat::AppendLogFile(fileLog_, header.data(), header.size());
  ConsoleStatusLine(L"");
  ConsolePrint("%s", header.c_str());
}

// Resetting the handle makes a second call harmless. The name is kept only for fileLogUse 2, where
// the user may have chosen it.
void JobLogs::CloseFileLog() {
  if (fileLog_ != plat::INVALID_HANDLE_VALUE) plat::CloseFileHandle(fileLog_);
  fileLog_ = plat::INVALID_HANDLE_VALUE;
  if (ctx_.form.fileLogUse != 2) ctx_.form.fileLogName.clear();
}

// Takes no lock itself, so the caller must hold listCs. A listing run shows the text on the
// console as well; other runs send it to the file log only.
void JobLogs::AppendListing() {
  VBuf* buf = facts_.stats.listBuf;
  if (!buf || !buf->Buf() || buf->UsedSize() == 0) return;
  const std::string text = BufferText(*buf);
  if (facts_.listingOnly) {
    ConsoleStatusLine(L"");
    ConsolePrint("%s", text.c_str());
    if (facts_.job.fileLogMode != 0 && fileLog_ != plat::INVALID_HANDLE_VALUE)
      plat::AppendLogFile(fileLog_, text.data(), text.size());
  } else if (fileLog_ != plat::INVALID_HANDLE_VALUE) {
    plat::AppendLogFile(fileLog_, text.data(), text.size());
  }
  // Emptied so that the next call does not write the same lines again. This happens even when no
  // file log was open to take them.
  buf->SetUsedSize(0);
}

void JobLogs::NoteErrorText() {
  const TransferStats& stats = facts_.stats;
  if (!stats.errBuf) return;
  std::lock_guard<std::mutex> lock(*stats.errCs);
  uint64_t used = stats.errBuf->UsedSize();
  // The noted size in bytes only grows, and it stays put once it equals the limit, which is
  // 0x800000 with a 4-byte wchar_t.
  if (used > errTextWritten_ && errTextWritten_ != 0x400000 * (sizeof(wchar_t) / 2)) {
    errTextWritten_ = used;
  }
}

// Here errTextWritten_ is only a switch: once it is not 0, the whole buffer is returned, including
// text added since. It locks errCs, so the caller must not hold that mutex.
std::string JobLogs::TakenErrorText() const {
  const TransferStats& stats = facts_.stats;
  if (errTextWritten_ == 0 || !stats.errBuf) return "";
  std::lock_guard<std::mutex> lock(*stats.errCs);
  return BufferText(*stats.errBuf);
}

void JobLogs::WriteErrorText() {
  if (errTextWritten_ == 0 || !facts_.stats.errBuf) return;
  const std::string text = TakenErrorText();
  ctx_.mainLog.Write(text);
  ConsoleStatusLine(L"");
  ConsolePrint("%s", text.c_str());
}

void JobLogs::WriteJobRecord() {
  if (!ctx_.form.logOn) return;
  MainLog& mainLog = ctx_.mainLog;
  mainLog.Open(ctx_.form.mainLogPath);
  mainLog.Write(ctx_.logHeader(true));
  WriteErrorText();
  mainLog.Write(ResultBlock(false));
  mainLog.Close();
}

void JobLogs::WriteResultBlock() {
  const TransferStats& stats = facts_.stats;
  if (HasFileLog()) {
    {
      // The remaining listing goes out before the result block, so that the result closes the log.
      // The lock covers just the buffer access.
      std::lock_guard<std::mutex> lock(*stats.listCs);
      AppendListing();
    }
    const std::string block = ResultBlock(true);
    if (fileLog_ != plat::INVALID_HANDLE_VALUE)
      plat::AppendLogFile(fileLog_, block.data(), block.size());
    ConsolePrint("%s", block.c_str());
  } else if (facts_.listingOnly) {
    std::lock_guard<std::mutex> lock(*stats.listCs);
    AppendListing();
  }
}

std::string JobLogs::HookLogText() const {
  constexpr size_t kLongErrors = 1999, kKeptErrorBytes = 1979;
  std::string errors = TakenErrorText();
  // 1998 bytes stay whole; 5000 are cut to about 1979 and get the note. Stepping back over
  // continuation bytes keeps a UTF-8 character from being split: if byte 1979 is the second of a
  // two-byte character, the cut moves to 1978.
  if (errors.size() >= kLongErrors) {
    size_t cut = kKeptErrorBytes;
    while (cut > 0 && (static_cast<unsigned char>(errors[cut]) & 0xC0) == 0x80) cut--;
    errors.resize(cut);
    errors += "\ntoo many errors\n";
  }
  return ctx_.logHeader(ctx_.form.fileLogUse == 1 && HasFileLog()) + errors + ResultBlock(true);
}

void JobLogs::WriteNotStartedRecord(std::string_view closing) {
  MainLog& mainLog = ctx_.mainLog;
  // Listing runs leave no record in the main log, whether they run or not.
  if (ctx_.form.logOn && !facts_.listingOnly) mainLog.Open(ctx_.form.mainLogPath);
  const std::string header = ctx_.logHeader(true);
  mainLog.Write(header);
  ConsoleStatusLine(L"");
  ConsolePrint("%s", header.c_str());
  // The engine's error text says why; it is taken over once per job.
  const TransferStats& stats = facts_.stats;
  // The inner scope releases errCs before WriteErrorText, which locks it again; std::mutex is not
  // recursive, so holding it would hang. An empty buffer leaves the size at 0, and no error text
  // is written.
  if (errTextWritten_ == 0 && stats.errBuf) {
    std::lock_guard<std::mutex> lock(*stats.errCs);
    errTextWritten_ = stats.errBuf->UsedSize();
  }
  WriteErrorText();
  mainLog.Write(closing);
  // A string_view need not end in a null character, which %s relies on, hence the copy.
  ConsolePrint("%s", std::string(closing).c_str());
  mainLog.Close();
}
