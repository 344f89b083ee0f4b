// The numbered options of a job: its mode, the overwrite rule and the bits of its error mode,
// flags and verify flags, with the copy flags a new settings file starts with.
//
// The numeric values of every enumeration and bit below are part of the contract: stored jobs,
// settings keys and the command line name them, and the engine's JobSpec (engine/job_spec.h)
// carries them. Constants only.
#pragma once

#include <cstdint>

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
