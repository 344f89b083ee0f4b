// The logs of one job: its lines in the log header, the result block, the per-job file log
// with its generated names, and the job records of the main log.
#include <mutex>

#include "driver/limits_parse.h"
#include "driver/log_message.h"
#include "driver/main_dlg.h"
#include "engine/tarnwick.h"
#include "foundation/res_strings.h"
#include "foundation/text_format.h"
#include "foundation/utf.h"
#include "platform/console.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/vbuf.h"

namespace {

constexpr int kFileLogNameTries = 100;

// Wide text held in an engine buffer (used size in bytes), as UTF-8 for a log.
std::string BufferText(const VBuf& buf, uint64_t from = 0) {
  if (!buf.Buf() || buf.UsedSize() <= from) return "";
  std::wstring_view text(reinterpret_cast<const wchar_t*>(buf.Buf() + from),
                         (buf.UsedSize() - from) / sizeof(wchar_t));
  return DisplayUtf8(text);
}

}  // namespace

std::string TMainDlg::BuildJobText() const {
  std::string text = "<Source>  " + sourceText;
  if (jobSpec.mode != JOB_DELETE) text += "\n<DestDir> " + DisplayUtf8(jobForm.dstDir, true);
  if (jobForm.filterOn && !jobForm.includeFilter.empty())
    text += "\n<Include> " + DisplayUtf8(jobForm.includeFilter, true);
  if (jobForm.filterOn && !jobForm.excludeFilter.empty())
    text += "\n<Exclude> " + DisplayUtf8(jobForm.excludeFilter, true);
  text += "\n<Command> " + utf::Encode(cmdList[jobForm.cmdIndex].DisplayText());

  const uint64_t f = jobSpec.flags;
  const uint32_t vf = jobSpec.verifyFlags;
  if ((f & (JF_WITH_ACL | JF_WITH_ALTSTREAM | JF_WIPE_DEL | JF_WIPE_DEL_NSA) ||
       vf & (VF_VERIFY | VF_VERIFY_BOTH)) &&
      jobSpec.mode != JOB_VERIFY) {
    text += " (with";
    if (jobSpec.mode == JOB_DELETE) {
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
  if (listingOnly && fileLogForListing) text += " (Listing only)";
  if (!appliedJobTitle.empty()) text += "\n<JobName> " + DisplayUtf8(appliedJobTitle, true);
  text += "\n";
  return text;
}

std::string TMainDlg::BuildResultBlock(bool forFileLog) const {
  std::string block;
  const TransferCounters& c = stats.counters;
  if (errTextWritten == 0 && c.errFiles == 0 && c.errDirs == 0) {
    block += forFileLog ? "\n No Errors\n" : " No Errors\n";
  }
  block += "\n" + progress.info;
  block += "\n\nResult : " + progress.errorCount;
  char at[64];
  StrFormatN(at, sizeof at, " at %d/%02d/%02d %02d:%02d:%02d\n\n", endTime.year, endTime.month,
             endTime.day, endTime.hour, endTime.minute, endTime.second);
  block += at;
  return block;
}

void TMainDlg::OpenFileLog() {
  if (jobForm.fileLogUse != 0 && (fileLogForListing || !listingOnly)) {
    const std::wstring logDir = settings.iniDir + L"/" + LoadResString(1160);
    std::wstring& name = jobForm.fileLogName;
    const bool bareName = name.find(L'/') == std::wstring::npos;
    if (jobForm.fileLogUse == 1 || bareName) EnsureDir(logDir.c_str());
    if (jobForm.fileLogUse == 2 && !name.empty() && bareName) name = logDir + L"/" + name;
    if (jobForm.fileLogUse != 1 && !name.empty()) {
      fileLog = plat::OpenLogFile(name, false);
    } else {
      // A new name from the start time; two jobs started in the same second get the next number.
      for (int n = 0; n < kFileLogNameTries && fileLog == plat::INVALID_HANDLE_VALUE; n++) {
        name = logDir + L"/" +
               TempFormatW(LoadResString(1159), startTime.year, startTime.month, startTime.day,
                           startTime.hour, startTime.minute, startTime.second, n);
        fileLog = plat::OpenLogFile(name, true);
      }
    }
  }
  const std::string header = BuildLogHeader(true);
  if (fileLog != plat::INVALID_HANDLE_VALUE) plat::AppendLogFile(fileLog, header.data(), header.size());
  ConsoleStatusLine(L"");
  ConsolePrint("%s", header.c_str());
}

void TMainDlg::CloseFileLog() {
  if (fileLog != plat::INVALID_HANDLE_VALUE) plat::CloseFileHandle(fileLog);
  fileLog = plat::INVALID_HANDLE_VALUE;
  if (jobForm.fileLogUse != 2) jobForm.fileLogName.clear();
}

void TMainDlg::AppendListing() {
  VBuf* buf = stats.listBuf;
  if (!buf || !buf->Buf() || buf->UsedSize() == 0) return;
  const std::string text = BufferText(*buf);
  if (listingOnly) {
    ConsoleStatusLine(L"");
    ConsolePrint("%s", text.c_str());
    if (jobSpec.fileLogMode != 0 && fileLog != plat::INVALID_HANDLE_VALUE)
      plat::AppendLogFile(fileLog, text.data(), text.size());
  } else if (fileLog != plat::INVALID_HANDLE_VALUE) {
    plat::AppendLogFile(fileLog, text.data(), text.size());
  }
  buf->SetUsedSize(0);
}

void TMainDlg::WriteErrorText() {
  if (errTextWritten == 0 || !stats.errBuf) return;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(*stats.errCs);
    text = BufferText(*stats.errBuf);
  }
  mainLog.Write(text);
  ConsoleStatusLine(L"");
  ConsolePrint("%s", text.c_str());
}

void TMainDlg::WriteJobRecord() {
  if (!jobForm.logOn) return;
  mainLog.Open(jobForm.mainLogPath);
  mainLog.Write(BuildLogHeader(true));
  WriteErrorText();
  mainLog.Write(BuildResultBlock(false));
  mainLog.Close();
}

void TMainDlg::WriteNotStartedRecord(std::string_view closing) {
  // Listing runs leave no record in the main log, whether they run or not.
  if (jobForm.logOn && !listingOnly) mainLog.Open(jobForm.mainLogPath);
  FileTimeToLocalParts(CurrentFileTime(), &startTime);
  const std::string header = BuildLogHeader(true);
  mainLog.Write(header);
  ConsoleStatusLine(L"");
  ConsolePrint("%s", header.c_str());
  // The engine's error text says why; it is taken over once per job.
  if (errTextWritten == 0 && stats.errBuf) {
    std::lock_guard<std::mutex> lock(*stats.errCs);
    errTextWritten = stats.errBuf->UsedSize();
  }
  WriteErrorText();
  mainLog.Write(closing);
  ConsolePrint("%s", std::string(closing).c_str());
  mainLog.Close();
}
