// The job execution: where the parsed command line becomes a job for the engine.
#include "driver/main_dlg.h"
#include "foundation/console.h"
#include "foundation/utf.h"

namespace {

std::wstring Shown(const std::wstring& name) { return utf::Decode(DisplayUtf8(name, true)); }

}  // namespace

bool TMainDlg::ExecuteJob(JobForm& form) {
  // The engine cannot run a job in this build yet: its data path is not there. The job would
  // be prepared from form and the settings, registered with the engine and started here; for
  // now the job that was asked for is only reported.
  std::wstring text = L"jobs are not available in this build yet; the command line asked for:\n<Command> ";
  text += cmdList[form.cmdIndex].name;
  for (const std::wstring& src : form.srcList) text += L"\n<Source> " + Shown(src);
  if (!form.dstDir.empty()) text += L"\n<DestDir> " + Shown(form.dstDir);
  ShowMessage(text, L"Not implemented");
  successFlag = false;
  return false;
}
