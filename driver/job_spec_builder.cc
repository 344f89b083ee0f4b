/*
 * Translates the job form and the settings into the record the engine runs from, without changing
 * either. BuildJobSpec fills in sizes and limits first, then gathers the copy flags in f and the
 * digest flags in vf; both depend on whether the start only lists, which is settled beforehand.
 * The defaults from DefaultJobFlags join the copy flags just before KindFlags trims them to the
 * job's kind.
 */
#include "driver/job_spec_builder.h"

#include <cwchar>
#include <cwctype>

#include "engine/job_kind.h"
#include "foundation/units.h"

namespace {

// The integer at the start of a text (optional sign, decimal digits; 0 without a digit), as
// the buffer-size field is read: at most its first 127 characters count.
int64_t LeadingInteger(const std::wstring& text) {
  std::wstring head = text.substr(0, 127);
  size_t i = 0;
  while (i < head.size() && iswspace(head[i])) i++;
  bool negative = false;
  if (i < head.size() && (head[i] == L'+' || head[i] == L'-')) negative = head[i++] == L'-';
  int64_t value = 0;
  for (; i < head.size() && head[i] >= L'0' && head[i] <= L'9'; i++) {
    // Stops before another digit could overflow the value. The digits read so far stand and the
    // rest are dropped, so an overlong number gives its leading digits and no error.
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (head[i] - L'0');
  }
  return negative ? -value : value;
}

// Both bits are OFF bits, so they run against the setting: 0 gives both, while 3 gives none.
uint64_t PreallocBits(int32_t preAlloc2) {
  switch (preAlloc2) {
    case 0: return JF_PREALLOC_OFF_LOW | JF_PREALLOC_OFF_HIGH;
    case 1: return JF_PREALLOC_OFF_HIGH;
    case 2: return JF_PREALLOC_OFF_LOW;
    default: return 0;
  }
}

// 4 is not assigned and gives 0 like an unknown number; the verify flags then get no algorithm bit
// from the setting.
uint32_t AlgorithmBit(int32_t hashMode) {
  switch (hashMode) {
    case 0: return VF_MD5;
    case 1: return VF_SHA1;
    case 2: return VF_SHA256;
    case 3: return VF_SHA512;
    case 5: return VF_XXHASH;
    case 6: return VF_XXH3;
    default: return 0;
  }
}

}  // namespace

bool IsListingOnlyStart(const CommandRow& command, uint32_t startFlags) {
  return (startFlags & kStartListingOnly) || command.Kind().listsOnly;
}

uint64_t DefaultJobFlags(const Settings& settings) {
  const uint64_t flags = static_cast<uint64_t>(settings.default_copy_flags) | JF_CASE_SENSITIVE;
  return flags & ~static_cast<uint64_t>(settings.default_copy_unflags);
}

bool IgnoresNameCase(const Settings& settings) {
  return (DefaultJobFlags(settings) & JF_CASE_SENSITIVE) == 0;
}

