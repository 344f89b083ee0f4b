// Registering a job: the checks on its description, its drives, its filters and the
// resolution of its paths, in the order the driver relies on.
#include "engine/tarnwick.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/digest_type.h"
#include "engine/job_kind.h"

#include "foundation/case_map.h"
#include "foundation/text_format.h"
#include "foundation/units.h"
#include "foundation/utf.h"
#include "platform/debug_log.h"
#include "platform/paths.h"

namespace {

// This floor applies on top of the need worked out from the read settings, so a job with few,
// small reads still has to bring 512 KiB.
constexpr int64_t kMinBufSize = 512 * 1024;
constexpr const wchar_t* kSourcesShareADestination =
    L"Two sources of one name would be written to one destination entry";

// The answer to a job that was refused; the error text says why.
JobRegistration Refused() { return JobRegistration{}; }

}  // namespace

// The checks run from cheap to costly, and the first that fails ends the registration. By then
// state.job, the lists and the filters already hold the new job, so a refusal does not bring the
// previous one back.
JobRegistration Tarnwick::RegisterJob(const JobSpec& job, const PathArray& srcs,
                                      const PathArray& dsts, const PathArray& includes,
                                      const PathArray& excludes) {
  // A reference into the engine's state: later changes to js, such as the adjusted flags and
  // cpuAffinity, are what the engine works with and what the caller gets back in decided.job.
  JobSpec& js = state.job;
  js = job;
  const JobKind& kind = JobKindOf(js.mode);
  notify = js.notifyWnd;
  state.errorMode = js.errorMode;
  SetCaseSensitivePaths((js.flags & JF_CASE_SENSITIVE) != 0);

  srcList = srcs;
  dstList = dsts;
  timeGrace = js.timeGrace;
  state.isAbort = 0;
  state.isStarted = 0;
  isRenameCopy = false;
  driveMask = 0;

  // The state switches below must be read after this line, since they follow the flags as the job
  // kind adjusts them, not as the caller passed them.
  js.flags = KindFlags(kind, js.flags);
  state.isListing = (js.flags & (JF_LISTING | JF_LISTING_ONLY)) != 0;
  state.isListingOnly = (js.flags & JF_LISTING_ONLY) != 0;
  state.isPreSearch = (js.flags & JF_ESTIMATE) != 0;
  state.isDeletePass = (js.flags & JF_DEL_BEFORE_COPY) != 0;
  state.isExecPhase = !state.isListingOnly && !state.isPreSearch;
  maxReadSize = maxDigestReadSize = maxWriteSize = js.maxOvlSize;
  overlapFlag = js.maxOvlNum > 1;

  filters.ResetFilters();
  includeList.clear();
  excludeList.clear();
  for (int i = 0; i < const_cast<PathArray&>(includes).Count(); i++)
    includeList.push_back(includes.Path(i));
  for (int i = 0; i < const_cast<PathArray&>(excludes).Count(); i++)
    excludeList.push_back(excludes.Path(i));
  filters.SetJob(
      FilterJob{includeList, excludeList, js.flags, js.fromDate, js.toDate, js.minSize, js.maxSize},
      srcList.Count());
  filters.BindPathBuffer(FP_SRC, srcPath.get(), kPathBufLen);
  filters.BindPathBuffer(FP_DST, dstPath.get(), kPathBufLen);
  filters.BindPathBuffer(FP_CONFIRM, confirmPath.get(), kPathBufLen);
  // One fresh record per source, under the same index as in srcList. An empty dstName marks a
  // source that takes no part in the name comparison of LandsApart.
  sources.assign(srcList.Count(), SourceRecord{});
  srcPropRoot.clear();

  bool listingOnly = state.isListingOnly;
  if (!listingOnly && kind.writeThread) {
    // Room for two full rounds of overlapped reads, each with 16 KiB extra, in whole MiB. With
    // maxOvlSize 1 MiB and maxOvlNum 4 that is 8519680 bytes (8.125 MiB), so 9 MiB are asked for.
    int64_t need = RoundUp((js.maxOvlSize + 16384) * js.maxOvlNum * 2, kMiB);
    if (js.bufSize < need || js.bufSize < kMinBufSize) {
      ConfirmErr(TempFormatW(L"Too small Main Buffer.\n need %lldMB or over",
                             static_cast<long long>(need / kMiB)),
                 nullptr, CEF_STOP | CEF_NOSYSMSG);
      return Refused();
    }
  }
  // This tests the caller's own flags in `job`, because js.flags has been through KindFlags by
  // now.
  if ((job.flags & JF_FOLLOW_REPARSE) && kind.removesSources) {
    ConfirmErr(L"Illegal Flags (junction/symlink)", nullptr, CEF_STOP | CEF_NOSYSMSG);
    return Refused();
  }
  // The algorithm digests are made and listed with.
  const bool digests =
      kind.verifies ||
      (js.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH | VF_DIGEST_ONLY | VF_INFO_CHECK));
  state.srcDigestType = state.dstDigestType =
      digests ? DigestTypeForFlags(js.verifyFlags) : DT_NONE;

  drives.Reset(js.netDrvMode);
  drives.ApplyMaps(utf::Decode(js.driveMap).c_str(), utf::Decode(js.raidMap).c_str());
  if (kind.paths != PathPlan::kDestinationOnly) {
    for (int i = 0; i < srcList.Count(); i++) RegisterDrive(srcList.Path(i));
  }
  if (kind.needsDestination && dstList.Count() > 0) RegisterDrive(dstList.Path(0));
  // The loop tests the unexpanded driveMask and collects into a second mask, so groups are
  // followed one level only. With bits 0 and 2 set and GroupMask(0) giving bits 0 and 1, bit 1 is
  // added but its own group is not looked up.
  uint64_t expanded = driveMask;
  for (int bit = 0; bit < 64; bit++) {
    if (driveMask & (1ULL << bit)) expanded |= drives.GroupMask(bit);
  }
  driveMask = expanded;

  if (!ResolvePaths(kind)) return Refused();
  JobRegistration decided;
  // An abort raised during the steps above turns the job down even though its paths were resolved.
  decided.accepted = !state.Aborted();
  decided.driveMask = driveMask;
  decided.renameCopy = isRenameCopy;
  decided.job = js;
  return decided;
}

