// The description of one job, as the driver hands it to the engine.
//
// JobSpec is a plain record: the engine copies it whole at registration and afterwards changes
// only its own copy (`flags`, `cpuAffinity`, and `errorMode` gaining EM_IGNORE_ERRORS);
// registration hands the adjusted copy back in its answer (JobRegistration).
// The numeric values of every enumeration and bit below are part of the contract: stored jobs,
// settings keys and the command line name them.
#pragma once

#include <cstdint>

#include "foundation/units.h"

class NotifyQueue;

// ErrorMode bits (`JobSpec::errorMode`).
constexpr uint32_t EM_IGNORE_ERRORS = 0x1;  // report errors and pass over them without asking
constexpr uint32_t EM_NO_CONFIRM = 0x2;     // never ask: an error that is not ignored stops the job

enum JobMode : int32_t {
  JOB_COPY = 1,
  JOB_SYNC = 2,
  JOB_MOVE = 3,
  JOB_DELETE = 5,
  JOB_VERIFY = 6,
  JOB_VERIFY_INFO_READ = 7,
  JOB_VERIFY_INFO_CHECK = 8,
  JOB_TEST_WRITE = 9,
};

// When an existing destination file is replaced.
enum OverwriteMode : int32_t {
  OW_NO_OVERWRITE = 1,  // never
  OW_SIZE_DATE = 2,     // size differs, or the times differ by more than the allowance
  OW_NEWER = 3,         // the source is newer by more than the allowance
  OW_ALWAYS = 5,        // always
};

// JobFlags (`JobSpec::flags`).
constexpr uint64_t JF_CONTINUE_AFTER_READ_ERROR = 0x1;
constexpr uint64_t JF_READ_OSCACHE = 0x2;
constexpr uint64_t JF_WRITE_OSCACHE = 0x4;
constexpr uint64_t JF_ESTIMATE = 0x8;
constexpr uint64_t JF_SAMEDIR_RENAME = 0x10;
constexpr uint64_t JF_SKIP_EMPTYDIR = 0x20;
constexpr uint64_t JF_FIX_SAMEDISK = 0x40;
constexpr uint64_t JF_FIX_DIFFDISK = 0x80;
constexpr uint64_t JF_AUTOSLOW_IO = 0x100;
constexpr uint64_t JF_WITH_ACL = 0x200;
constexpr uint64_t JF_WITH_ALTSTREAM = 0x400;
constexpr uint64_t JF_WIPE_DEL = 0x800;
constexpr uint64_t JF_WIPE_DEL_NSA = 0x1000;
constexpr uint64_t JF_WIPE_STRONG_RANDOM = 0x2000;
constexpr uint64_t JF_FOLLOW_REPARSE = 0x4000;
constexpr uint64_t JF_COMPARE_CTIME = 0x8000;
constexpr uint64_t JF_SERIAL_MOVE = 0x10000;
constexpr uint64_t JF_SERIAL_VERIFY_MOVE = 0x20000;
constexpr uint64_t JF_RESTORE_HARDLINK = 0x40000;
constexpr uint64_t JF_RECREATE = 0x80000;
constexpr uint64_t JF_DELDIR_WITH_FILTER = 0x100000;
constexpr uint64_t JF_NET_NO_OVERLAP = 0x200000;
constexpr uint64_t JF_NO_LARGE_FETCH = 0x400000;
constexpr uint64_t JF_WRITESHARE_OPEN = 0x800000;
constexpr uint64_t JF_LISTING = 0x1000000;
constexpr uint64_t JF_LISTING_ONLY = 0x2000000;
constexpr uint64_t JF_REPORT_ACL_ERROR = 0x20000000;
constexpr uint64_t JF_REPORT_STREAM_ERROR = 0x40000000;
constexpr uint64_t JF_NO_SACL = 0x100000000;
constexpr uint64_t JF_WRITE_TRUNCATE = 0x200000000;
constexpr uint64_t JF_CASE_SENSITIVE = 0x400000000;
constexpr uint64_t JF_DEL_BEFORE_COPY = 0x800000000;
constexpr uint64_t JF_PREALLOC_OFF_LOW = 0x1000000000;
constexpr uint64_t JF_PREALLOC_OFF_HIGH = 0x2000000000;

// Names that differ only in letter case are different files here, so the default copy flags
// of the settings carry JF_CASE_SENSITIVE.
constexpr uint64_t kDefaultCopyFlags = JF_CASE_SENSITIVE;

// VerifyFlags (`JobSpec::verifyFlags`).
constexpr uint32_t VF_MD5 = 0x1;
constexpr uint32_t VF_SHA1 = 0x2;
constexpr uint32_t VF_SHA256 = 0x4;
constexpr uint32_t VF_SHA512 = 0x8;
constexpr uint32_t VF_XXHASH = 0x20;
constexpr uint32_t VF_XXH3 = 0x40;
constexpr uint32_t VF_VERIFY = 0x100;
constexpr uint32_t VF_VERIFY_BOTH = 0x200;
constexpr uint32_t VF_DIGEST_ONLY = 0x400;
constexpr uint32_t VF_ONERR_ACTION1 = 0x1000;
constexpr uint32_t VF_ONERR_ACTION2 = 0x2000;
constexpr uint32_t VF_ONERR_ACTION3 = 0x4000;
constexpr uint32_t VF_VERIFYINFO = 0x10000;
constexpr uint32_t VF_INFO_READ = 0x20000;
constexpr uint32_t VF_INFO_CHECK = 0x40000;

// The one-hour daylight-saving allowance in time comparisons (`JobSpec::dstGraceMode`).
enum : int32_t { DST_GRACE_NONE = 0, DST_GRACE_AUTO = 1, DST_GRACE_ALWAYS = 2 };

struct JobSpec {
  uint32_t errorMode = 0;
  int32_t mode = JOB_COPY;
  int32_t overwrite = OW_SIZE_DATE;
  uint64_t flags = 0;
  uint32_t verifyFlags = 0;
  int32_t dstGraceMode = DST_GRACE_NONE;
  int64_t timeGrace = 0;        // 100-ns units
  uint32_t fileLogMode = 0;     // the driver's; the engine does not interpret it
  uint32_t debugFlags = 0;
  int64_t bufSize = 0;          // bytes
  int32_t maxOpenFiles = 256;
  int64_t maxOvlSize = kMiB;    // bytes per single asynchronous read or write
  int32_t maxOvlNum = 8;        // asynchronous operations in flight per file
  int64_t maxAttrSize = 0;      // bytes
  int64_t maxDirSize = 0;       // bytes
  int64_t maxMoveSize = 0;      // bytes
  int64_t maxDigestSize = 0;    // bytes
  int32_t maxClusterSize = 16384;
  int32_t minClusterSize = 512;
  int64_t nbMinSizeNtfs = 64 * 1024;
  int64_t nbMinSizeFat = 128 * 1024;
  int32_t linkHashSize = 300000;
  int64_t allowContFsize = 1073741824;
  NotifyQueue* notifyWnd = nullptr;  // receives the engine's notifications
  uint32_t lcid = 0;            // stored only
  int64_t fromDate = 0;         // FILETIME; 0 = no bound
  int64_t toDate = 0;           // FILETIME; 0 = no bound
  int64_t minSize = -1;         // -1 = no bound
  int64_t maxSize = -1;         // -1 = no bound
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
