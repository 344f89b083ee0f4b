/*
 * Composes the header that opens a log record and sends each message to both the main log and the
 * console. ShowMessage joins caption and text and hands the result to WriteLogMessage, which gets
 * the header from BuildLogHeader, appends one record to the log and then repeats header and text
 * on the console. The header depends on jobRun and jobForm, so it changes once a job exists.
 */
#include "driver/log_message.h"

#include "driver/main_dlg.h"
#include "driver/usage.h"
#include "foundation/text_format.h"
#include "foundation/utf.h"
#include "platform/console.h"
#include "platform/file_ops.h"

std::string LogRuleEquals() { return std::string(49, '='); }
std::string LogRuleDashes() { return std::string(49, '-'); }

std::string TMainDlg::BuildLogHeader(bool withFileLog) const {
  // During a job its records and messages carry the job's start and its lines.
  const SystemTime& start = jobRun ? jobRun->StartTime() : startTime;
  // Named so that jobText has an object to refer to while there is no job.
  const std::string noJob;
  const std::string& jobText = jobRun ? jobRun->JobText() : noJob;
  char line[256];
  StrFormatN(line, sizeof line, "%s\n%s(ver%s%s) start at %d/%02d/%02d %02d:%02d:%02d\n",
             LogRuleEquals().c_str(), utf::Encode(kProgramName).c_str(),
             utf::Encode(kVersionText).c_str(), plat::IsSuperUser() ? " (Admin)" : "", start.year,
             start.month, start.day, start.hour, start.minute, start.second);
  std::string header = line;
  header += jobText;
  bool fileLogLine = withFileLog && !jobForm.fileLogName.empty();
  if (fileLogLine) header += "<FileLog> " + DisplayUtf8(jobForm.fileLogName, true) + "\n";
  const int post = jobForm.postProcIndex;
  // Index 0 and indexes outside the list add no line: with three actions, only 1 and 2 do.
  if (post >= 1 && post < static_cast<int>(settings.finishActions.size())) {
    const wchar_t* title = settings.finishActions[static_cast<size_t>(post)].title.s();
    header += "<PostPrc> " + DisplayUtf8(std::wstring_view(title ? title : L""), true) + "\n" +
              LogRuleDashes() + "\n";
  } else if (!jobText.empty() || fileLogLine) {
    header += LogRuleDashes() + "\n";
  }
  return header;
}

int TMainDlg::ShowMessage(const std::wstring& text, const std::wstring& caption) {
  std::wstring msg = caption.empty() ? text : caption + L": " + text;
  // The limit covers the caption too: a caption of 10 characters and the ": " leave 2035 for the
  // text.
  if (msg.size() > kMaxMessageChars) msg.resize(kMaxMessageChars);
  WriteLogMessage(msg);
  return 2;  // cancel
}

void TMainDlg::WriteLogMessage(const std::wstring& text) {
  lastMessage = text;
  const std::string header = BuildLogHeader(true);
  if (jobForm.logOn && mainLog.Open(jobForm.mainLogPath)) {
    std::string record = header;
    record += CrLfToLf(DisplayUtf8(text));
    record += "\n\n";
    mainLog.Write(record);
  }
  ConsolePrint("%s", header.c_str());
  ConsoleStatusLine(L"");
  ConsolePrintErrW(L"%ls: %ls\n", kProgramName, text.c_str());
  // Open accepts a record that is already open, so this also ends one a caller had begun.
  mainLog.Close();
}