// Two sources of one name would be written to one destination entry: a Move would remove the
// first source after the second had overwritten its copy, and a Sync would mirror only the
// second. Such a job is refused before anything is written.
bool Tarnwick::SourcesLandApart() {
  for (size_t i = 0; i < sources.size(); i++) {
    if (!LandsApart(i, true, true)) return false;
  }
  return true;
}

// Compares a source with the earlier ones only, so the later of two equal names is the one that
// fails. For "a", "b", "A" on a case-insensitive destination, indexes 0 and 1 pass and 2 fails.
// `report` shows the message; `stop` matters only together with it.
bool Tarnwick::LandsApart(size_t index, bool report, bool stop) {
  // The destination's traits decide, because that is where the names would meet.
  const bool foldCase = (dstTraits & VT_CASE_INSENSITIVE) != 0;
  const auto key = [&](const std::wstring& name) {
    std::wstring k = name;
    if (foldCase) UpperCaseInPlace(k.data(), k.size());
    return k;
  };
  const std::wstring& name = sources[index].dstName;
  const std::wstring mine = key(name);
  for (size_t j = 0; j < index; j++) {
    if (sources[j].dstName.empty() || key(sources[j].dstName) != mine) continue;
    if (report) {
      std::wstring path(dstPath.get(), static_cast<size_t>(dstBaseLen));
      if (path.empty() || path.back() != L'/') path += L'/';
      path += name;
      ConfirmErr(kSourcesShareADestination, path.c_str() + dstPrefixLen,
                 (stop ? CEF_STOP : 0) | CEF_NOSYSMSG);
    }
    return false;
  }
  return true;
}

bool Tarnwick::ResolvePaths(const JobKind& kind) {
  JobSpec& js = state.job;
  // With an absolute pattern in the filters every source is resolved up front; otherwise the plans
  // below may stop after the first one.
  bool allSources = filters.hasAbsolutePattern();
  switch (kind.paths) {
    case PathPlan::kSourcesOnly:
      for (int i = 0; i < srcList.Count(); i++) {
        if (!InitDeletePath(i)) return false;
        if (!allSources) break;
      }
      return true;
    case PathPlan::kBesideSource: {
      std::wstring parent;
      if (srcList.Count() == 0 || !ParentDir(srcList.Path(0), &parent)) return false;
      // The caller's destination list is replaced before InitDstPath runs: a parent of "/data"
      // becomes the single entry "/data/".
      dstList.Reset();
      dstList.AddPath((parent + L"/").c_str());
      if (!InitDstPath()) return false;
      for (int i = 0; i < srcList.Count(); i++) {
        if (!InitSrcPath(i, nullptr)) return false;
        if (!allSources) break;
      }
      return true;
    }
    case PathPlan::kDestinationOnly: {
      // "/" stands in as the only source while the paths are set up. The result is kept in `ok` so
      // that the caller's list is put back on failure too.
      PathArray callerSources = srcList;
      srcList.Reset();
      srcList.AddPath(L"/");
      bool ok = InitDstPath() && InitSrcPath(0, nullptr);
      srcList = callerSources;
      return ok;
    }
    case PathPlan::kSourceToDestination: {
      if (!InitDstPath()) return false;
      bool sameDrive = false;
      if (!InitSrcPath(0, &sameDrive)) return false;
      bool allSame = sameDrive;
      // Sync and Move refuse overlapping sources before anything is removed: every source is
      // checked now, not only when its turn comes.
      const bool removes = kind.removesSources || kind.removesFromDestination;
      // Later sources are also visited when only the affinity depends on them: value 2 drops to 1
      // only if every source reported the same drive. A single source skips the loop and is
      // decided by its own answer.
      if (allSources || removes || (js.cpuAffinity == 2 && sameDrive)) {
        for (int i = 1; i < srcList.Count(); i++) {
          if (!InitSrcPath(i, &sameDrive)) return false;
          allSame = allSame && sameDrive;
        }
        if (js.cpuAffinity == 2 && allSame) {
          js.cpuAffinity = 1;
          DebugPrintW(L"cpuAffinity 2 to 1\n");
        }
      }
      // Has to come after the loop, which for a removing job has passed every source through
      // InitSrcPath; the name check looks at all records.
      return !removes || SourcesLandApart();
    }
  }
  // Reached only by a plan value that no case handles, which refuses the job.
  return false;
}