JobSpec BuildJobSpec(const JobForm& form, const Settings& s, const CommandRow& command,
                     uint32_t startFlags) {
  JobSpec js;
  const JobKind& kind = command.Kind();
  const bool listingOnly = IsListingOnlyStart(command, startFlags);

  js.mode = command.mode;
  js.overwrite = command.overwrite;
  js.errorMode = (form.noConfirmStop ? EM_NO_CONFIRM : 0) | (form.nonstop ? EM_IGNORE_ERRORS : 0);
  // Milliseconds to units of 100 ns: 2 ms become 20,000.
  js.timeGrace = form.timeGraceMs * 10000;
  js.fileLogMode = 3;
  js.debugFlags = static_cast<uint32_t>(s.debug_flags);
  // The field counts MiB: "128" gives 134,217,728 bytes, and a text without a leading number gives
  // 0.
  js.bufSize = LeadingInteger(form.bufSizeText) * kMiB;
  js.maxOvlSize = int64_t{s.max_ovlsize} * kMiB;
  js.maxAttrSize = int64_t{s.max_attrsize2} * kMiB;
  js.maxDirSize = int64_t{s.max_dirsize2} * kMiB;
  js.maxMoveSize = int64_t{s.max_movesize} * kMiB;
  js.maxDigestSize = int64_t{s.max_digestsize} * kMiB;
  js.maxOvlNum = s.max_ovlnum3;
  js.maxOpenFiles = s.max_openfiles;
  js.maxClusterSize = s.max_clustersize;
  js.minClusterSize = s.min_clustersize;
  js.allowContFsize = s.allow_cont_fsize;
  js.nbMinSizeNtfs = s.nonbuf_minsize_ntfs2 * 1024;
  js.nbMinSizeFat = s.nonbuf_minsize_fat * 1024;
  js.linkHashSize = form.linkTableSize;
  // A limit of 0 in the form means none was given there, so the settings decide.
  js.maxRunNum = form.parallelLimit ? form.parallelLimit : s.max_runnum;
  js.dstGraceMode = form.dlsvtMode;
  // JobRun::ApplyLimits overwrites only the limits whose text is filled in, so a job without them
  // keeps these values.
  js.fromDate = 0, js.toDate = 0, js.minSize = -1, js.maxSize = -1;
  // copy() adds no terminator. Text beyond the array's size less one is cut, and the end of the
  // string relies on what the array already holds.
  s.driveMap.copy(js.driveMap, sizeof js.driveMap - 1);
  s.raidMap.copy(js.raidMap, sizeof js.raidMap - 1);
  js.netDrvMode = s.netdrv_mode;
  js.aclReset = static_cast<uint32_t>(s.acl_reset);
  // Two processors serve a reading main thread and the write thread; other kinds use one.
  js.cpuAffinity = (s.cpuAffinity == 2 && kind.main != MainBody::kReadSide) ? 1 : s.cpuAffinity;

  uint64_t f = 0;
  // A job gets at most one of the two listing flags here, since a listing-only start never takes
  // JF_LISTING.
  if (!listingOnly && form.fileLogUse != 0) f |= JF_LISTING;
  if (listingOnly) f |= JF_LISTING_ONLY;
  // Kind-specific flags are set from the form and the settings here, and the kind keeps the
  // ones it takes (KindFlags below).
  if (form.estimateOn && !listingOnly) f |= JF_ESTIMATE;
  if (form.wipeDel) f |= s.nsa_del ? JF_WIPE_DEL_NSA : JF_WIPE_DEL;
  if (s.deldir_with_filter) f |= JF_DELDIR_WITH_FILTER;
  if (form.skipEmptyDir && form.filterOn) f |= JF_SKIP_EMPTYDIR;
  if (!form.reparseOn) f |= JF_FOLLOW_REPARSE;
  if (s.serial_move) f |= JF_SERIAL_MOVE;
  if (s.serial_verify_move) f |= JF_SERIAL_VERIFY_MOVE;
  if (form.diskMode == 2) f |= JF_FIX_DIFFDISK;
  if (form.diskMode == 1) f |= JF_FIX_SAMEDISK;
  if (s.del_sync) f |= JF_DEL_BEFORE_COPY;
  f |= PreallocBits(s.preAlloc2);
  if (form.aclOn) f |= JF_WITH_ACL;
  if (form.streamOn) f |= JF_WITH_ALTSTREAM;
  if (form.linkDest) f |= JF_RESTORE_HARDLINK;
  if (form.recreateOn) f |= JF_RECREATE;
  if (!s.large_fetch) f |= JF_NO_LARGE_FETCH;
  if (s.streamerr_log) f |= JF_REPORT_STREAM_ERROR;
  if (s.aclerr_log) f |= JF_REPORT_ACL_ERROR;
  if (s.is_autoslow_io2) f |= JF_AUTOSLOW_IO;
  if (s.is_samedir_rename) f |= JF_SAMEDIR_RENAME;
  if (s.writeshare_open) f |= JF_WRITESHARE_OPEN;
  if (s.no_sacl) f |= JF_NO_SACL;
  if (s.is_readosbuf) f |= JF_READ_OSCACHE;
  if (s.write_truncate) f |= JF_WRITE_TRUNCATE;
  // The unflags are masked out of f here and out of the defaults in DefaultJobFlags, so neither
  // side can bring such a flag back before KindFlags sees the set.
  js.flags =
      KindFlags(kind, (f & ~static_cast<uint64_t>(s.default_copy_unflags)) | DefaultJobFlags(s));

  uint32_t vf = 0;
  if (kind.readsContents) {
    // The form's verify choice counts only for a job that really runs. A listing verifies only
    // when its kind does, so a copy that merely lists skips this block even with verifyOn set.
    if ((!listingOnly && form.verifyOn) || (listingOnly && kind.verifies)) {
      vf = s.verifyMode == 1 ? VF_VERIFY_BOTH : VF_VERIFY;
      if (s.verifyRemove == 1) vf |= VF_ONERR_ACTION1;
      if (s.verifyRemove == 2) vf |= VF_ONERR_ACTION2;
      if (s.verifyRemove == 3) vf |= VF_ONERR_ACTION3;
      if (form.verifyInfoOn) vf |= VF_VERIFYINFO;
    }
    // The kind's own flags come before the test for 0: hashAdd asks for a digest only when nothing
    // else did, and the algorithm is added only when there is something to compute.
    vf |= kind.forcedVerifyFlags;
    if (vf == 0 && s.hashAdd) vf = VF_DIGEST_ONLY;
    if (vf != 0) vf |= AlgorithmBit(s.hash_mode3);
  }
  js.verifyFlags = vf;
  return js;
}
