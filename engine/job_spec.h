// The description of one job, as the driver hands it to the engine.
//
// JobSpec is a plain record: the engine copies it whole at registration and afterwards changes
// only its own copy (`flags`, `cpuAffinity`, and `errorMode` gaining EM_IGNORE_ERRORS);
// registration hands the adjusted copy back in its answer (JobRegistration).
// The values of its modes and bits are the numbered options of settings/job_options.h.
#pragma once

#include <cstdint>

#include "foundation/units.h"
#include "settings/job_options.h"

class NotifyQueue;

struct JobSpec {
  uint32_t errorMode = 0;
  int32_t mode = JOB_COPY;
  int32_t overwrite = OW_SIZE_DATE;
  uint64_t flags = 0;
  uint32_t verifyFlags = 0;
  int32_t dstGraceMode = DST_GRACE_NONE;
  int64_t timeGrace = 0;     // 100-ns units
  uint32_t fileLogMode = 0;  // the driver's; the engine does not interpret it
  uint32_t debugFlags = 0;
  int64_t bufSize = 0;  // bytes
  int32_t maxOpenFiles = 256;
  int64_t maxOvlSize = kMiB;  // bytes per single asynchronous read or write
  int32_t maxOvlNum = 8;      // asynchronous operations in flight per file
  int64_t maxAttrSize = 0;    // bytes
  int64_t maxDirSize = 0;     // bytes
  int64_t maxMoveSize = 0;    // bytes
  int64_t maxDigestSize = 0;  // bytes
  int32_t maxClusterSize = 16384;
  int32_t minClusterSize = 512;
  int64_t nbMinSizeNtfs = 64 * 1024;
  int64_t nbMinSizeFat = 128 * 1024;
  int32_t linkHashSize = 300000;
  int64_t allowContFsize = 1073741824;
  NotifyQueue* notifyWnd = nullptr;  // receives the engine's notifications
  uint32_t lcid = 0;                 // stored only
  int64_t fromDate = 0;              // FILETIME; 0 = no bound
  int64_t toDate = 0;                // FILETIME; 0 = no bound
  int64_t minSize = -1;              // -1 = no bound
  int64_t maxSize = -1;              // -1 = no bound
  char driveMap[64] = {};
  char raidMap[32] = {};
  int32_t maxRunNum = 0;
  int32_t netDrvMode = 0;
  uint32_t aclReset = 0;
  int32_t cpuAffinity = 2;
};

// What registration decided about a job; the driver reads it instead of the engine's state.
struct JobRegistration {
  bool accepted = false;    // false: refused (the error text says why) or aborted meanwhile
  uint64_t driveMask = 0;   // the drive slots the job touches, with their groups
  bool renameCopy = false;  // a copy into the source's own directory under new names
  // The job as it will run: kind-specific flags settled, and cpuAffinity lowered to one
  // processor when every source is on the destination's disk.
  JobSpec job;
};
