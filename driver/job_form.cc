#include "driver/job_form.h"

#include "settings/settings.h"

JobForm DefaultJobForm(const Settings& s, int commandCount) {
  JobForm f;
  const int32_t command = s.DefaultCommand();
  f.cmdIndex = (command >= 0 && command < commandCount) ? command : 0;
  if (!s.histories[HIST_DST].empty()) f.dstDir = s.histories[HIST_DST].front();
  f.bufSizeText = std::to_wstring(s.bufsize);
  f.nonstop = s.ignore_error != 0;
  f.estimateOn = s.estimate_mode != 0;
  f.verifyOn = s.verify != 0;
  f.wipeDel = s.overwrite_del != 0;
  f.aclOn = s.acl != 0;
  f.streamOn = s.stream != 0;
  f.filterOn = false;
  f.extFilterOn = s.extend_filter != 0;
  f.speedLevel = s.speed_level;
  f.diskMode = s.disk_mode;
  f.logOn = s.is_errlog != 0;
  f.mainLogPath = s.logPath;
  f.fileLogUse = s.filelog_mode;
  f.reparseOn = s.reparse2 != 0;
  f.forceStart = s.force_start;
  f.parallelLimit = 0;
  f.skipEmptyDir = s.skip_empty_dir != 0;
  f.lowIoOn = s.lowIo != 0;
  f.linkDest = s.linkdest != 0;
  f.linkTableSize = s.max_linkhash;
  f.recreateOn = s.recreate != 0;
  f.verifyInfoOn = s.verifyInfo != 0;
  f.dlsvtMode = s.dlsvt;
  f.timeGraceMs = s.timediff_grace;
  f.finishNotify = static_cast<uint32_t>(s.finish_notify);
  f.postProcIndex = 0;
  f.autoClose = 0;
  return f;
}
