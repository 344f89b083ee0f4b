// The life of the engine object and of one job in it: construction, registration, buffers,
// threads, the end of a job, and the driver's controls (stats, suspend, resume).
#include "engine/tarnwick.h"

#include "platform/process_info.h"

Tarnwick::Tarnwick()
    : srcPath(new wchar_t[kPathBufLen]()),
      dstPath(new wchar_t[kPathBufLen]()),
      confirmPath(new wchar_t[kPathBufLen]()) {
  hasBackupPriv = plat::HasCapability(plat::Capability::DacReadSearch);
  hasSecurityPriv = plat::HasCapability(plat::Capability::SysAdmin);
  mainBuf.SetExcludeFromDump(true);
  registry.Open();
  drives.SetRegistry(&registry);
  registry.SetDriveGroups(&drives);
}

Tarnwick::~Tarnwick() {
  EndJob();
  registry.Close();
}

void Tarnwick::FatalError(const wchar_t* message, const wchar_t* path) {
  ConfirmErr(message, path, CEF_STOP | CEF_NOSYSMSG);
}
