// The source scan: the passes of a job, the depth-first walk over each source tree, the
// listings of source and destination directories, the overwrite decision, the queue of
// directories not yet created, and the deletion of destination entries a Sync no longer has.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <limits>
#include <optional>
#include <tuple>
#include <unordered_set>

#include "engine/worker_pool.h"
#include "engine/move_list.h"
#include "engine/read_side.h"
#include "engine/reg_exp.h"
#include "engine/tree_delete.h"
#include "foundation/case_map.h"
#include "foundation/file_time.h"
#include "foundation/make_hash.h"
#include "foundation/text_format.h"
#include "foundation/utf.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/error.h"
#include "platform/file_meta.h"
#include "platform/local_time.h"
#include "platform/source_read.h"
#include "platform/volume_info.h"

namespace {

constexpr uint64_t kStatGrowStep = 256 * 1024;
constexpr uint64_t kStatLowWater = 1260;
constexpr uint64_t kIdxGrowStep = 64 * 1024;
constexpr const wchar_t* kCaseCollision =
    L"Not copied: the destination ignores case and another name here differs only in case";
constexpr const wchar_t* kDstIsSourceDir =
    L"Destination directory is a source directory (left as it is)";
constexpr const wchar_t* kMountInDestination =
    L"Not synced: another file system is mounted at this destination directory (left as it is)";
constexpr const wchar_t* kDirLoop =
    L"Not copied: the directory leads back to a directory above it (a loop)";
constexpr const wchar_t* kEntryInTheWay =
    L"Not copied: the destination has a file where the source has a directory (left as it is)";
constexpr const wchar_t* kLeftOutInDirsWay =
    L"Not copied: the destination has an entry the filters leave out where the source has a "
    L"directory (left as it is)";
constexpr const wchar_t* kLeftOutDirInTheWay =
    L"Not copied: the destination has a directory where the source has a file or a link, and "
    L"the filters leave out that directory or entries in it (left as it is)";
// File times are counted in units of 100 ns, so one second is 10,000,000 and one hour is 3600
// times that, 36,000,000,000.
constexpr int64_t kTwoSeconds = 20000000;
constexpr int64_t kOneSecond = 10000000;
constexpr int64_t kOneHour = 36000000000LL;
constexpr uint32_t kFineTimeKinds = VT_NTFS | VT_REFS | VT_POSIX;

// Adds without wrapping: a sum past either end of the range sticks at that end. The time rules
// shift times read from disk by a grace or an hour, and a wrapped sum would turn a far-future time
// into a far-past one and reverse the decision.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Both ends are inclusive, so with a grace of 0 only an equal time is in range. g is expected to
// be zero or positive, because a negative one would make the range empty.
bool InRange(int64_t v, int64_t center, int64_t g) {
  return v >= SatAdd(center, -g) && v <= SatAdd(center, g);
}

// A record's fixed part is followed by its name; records are laid end to end in a buffer.
FileStat* RecordAt(VBuf& buf, uint64_t offset) {
  // Callers step through a buffer by adding each record's statSize to the offset. That size covers
  // the hashed tail when there is one, whereas minStatSize does not and would land inside the
  // record.
  return reinterpret_cast<FileStat*>(buf.Buf() + offset);
}

bool HasWildcard(const wchar_t* s) { return wcspbrk(s, L"*?[") != nullptr; }

}  // namespace

// ---- The overwrite decision.

int64_t EffectiveGrace(const TimeRule& rule, int64_t srcTime, int64_t dstTime) {
  // The stated grace is enough only when both file systems keep fine times and neither is remote.
  // For other pairs a time that falls on a whole second is taken as a sign of coarse storage, and
  // the grace is widened below.
  const bool fine = (rule.srcTraits & kFineTimeKinds) && (rule.dstTraits & kFineTimeKinds);
  const bool remote = ((rule.srcTraits | rule.dstTraits) & VT_REMOTE) != 0;
  const bool srcWhole = srcTime % kOneSecond == 0;
  const bool dstWhole = dstTime % kOneSecond == 0;
  int64_t g = rule.grace;
  if (fine && !remote) {
    // A destination that keeps whole seconds only, fed from one that keeps fractions.
    if ((rule.srcTraits & VT_POSIX) && (rule.dstTraits & VT_POSIX) && dstWhole && !srcWhole) {
      // Example: a source at 5.7 s was stored as 5.0 s. With a grace of 0 the pair would differ on
      // each run and be copied again; with one second, 5.0 lies within 4.7 to 6.7 and counts as
      // equal.
      g = std::max(g, kOneSecond);
    }
    return g;
  }
  // One time on a whole second is enough here. A source of 5.3 s against a stored 6.0 s then gets
  // two seconds of grace and matches. A configured grace above two seconds is kept, never cut
  // down.
  if (g <= kTwoSeconds && (srcWhole || dstWhole)) return kTwoSeconds;
  return g;
}

int CompareTimesRule(const TimeRule& rule, const FileStat& src, const FileStat& dst) {
  if (rule.overwrite == OW_NO_OVERWRITE) return 0;
  if (rule.overwrite == OW_ALWAYS) return 1;
  if (rule.overwrite != OW_SIZE_DATE && rule.overwrite != OW_NEWER) return -1;

  // Birth times cannot be set on a copy: compare them only where both sides have one.
  const bool byCtime = (rule.flags & JF_COMPARE_CTIME) && src.hasBtime && dst.hasBtime;
  const int64_t s = byCtime ? src.ctime : src.mtime;
  const int64_t d = byCtime ? dst.ctime : dst.mtime;
  const bool utc = (rule.srcTraits & kFineTimeKinds) && (rule.dstTraits & kFineTimeKinds);
  const bool hourAllowed =
      rule.dstGraceMode == DST_GRACE_ALWAYS || (rule.dstGraceMode == DST_GRACE_AUTO && !utc);
  const int64_t g = EffectiveGrace(rule, s, d);
  // Where both sides keep nanoseconds and no allowance applies, times alike to the 100-ns unit
  // still differ below it: a copy carries them exactly, so a file changed within the same
  // tenth of a microsecond is not taken for its copy (which a Move would then remove).
  const bool toTheNanosecond = g == 0 && (rule.srcTraits & VT_POSIX) &&
                               (rule.dstTraits & VT_POSIX) &&
                               !((rule.srcTraits | rule.dstTraits) & VT_REMOTE);
  const int srcNs = byCtime ? src.ctimeNs : src.mtimeNs;
  const int dstNs = byCtime ? dst.ctimeNs : dst.mtimeNs;
  const int subUnit = toTheNanosecond && s == d ? srcNs - dstNs : 0;

  if (rule.overwrite == OW_SIZE_DATE) {
    if (src.fileSize != dst.fileSize) return 1;
    if (InRange(d, s, g)) return subUnit != 0 ? 1 : 0;
    if (!hourAllowed) return 1;
    if (InRange(d, SatAdd(s, kOneHour), g) || InRange(d, SatAdd(s, -kOneHour), g)) return 0;
    return 1;
  }
  if (subUnit > 0) return 1;
  if (SatAdd(s, -g) <= d) return 0;
  if (hourAllowed && SatAdd(SatAdd(s, -g), -kOneHour) <= d) return 0;
  return 1;
}

TimeRule ReadSide::Rule() const {
  TimeRule r;
  r.overwrite = e.state.job.overwrite;
  r.flags = e.state.job.flags;
  r.dstGraceMode = e.state.job.dstGraceMode;
  r.srcTraits = e.srcTraits;
  r.dstTraits = e.dstTraits;
  r.grace = e.timeGrace;
  return r;
}

// On an unknown mode this returns false, which by itself reads as "up to date". CompareFile
// therefore tests for an abort right after the comparison, before it acts on the answer.
bool ReadSide::CompareTimes(const FileStat& src, const FileStat& dst) {
  int r = CompareTimesRule(Rule(), src, dst);
  if (r < 0) {
    e.ConfirmErr(L"Illegal overwrite mode", nullptr, CEF_STOP | CEF_NOSYSMSG);
    return false;
  }
  return r == 1;
}

// Needs the job's flag, support on both volumes and a link table that was set up. CompareFile asks
// this before it registers a skipped file in that table.
bool ReadSide::HardLinksOn() const {
  return (e.state.job.flags & JF_RESTORE_HARDLINK) && (e.srcTraits & VT_HARDLINK) &&
         (e.dstTraits & VT_HARDLINK) && linkTblReady;
}

bool ReadSide::SameDiskListing() const { return e.isSameDrive; }

// ---- Requests.

bool ReadSide::SendStat(int32_t cmd, FileStat* stat) {
  // Sends only the first minStatSize bytes of the record. The upper-case name that MakeStat puts
  // behind them serves lookups on this side and is not part of the request.
  return e.SendReq(cmd, nullptr, stat, static_cast<uint32_t>(stat->minStatSize));
}

bool ReadSide::SendEmpty(int32_t cmd) { return e.SendReq(cmd, nullptr, nullptr, 0); }

// The job's start; when the destination directory stands for one source directory (its
// contents are copied into it), with that directory's record, so that a destination directory
// the job makes gets the source's mode and times as every other directory does.
bool ReadSide::SendStart() {
  const bool oneDirectory = e.srcList.Count() == 1 && !e.sources.empty() &&
                            e.sources[0].allEntries && !e.state.isPreSearch;
  plat::EntryStat dir;
  if (!oneDirectory || !plat::StatPath(e.sources[0].base.c_str(), true, &dir) ||
      !plat::ModeIsDir(dir.mode)) {
    return SendEmpty(REQ_START);
  }
  const uint64_t used = dirStatBuf.UsedSize();
  FileStat* rec = MakeStat(L"", dir, false, false, nullptr, dirStatBuf, false, FR_SELECTED,
                           L"Can't alloc memory(dirStatBuf)");
  const bool sent = rec && SendStat(REQ_START, rec);
  dirStatBuf.SetUsedSize(used);
  return sent;
}

// ---- The passes.

void ReadSide::Run() {
  asyncIo = &plat::AsyncIo::ForThread(
      static_cast<unsigned>(std::max(2 * std::max(e.state.job.maxOvlNum, 1), 8)));
  if (asyncIo->UsesRing()) {
    DebugPrintW(L"read side: asynchronous reads through io_uring\n");
  } else {
    DebugPrintW(L"read side: plain reads (%s)\n", utf::Decode(asyncIo->FallbackReason()).c_str());
  }
  SetUpPrefetch();
  // Sources on the destination's file system may be copied inside the kernel.
  plat::FileInfo root;
  dstDevice = handsOverSources && plat::GetFileInfo(e.dstRoot.c_str(), &root) ? root.dev : 0;
  if (e.dstBaseLen > 0) dstBaseDir.assign(e.dstPath.get(), static_cast<size_t>(e.dstBaseLen));
  RunPasses();
  srcAhead.Stop();
  dstAhead.Stop();
  CloseBatch();
  EndPrefetches();
  StopOpenWorkers();
  CloseSourceRoots();
  deleteWorkers.reset();
}

void ReadSide::RunPasses() {
  JobState& st = e.state;
  const int count = e.srcList.Count();
  for (;;) {
    bool resolvedOne = false;
    std::wstring lastRoot;
    bool lastRootKnown = false;
    for (int i = 0; i < count && !st.Aborted(); i++) {
      if (resolvedOne) {
        const bool known = static_cast<size_t>(i) < e.sources.size() && !e.sources[i].root.empty();
        const std::wstring root = known ? e.sources[i].root : std::wstring();
        if (known != lastRootKnown || root != lastRoot) e.WaitForConsumeQueue();
      }
      bool sameDrive = e.isSameDrive;
      if (!e.InitSrcPath(i, &sameDrive)) continue;
      // A copy of two sources of one name would merge them, the second overwriting the
      // first's files: the second is reported and left out (Sync and Move refuse the job).
      // Patterns ("x/*") merge what they select into one directory as asked.
      if (!HasWildcard(e.sources[i].dstName.c_str()) &&
          !e.LandsApart(static_cast<size_t>(i), !st.isPreSearch, false)) {
        if (!st.isPreSearch) JobState::Count(st.Cur().readErrDirs);
        continue;
      }
      plat::FileIdentity base;
      const bool baseKnown = plat::GetFileIdentity(e.sources[i].base.c_str(), true, &base);
      if (baseKnown) NoteSourceDir(base.dev, base.ino);
      curSrcIndex = i;
      SelectSourceRoot(i);
      resolvedOne = true;
      lastRootKnown = !e.sources[i].root.empty();
      lastRoot = e.sources[i].root;
      if (e.filters.filterFlags()) {
        e.filters.ResetDepth(e.confirmPath.get(), static_cast<uint32_t>(e.dstBaseLen));
      }
      if (i > 0 && lastSameDrive >= 0 && (lastSameDrive != 0) != sameDrive) {
        CondVar::Guard lock(e.reqCv);
        e.ChangeToWriteModeCore();
      }
      lastSameDrive = sameDrive ? 1 : 0;
      int32_t payload[2] = {i, sameDrive ? 1 : 0};
      if (!e.SendReq(REQ_SOURCE, nullptr, payload, sizeof(payload))) break;
      if (i == 0 && !SendStart()) break;
      const int top = (e.filters.filterFlags() & FF_DIR_INCLUDE) ? FR_PASSED : FR_SELECTED;
      if (baseKnown) dirChain.emplace_back(base.dev, base.ino);
      ScanDir(e.srcBaseLen, st.job.overwrite != OW_ALWAYS, top, i);
      dirChain.clear();
    }
    srcAhead.Clear();
    dstAhead.Clear();  // the next pass sees what this one changed
    if (st.Aborted() || (!st.isPreSearch && !st.isDeletePass)) break;

    e.WaitForConsumeQueue();
    if (!st.isDeletePass) {
      DebugPrintW(L"pre -> exec\n");
      st.isPreSearch = 0;
      st.isExecPhase = 1;
      st.curCounters = &st.counters;
      st.execStartTick = plat::TickCount();
      if (st.job.flags & JF_DEL_BEFORE_COPY) st.isDeletePass = 1;
    } else {
      DebugPrintW(L"sync(del) -> sync(cp)\n");
      st.isDeletePass = 0;
      TransferCounters& c = st.Cur();
      // The progress timer reads the counters meanwhile.
      for (int64_t* counter : {&c.skipDirs, &c.skipFiles, &c.skipTrans}) JobState::Zero(*counter);
    }
    ClearLinkTable();
  }
  SendEmpty(REQ_END);
  if (e.isSameDrive) {
    CondVar::Guard lock(e.reqCv);
    e.ChangeToWriteModeCore();
  }
  e.WaitForConsumeQueue();
  if (MovesSources() && !st.Aborted()) e.moveList->Finish();
}

const Tarnwick::SourceRecord* ReadSide::CurrentSource() const {
  if (curSrcIndex < 0 || static_cast<size_t>(curSrcIndex) >= e.sources.size()) return nullptr;
  return &e.sources[static_cast<size_t>(curSrcIndex)];
}

void ReadSide::SelectSourceRoot(int index) {
  curRoot = plat::INVALID_HANDLE_VALUE;
  curRootLen = 0;
  srcAhead.ListBeneath(curRoot, 0);
  // Following links, the tree is read where its links lead, by path.
  if (e.state.job.flags & JF_FOLLOW_REPARSE) return;
  if (index < 0 || static_cast<size_t>(index) >= e.sources.size()) return;
  const Tarnwick::SourceRecord& source = e.sources[static_cast<size_t>(index)];
  // Paths start at the source's base directory; below "link/" named as a whole directory, at
  // the directory the link leads to, which the user chose to follow.
  std::wstring dir(e.srcPath.get(), static_cast<size_t>(e.srcBaseLen));
  if (source.followsLink && source.wholeDir) dir += source.dstName + L"/";
  if (srcRoots.size() <= static_cast<size_t>(index)) {
    srcRoots.resize(static_cast<size_t>(index) + 1, plat::INVALID_HANDLE_VALUE);
  }
  plat::FileHandle& root = srcRoots[static_cast<size_t>(index)];
  // Opened once: later passes read the tree below the directory the first one did.
  if (root == plat::INVALID_HANDLE_VALUE) root = plat::OpenSourceBase(dir.c_str());
  // One that cannot be opened leaves the scan to report what it cannot list.
  if (root == plat::INVALID_HANDLE_VALUE) return;
  curRoot = root;
  curRootLen = static_cast<int>(dir.size());
  srcAhead.ListBeneath(curRoot, dir.size());
}

void ReadSide::CloseSourceRoots() {
  for (plat::FileHandle h : srcRoots) {
    if (h != plat::INVALID_HANDLE_VALUE) plat::CloseFileHandle(h);
  }
  srcRoots.clear();
  curRoot = plat::INVALID_HANDLE_VALUE;
  curRootLen = 0;
}

// ---- One directory.

bool ReadSide::ScanDir(int srcLen, bool needDst, int parentFilterResult, int srcIndex) {
  JobState& st = e.state;
  const uint64_t dirStart = dirStatBuf.UsedSize();
  const uint64_t fileStart = fileStatBuf.UsedSize();
  if (e.isRenameCopy) needDst = true;
  e.Throttle();

  bool srcOk = false, dstOk = true;
  const int dstLen = e.dstBaseLen + srcLen - e.srcBaseLen;
  const bool listedAhead =
      needDst && dstAhead.Claim(std::wstring(e.confirmPath.get(), static_cast<size_t>(dstLen)));
  if (!needDst || e.isSameDrive || listedAhead) {
    srcOk = ReadSrcDir(srcLen, needDst, parentFilterResult, srcIndex);
    if (needDst) dstOk = ReadDstStat(dstLen, listedAhead);
  } else {
    {
      CondVar::Guard lock(e.reqCv);
      e.dstStatArg = dstLen;
      e.dstStatState = 1;
      e.reqCv.NotifyAll();
    }
    srcOk = ReadSrcDir(srcLen, needDst, parentFilterResult, srcIndex);
    CondVar::Guard lock(e.reqCv);
    while (e.dstStatState != 0 && !st.Aborted()) e.reqCv.Wait();
    dstOk = e.dstStatResult;
  }
  const uint64_t dirEnd = dirStatBuf.UsedSize();
  const uint64_t fileEnd = fileStatBuf.UsedSize();
  bool ok = srcOk && dstOk && !st.Aborted();
  if (ok && !NamesKeepCase() && (e.dstTraits & VT_CASE_INSENSITIVE)) {
    MarkCaseCollisions(dirStart, dirEnd, fileStart, fileEnd);
  }
  if (ok) {
    ProcessFiles(srcLen, needDst, fileStart, fileEnd, parentFilterResult, srcIndex);
    if (!st.Aborted())
      ok = ProcessDirs(srcLen, dirStart, dirEnd, needDst, parentFilterResult, srcIndex);
  }
  dirStatBuf.SetUsedSize(dirStart);
  fileStatBuf.SetUsedSize(fileStart);
  return ok && !st.Aborted();
}

bool ReadSide::ReadSrcDir(int srcLen, bool hashed, int parentFilterResult, int srcIndex) {
  const std::wstring path(e.srcPath.get(), static_cast<size_t>(srcLen));
  ListingsAhead::Listing listing;
  // Claims the listing first and takes it second. If either step fails, ListDir gets a null
  // pointer and reads the directory itself, so listing ahead only saves time and never decides the
  // outcome.
  const bool have = srcAhead.Claim(path) && srcAhead.Take(path, &listing);
  return ListDir(e.srcPath.get(), srcLen, false, hashed, parentFilterResult, srcIndex,
                 have ? &listing : nullptr);
}

bool ReadSide::ReadDstStat(int dstLen, bool listedAhead) {
  // There is one destination table for all levels, and it is emptied here. After a descent into a
  // subdirectory, the entries, counts and buckets of the parent level are gone.
  dstStatBuf.SetUsedSize(0);
  dstStatIdxVec.SetUsedSize(0);
  dstCount = 0;
  bucketCount = 0;
  ListingsAhead::Listing listing;
  const bool have =
      listedAhead &&
      dstAhead.Take(std::wstring(e.confirmPath.get(), static_cast<size_t>(dstLen)), &listing);
  return ListDir(e.confirmPath.get(), dstLen, true, true, FR_SELECTED, -1,
                 have ? &listing : nullptr);
}

// Listing one directory.
//
// path[0, len) is the directory, with a trailing '/'. Behind it the top level of a source
// carries what the user named: "*" (everything), one name, or a wildcard pattern; deeper levels
// carry nothing (everything). A name with wildcard characters is taken literally when an entry
// of that exact name exists.
//
// Per entry: the listing's type lets the filters run before the entry is examined when only
// name patterns are active, so that entries left out are never examined; everything else is
// examined with one status query (and a second one for links, to learn where they lead). An
// entry that vanished in between is skipped. A listing made ahead (listedAhead) carries those
// queries' answers, taken instead of asking again.
bool ReadSide::ListDir(wchar_t* path, int len, bool dst, bool hashed, int parentFilterResult,
                       int srcIndex, const ListingsAhead::Listing* listedAhead) {
  JobState& st = e.state;
  const JobSpec& js = st.job;
  TransferCounters& c = st.Cur();
  const bool follow = (js.flags & JF_FOLLOW_REPARSE) != 0;
  const std::wstring pattern(path + len);
  path[len] = 0;
  struct Restore {
    wchar_t* p;
    int l;
    const std::wstring& s;
    ~Restore() { wmemcpy(p + l, s.c_str(), s.size() + 1); }
  } restore{path, len, pattern};

  // The top level of a source that is a directory's contents lists everything; a "*" there
  // from the user is a pattern (or the name of an entry called "*").
  const bool top = len == (dst ? e.dstBaseLen : e.srcBaseLen);
  const Tarnwick::SourceRecord* source = CurrentSource();
  const bool topAll = source && source->allEntries;
  const bool all = pattern.empty() || (pattern == L"*" && (!top || topAll));
  plat::DirEnum& en = dst ? dstEnum : srcEnum;
  const wchar_t* tagFindFirst = dst ? L"FindFirstFileEx(stat)" : L"FindFirstFileEx";
  const wchar_t* tagFindNext = dst ? L"FindNextFile(stat)" : L"FindNextFile";
  // Reports err for the entry `tail` of the directory being listed.
  const auto reportAt = [&](const wchar_t* tag, const std::wstring& tail, plat::Error err) {
    std::wstring shown(path + (dst ? e.dstPrefixLen : e.srcPrefixLen));
    shown += tail;
    plat::SetLastError(err);
    e.ConfirmErr(tag, shown.c_str(), 0);
  };
  const auto listFailed = [&](bool first) {
    const plat::Error err = plat::LastError();
    if (dst) {
      const bool belowTop = std::wstring_view(path + e.dstBaseLen) != L"" || pattern != L"*";
      if (first && (plat::IsNotFound(err) || belowTop)) {
        return true;  // nothing there yet: an empty destination
      }
      JobState::Count(first ? c.writeErrDirs : c.writeErrFiles);
    } else {
      JobState::Count(c.readErrDirs);
    }
    reportAt(first ? tagFindFirst : tagFindNext, pattern, err);
    return false;
  };
  const auto entryFailed = [&](const std::wstring& name, plat::Error err) {
    JobState::Count(dst ? c.writeErrFiles : c.readErrFiles);
    reportAt(tagFindNext, name, err);
  };

  // The entries to look at: one name, or the whole directory.
  std::unique_ptr<RegExp> wildcard;
  bool single = false;
  if (!all) {
    single = true;
    if (HasWildcard(pattern.c_str())) {
      plat::EntryStat probe;
      std::wstring exact(path);
      exact += pattern;
      if (!plat::StatPath(exact.c_str(), false, &probe)) {
        single = false;
        wildcard.reset(new RegExp);
        wildcard->AddPattern(
            pattern, (js.flags & JF_CASE_SENSITIVE) ? RegExp::MODE_CASE : RegExp::MODE_NOCASE);
      }
    }
  }

  bool ok = true;
  const auto take = [&](const std::wstring& name, plat::EntryType type, auto statFn) -> bool {
    // Returns false to end the listing (a fatal buffer error or an abort).
    const uint32_t ff = e.filters.filterFlags();
    const bool early = !dst && ff && !(ff & (FF_DATE | FF_SIZE)) &&
                       (type == plat::EntryType::File || type == plat::EntryType::Dir);
    int filterResult = FR_SELECTED;
    if (early) {
      const uint32_t attr = type == plat::EntryType::Dir ? FA_DIRECTORY : FA_NORMAL;
      filterResult =
          e.filters.FilterCheck(path, len, attr, name, 0, 0, parentFilterResult, srcIndex);
      path[len] = 0;
      if (filterResult == FR_LEFT_OUT) {
        JobState::Count(c.filterSkipCopy);
        return true;
      }
    }
    plat::EntryStat es;
    if (!statFn(&es, false)) {
      const plat::Error err = plat::LastError();
      if (plat::IsNotFound(err)) return true;  // gone since it was listed
      // An entry that cannot be examined (in a directory that may be read but not entered,
      // say) is not known to be missing: the directory counts as not listed, so that nothing
      // in it is copied as if it were all, and nothing of its copy is removed.
      entryFailed(name, err);
      ok = false;
      return !st.Aborted();
    }
    const bool isLink = plat::ModeIsLink(es.mode);
    plat::EntryStat target;
    bool haveTarget = false, linkToDir = false;
    if (isLink) {
      haveTarget = statFn(&target, true);
      linkToDir = haveTarget && plat::ModeIsDir(target.mode);
    }
    const bool isDir = plat::ModeIsDir(es.mode) || linkToDir;
    if (!dst && !early && ff) {
      int64_t mtime = FileTimeFromUnix(es.mtimeSec, es.mtimeNsec);
      // A link's size is the length of its target text, as in its record (MakeStat).
      int64_t size = isLink || plat::ModeIsRegular(es.mode) ? static_cast<int64_t>(es.size) : 0;
      if (isLink && follow && haveTarget && !linkToDir) {
        mtime = FileTimeFromUnix(target.mtimeSec, target.mtimeNsec);
        size = static_cast<int64_t>(target.size);
      }
      filterResult = e.filters.FilterCheck(path, len, isDir ? FA_DIRECTORY : FA_NORMAL, name, mtime,
                                           size, parentFilterResult, srcIndex);
      path[len] = 0;
      if (filterResult == FR_LEFT_OUT) {
        JobState::Count(c.filterSkipCopy);
        return true;
      }
    }
    VBuf& buf = dst ? dstStatBuf : (isDir ? dirStatBuf : fileStatBuf);
    const wchar_t* bufName =
        dst ? L"Can't alloc memory(dstStatBuf)"
            : (isDir ? L"Can't alloc memory(dirStatBuf)" : L"Can't alloc memory(fileStatBuf)");
    const plat::EntryStat* followed = (isLink && follow && haveTarget) ? &target : nullptr;
    std::unique_lock<std::mutex> lock(statLock, std::defer_lock);
    if (&buf == &fileStatBuf) lock.lock();
    FileStat* rec =
        MakeStat(name, es, isLink, linkToDir, followed, buf, hashed, filterResult, bufName);
    if (lock.owns_lock()) lock.unlock();
    if (!rec) return false;
    if (js.debugFlags & (dst ? 8 : 4)) DebugListLine(dst ? L"dir(d)" : L"dir(s)", *rec);
    if (dst) {
      const uint64_t need = (static_cast<uint64_t>(dstCount) + 1) * sizeof(FileStat*);
      if (need > dstStatIdxVec.Size() && !dstStatIdxVec.Grow(kIdxGrowStep)) {
        e.ConfirmErr(L"Can't alloc memory(dstStatIdxVec)", nullptr, CEF_STOP | CEF_NOSYSMSG);
        return false;
      }
      reinterpret_cast<FileStat**>(dstStatIdxVec.Buf())[dstCount++] = rec;
    }
    return !st.Aborted();
  };

  if (single) {
    std::wstring full(path);
    full += pattern;
    const bool followsTop = !dst && top && source && source->followsLink;
    const auto statFn = [&](plat::EntryStat* es, bool followLink) {
      return plat::StatPath(full.c_str(), followLink || followsTop, es);
    };
    plat::EntryStat probe;
    if (!plat::StatPath(full.c_str(), false, &probe)) {
      ok = listFailed(true);
    } else {
      take(pattern, plat::EntryType::Unknown, statFn);
    }
  } else if (listedAhead && all) {
    for (const ListingsAhead::Entry& entry : *listedAhead) {
      const auto statFn = [&entry](plat::EntryStat* es, bool followLink) {
        if (followLink && !entry.haveTarget) return false;
        *es = followLink ? entry.target : entry.st;
        return true;
      };
      if (!take(entry.name, plat::EntryType::Unknown, statFn)) break;
    }
  } else if (!(dst || curRoot == plat::INVALID_HANDLE_VALUE || len < curRootLen
                   ? en.Open(path)
                   : en.OpenBeneath(curRoot, path + curRootLen))) {
    ok = listFailed(true);
  } else {
    const auto statFn = [&](plat::EntryStat* es, bool followLink) {
      return en.Stat(es, followLink);
    };
    for (;;) {
      if (!en.Next()) {
        if (plat::LastError() != plat::kErrNoMoreFiles) ok = listFailed(false);
        break;
      }
      if (wildcard && !wildcard->Match(en.Name())) continue;
      if (!take(en.Name(), en.Type(), statFn)) break;
    }
    en.Close();
  }

  if (dst) {
    // The hash buckets follow the record pointers.
    bucketCount = dstCount | 7;
    const uint64_t idxBytes = static_cast<uint64_t>(dstCount) * sizeof(FileStat*);
    const uint64_t need = idxBytes + static_cast<uint64_t>(bucketCount) * sizeof(FileStat*);
    while (need > dstStatIdxVec.Size()) {
      if (!dstStatIdxVec.Grow(kIdxGrowStep)) {
        e.ConfirmErr(L"Can't alloc memory(dstStatIdxVec2)", nullptr, CEF_STOP | CEF_NOSYSMSG);
        bucketCount = 0;
        return false;
      }
    }
    FileStat** recs = reinterpret_cast<FileStat**>(dstStatIdxVec.Buf());
    FileStat** buckets = recs + dstCount;
    std::fill(buckets, buckets + bucketCount, nullptr);
    for (int64_t i = 0; i < dstCount; i++) {
      FileStat*& head = buckets[recs[i]->nameHash % static_cast<uint64_t>(bucketCount)];
      recs[i]->hashNext = head;
      head = recs[i];
    }
  }
  return ok && !st.Aborted();
}

// Makes the record of one entry at the end of buf. Attributes: a directory is DIRECTORY, a
// symbolic link REPARSE_POINT with the link tag (plus DIRECTORY when it leads to one), a file
// NORMAL or READONLY when its owner may not write it; special files are NORMAL and told apart
// by their mode. A link copied as a link has the length of its target text as its size, so
// that the overwrite rules see a changed target as they see a changed file; a followed link to
// a file has the file's size, special files and directories 0.
FileStat* ReadSide::MakeStat(const std::wstring& name, const plat::EntryStat& st, bool isLink,
                             bool linkToDir, const plat::EntryStat* target, VBuf& buf, bool hashed,
                             int filterResult, const wchar_t* bufName) {
  const size_t nameLen = name.size();
  const int32_t minSize = MinStatSizeFor(nameLen);
  const int32_t size = hashed ? HashedStatSizeFor(nameLen) : minSize;
  while (buf.RemainSize() < static_cast<uint64_t>(size) + kStatLowWater) {
    if (!buf.Grow(kStatGrowStep)) {
      e.ConfirmErr(bufName, nullptr, CEF_STOP | CEF_NOSYSMSG);
      return nullptr;
    }
  }
  FileStat* r = reinterpret_cast<FileStat*>(buf.UsedEnd());
  std::memset(static_cast<void*>(r), 0, static_cast<size_t>(size));
  r->hFile = r->hOvl = -1;
  const plat::EntryStat& times = (target && !plat::ModeIsDir(target->mode)) ? *target : st;
  uint32_t ns = 0;
  r->mtime = FileTimeFromUnix(times.mtimeSec, times.mtimeNsec, &ns);
  r->mtimeNs = static_cast<uint8_t>(ns);
  r->atime = FileTimeFromUnix(times.atimeSec, times.atimeNsec, &ns);
  r->atimeNs = static_cast<uint8_t>(ns);
  r->hasBtime = times.hasBtime ? 1 : 0;
  if (times.hasBtime) {
    r->ctime = FileTimeFromUnix(times.btimeSec, times.btimeNsec, &ns);
    r->ctimeNs = static_cast<uint8_t>(ns);
  } else {
    r->ctime = r->mtime;
    r->ctimeNs = r->mtimeNs;
  }
  if (plat::ModeIsDir(st.mode)) {
    r->attr = FA_DIRECTORY;
  } else if (isLink) {
    r->attr = FA_REPARSE_POINT | (linkToDir ? uint32_t{FA_DIRECTORY} : 0u);
    r->reparseTag = kReparseTagSymlink;
  } else {
    r->attr = FA_NORMAL;
  }
  if (!isLink && !(st.mode & 0200)) r->attr = (r->attr & ~FA_NORMAL) | FA_READONLY;
  if (plat::ModeIsRegular(st.mode) || (isLink && !target))
    r->fileSize = static_cast<int64_t>(st.size);
  if (isLink && target && !plat::ModeIsDir(target->mode)) {
    r->fileSize = plat::ModeIsRegular(target->mode) ? static_cast<int64_t>(target->size) : 0;
  }
  r->mode = st.mode;
  r->uid = st.uid;
  r->gid = st.gid;
  r->dev = st.dev;
  r->ino = st.ino;
  r->rdev = st.rdev;
  r->nlink = st.nlink;
  if (isLink && target) {
    // A followed link stands for its target: mode, identity and links are the target's.
    r->mode = target->mode;
    r->dev = target->dev;
    r->ino = target->ino;
    r->nlink = target->nlink;
  }
  const plat::EntryStat& data = (isLink && target) ? *target : st;
  if (plat::ModeIsRegular(data.mode) && data.blocks * 512 < data.size) r->flags |= FS_SPARSE;
  r->filterResult = filterResult;
  r->minStatSize = minSize;
  r->statSize = size;
  wmemcpy(r->cFileName, name.c_str(), nameLen + 1);
  if (hashed) {
    wchar_t* upper = reinterpret_cast<wchar_t*>(reinterpret_cast<uint8_t*>(r) + minSize);
    wmemcpy(upper, name.c_str(), nameLen + 1);
    if (!NamesKeepCase()) UpperCaseInPlace(upper, nameLen);
    r->upperName = upper;
    r->nameHash = MakeHash32(upper, (nameLen + 1) * sizeof(wchar_t));
  }
  buf.AddUsed(static_cast<uint64_t>(size));
  return r;
}

// The hash is compared before the text, which spares most string comparisons within a chain. The
// name passed in must already be in key form, upper case unless names keep their case.
FileStat* ReadSide::FindDstName(const wchar_t* upperName, uint32_t hash) {
  if (bucketCount == 0) return nullptr;
  FileStat** buckets = reinterpret_cast<FileStat**>(dstStatIdxVec.Buf()) + dstCount;
  for (FileStat* d = buckets[hash % static_cast<uint64_t>(bucketCount)]; d; d = d->hashNext) {
    if (d->nameHash == hash && wcscmp(d->upperName, upperName) == 0) return d;
  }
  return nullptr;
}

FileStat* ReadSide::FindDst(const FileStat& src) {
  // A source record without a key comes from a listing that was not hashed, where the destination
  // was not read. It has no counterpart.
  if (!src.upperName) return nullptr;
  return FindDstName(src.upperName, src.nameHash);
}

// ---- Files.

void ReadSide::ProcessFiles(int srcLen, bool hasDst, uint64_t fileStart, uint64_t fileEnd,
                            int parentFilterResult, int srcIndex) {
  JobState& st = e.state;
  const JobSpec& js = st.job;
  TransferCounters& c = st.Cur();
  wchar_t* src = e.srcPath.get();
  const bool deletePass = st.isDeletePass != 0;
  const bool storedInfo = (js.verifyFlags & (VF_INFO_READ | VF_INFO_CHECK)) != 0;
  bool headerDone = false;
  for (uint64_t off = fileStart; off < fileEnd && !st.Aborted();) {
    FileStat* rec = RecordAt(fileStatBuf, off);
    off += static_cast<uint64_t>(rec->statSize);
    if (rec->flags & FS_CASE_COLLIDES) {
      if (!deletePass) ReportCaseCollision(*rec, srcLen, false);
      continue;
    }
    FileStat* dst = hasDst ? FindDst(*rec) : nullptr;
    rec->fileId = ++fileIdSerial;
    const size_t nameLen = wcslen(rec->cFileName);
    wmemcpy(src + srcLen, rec->cFileName, nameLen + 1);
    if (storedInfo) {
      if (!st.isPreSearch) CheckVerifyInfo(srcLen, *rec, &headerDone);
      continue;
    }
    if (dst && !CompareFile(srcLen, rec, dst, parentFilterResult, srcIndex)) continue;
    if (js.mode == JOB_VERIFY) {
      // A file in a directory the destination lacks stands for that directory's report.
      if (hasDst)
        ReportUnverified(DstShown(srcLen, dst ? dst->cFileName : rec->cFileName).c_str(), *rec,
                         HowUnverified(*rec, dst));
      else if (!mkdirQueVec.empty() && !FlushMkdirQueue()) break;
      continue;
    }
    if (!mkdirQueVec.empty() && !FlushMkdirQueue()) break;
    if (deletePass) {
      // The destination's own record: what goes is its entry, with its size and time. A
      // directory there went with CompareFile.
      if (dst && !((dst->attr & FA_DIRECTORY) && !(dst->attr & FA_REPARSE_POINT)))
        SendStat(REQ_DELETE, dst);
      continue;
    }
    JobState::Count(c.readFiles);
    if (MovesSources()) e.moveList->Add(src, e.srcBaseLen, *rec, false);
    if (!AddToBatch(rec, src, srcLen, static_cast<int>(nameLen))) break;
    e.Throttle();
    const int limit = (js.mode == JOB_MOVE || e.waitLevel != 0) ? 9 : js.maxOpenFiles;
    if (batchCount >= std::max(limit, 1) || batchCount >= batchCap - 1000) {
      ReadBatch();
      CloseBatch();
      MoveCheckpoint();
    }
  }
  src[srcLen] = 0;
  if (!deletePass) {
    ReadBatch();
    CloseBatch();
    MoveCheckpoint();
  }
}

// A list of sources to remove exists only for some jobs, and the counting pass must not fill it,
// or sources would be listed before anything was copied.
bool ReadSide::MovesSources() const { return e.moveList && !e.state.isPreSearch; }

void ReadSide::MoveCheckpoint() {
  // Called after a batch is closed and after a directory is added. A serial move removes what is
  // already decided at each of these points; other moves only drain the list when it is full.
  if (!MovesSources() || e.state.Aborted()) return;
  if (e.state.job.flags & JF_SERIAL_MOVE) e.moveList->RemoveDecided();
  e.moveList->DrainIfFull();
}

bool ReadSide::CompareFile(int srcLen, FileStat* src, FileStat* dst, int parentFilterResult,
                           int srcIndex) {
  JobState& st = e.state;
  const JobSpec& js = st.job;
  if (e.isRenameCopy) {
    MakeUniqueName(src, false);
    return true;
  }
  dst->flags |= FS_MATCHED;
  if (wcscmp(src->cFileName, dst->cFileName) != 0) src->flags |= FS_CASE_DIFFERS;
  else src->flags &= ~FS_CASE_DIFFERS;

  if (js.debugFlags & 1) {
    const TimeRule rule = Rule();
    e.reports.PutList(
        TempFormatW(L"DBG(compare): mode:%d flag=%llx fs=%x/%x grace=%lld/%lld mtime=%llx/%llx "
                    L"ctime=%llx/%llx attr=%x/%x resv=%x/%x size=%lld/%lld fname=%.99s",
                    js.overwrite, static_cast<unsigned long long>(js.flags), e.srcTraits,
                    e.dstTraits, static_cast<long long>(js.timeGrace),
                    static_cast<long long>(EffectiveGrace(rule, src->mtime, dst->mtime)),
                    static_cast<unsigned long long>(src->mtime),
                    static_cast<unsigned long long>(dst->mtime),
                    static_cast<unsigned long long>(src->ctime),
                    static_cast<unsigned long long>(dst->ctime), src->attr, dst->attr,
                    src->reparseTag, dst->reparseTag, static_cast<long long>(src->fileSize),
                    static_cast<long long>(dst->fileSize), src->cFileName),
        LK_RAW);
  }

  const bool follow = (js.flags & JF_FOLLOW_REPARSE) != 0;
  const bool srcLink = IsCopiedAsLink(*src, js.flags);
  const bool dstLink = (dst->attr & FA_REPARSE_POINT) != 0;
  // A destination directory where the source has a file cannot be overwritten in place.
  const bool dstIsDir = (dst->attr & FA_DIRECTORY) && !dstLink;
  // A node of another type (a FIFO where a file goes) or for another device is no copy of the
  // source, whatever its times say.
  const bool otherNode =
      !srcLink && !dstLink && !dstIsDir && (!SameNodeType(*src, *dst) || src->rdev != dst->rdev);
  // An entry of another kind is a difference only to the rules that copy (or check) what
  // differs; the others keep what exists, or replace it only when its time says so.
  const bool kindDiffers = (!follow && srcLink != dstLink) || otherNode;
  const bool kindMatters = js.overwrite == OW_SIZE_DATE || js.mode == JOB_VERIFY;
  bool copy = CompareTimes(*src, *dst) || (kindDiffers && kindMatters) || dstIsDir;
  // A Move that proves its copies removes no source on the word of its size and time: the
  // file is copied again and proven like every other one.
  const bool proves = (js.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH)) != 0;
  if (MovesSources() && proves && !srcLink) copy = true;
  if (st.Aborted()) return false;
  if (copy) {
    const int dstLen = e.dstBaseLen + srcLen - e.srcBaseLen;
    // A directory (or a link to one) is judged by the filters as a directory, not as the file.
    if ((dst->attr & FA_DIRECTORY) &&
        KeptInTheWay(*src, *dst, dstLen, parentFilterResult, srcIndex)) {
      return false;
    }
    if ((srcLink && (!dstLink || follow)) || dstIsDir || otherNode) src->flags |= FS_DELETE_FIRST;
    const bool goes = dstIsDir && RemoveEntryInTheWay(*dst, dstLen, parentFilterResult, srcIndex);
    // A source directory at the destination stays whole: the file then fails to take its name.
    if (dstIsDir && sourceDirIds.count({dst->dev, dst->ino})) src->flags &= ~FS_DELETE_FIRST;
    if (dstIsDir && !goes && StaysInTheWay(srcLen, *src, *dst)) return false;
    return true;
  }
  if (js.mode == JOB_VERIFY && !st.isPreSearch) VerifyCopy(srcLen, *src, *dst);
  if (MovesSources()) e.moveList->Add(e.srcPath.get(), e.srcBaseLen, *src, true);
  TransferCounters& c = st.Cur();
  JobState::Count(c.skipFiles);
  JobState::Count(c.skipTrans, dst->fileSize);
  if (HardLinksOn() && src->nlink > 1 && !srcLink) {
    LinkCheck(src, e.srcPath.get(), -1);
  }
  if (src->flags & FS_CASE_DIFFERS) {
    if (!mkdirQueVec.empty()) FlushMkdirQueue();
    SendStat(REQ_CASE_RENAME, src);
  }
  if (ModeToCarry(*src, *dst)) {
    if (!mkdirQueVec.empty()) FlushMkdirQueue();
    SendStat(REQ_SET_MODE, src);
  }
  return false;
}

// A copy kept as the source's (its size and time say so) still follows a change of the
// source's permission bits (and, with access lists, of its owner): a file made private since
// the last run must not stay readable to others in its copy. Only between file systems whose modes
// are real, only for the rules that keep a copy as equal, and never for a newer copy (which is
// another version).
bool ReadSide::ModeToCarry(const FileStat& src, const FileStat& dst) const {
  const JobState& st = e.state;
  const JobSpec& js = st.job;
  if (st.isPreSearch || st.isDeletePass || js.mode == JOB_VERIFY) return false;
  if (js.overwrite != OW_SIZE_DATE && js.overwrite != OW_NEWER) return false;
  if (!(e.srcTraits & VT_POSIX) || !(e.dstTraits & VT_POSIX)) return false;
  if ((src.attr | dst.attr) & FA_REPARSE_POINT) return false;
  if (!plat::ModeIsRegular(src.mode) || !plat::ModeIsRegular(dst.mode)) return false;
  // Kept by the size-and-time rule, the copy is equal already; kept as not older, it must be
  // equal too, not newer.
  if (js.overwrite == OW_NEWER) {
    TimeRule sameVersion = Rule();
    sameVersion.overwrite = OW_SIZE_DATE;
    if (CompareTimesRule(sameVersion, src, dst) != 0) return false;
  }
  const bool sameOwner = src.uid == dst.uid && src.gid == dst.gid;
  // Owners go with access lists, and only where this process may give files away.
  const bool ownerToCarry = e.enableAcl && plat::IsSuperUser() && !sameOwner;
  return ownerToCarry || CopyMode(src, sameOwner) != (dst.mode & 07777);
}

// Counts renameNum up until the candidate is not in the destination's table: "a.txt" becomes
// "a(1).txt", then "a(2).txt". Only the number is stored in the record, not the finished name. The
// destination of this level must still be the one in the table.
void ReadSide::MakeUniqueName(FileStat* stat, bool isDir) {
  const std::wstring name(stat->cFileName);
  const bool cs = NamesKeepCase();
  // A directory's name is not split at a dot, so "v1.2" becomes "v1.2(1)". For a file the last dot
  // counts, and "a.tar.gz" becomes "a.tar(1).gz".
  const size_t dot = isDir ? std::wstring::npos : name.rfind(L'.');
  const std::wstring stem = dot == std::wstring::npos ? name.substr(0, 260) : name.substr(0, dot);
  const std::wstring ext = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
  for (;;) {
    stat->renameNum++;
    std::wstring cand = stem + L"(" + std::to_wstring(stat->renameNum) + L")" + ext;
    if (!cs) UpperCaseInPlace(cand.data(), cand.size());
    const uint32_t hash = MakeHash32(cand.c_str(), (cand.size() + 1) * sizeof(wchar_t));
    if (!FindDstName(cand.c_str(), hash)) break;
  }
}

// ---- Directories.

// A destination directory of a Sync without a source counterpart is emptied and removed here,
// where the destination path (confirmPath) and the filters' view of it are in step: what the
// filters leave out inside it stays, and so does the directory then. No request of the write
// side concerns it, since nothing of the source goes there. The directory holding it is reached
// from the destination base name by name, never through a link: a directory on the way may
// have been swapped for a link since it was listed, and deleting through that link would
// delete outside the destination.
bool ReadSide::DeleteExtraDir(const FileStat& dst, int dstLen, int parentFilterResult, int srcIndex,
                              bool wholeTree) {
  wchar_t* confirm = e.confirmPath.get();
  plat::FileHandle dir = OpenDestinationDir(dstLen);
  if (dir == plat::INVALID_HANDLE_VALUE) {
    JobState::Count(e.state.Cur().delErrDirs);
    e.ConfirmErr(L"FindFirstFileEx(del)",
                 std::wstring(confirm, static_cast<size_t>(dstLen)).c_str(), 0);
    return false;
  }
  if (!deleteWorkers && e.state.isExecPhase) {
    deleteWorkers = std::make_unique<WorkerPool>(Tarnwick::kMaxWorkers);
  }
  TreeDeleter deleter(e, confirm, FP_CONFIRM, nullptr, deleteWorkers.get());
  if (wholeTree) deleter.RemoveEmptiedDirs();
  const bool ok = deleter.DeleteEntry(dir, dstLen, dst.cFileName, parentFilterResult, srcIndex);
  plat::CloseFileHandle(dir);
  confirm[dstLen] = 0;
  return ok;
}

// The destination directory confirmPath[0, dstLen) names, reached from the destination base
// name by name without following a link: the base is the user's own path, followed as given;
// nothing below it is.
plat::FileHandle ReadSide::OpenDestinationDir(int dstLen) {
  const wchar_t* confirm = e.confirmPath.get();
  const std::wstring basePath(confirm, static_cast<size_t>(e.dstBaseLen));
  const plat::FileHandle base = plat::OpenDirectory(basePath.c_str());
  if (base == plat::INVALID_HANDLE_VALUE) return base;
  const std::wstring below(confirm + e.dstBaseLen, static_cast<size_t>(dstLen - e.dstBaseLen));
  const plat::FileHandle dir = plat::OpenDirBelow(base, below.c_str());
  const plat::Error error = plat::LastError();
  plat::CloseFileHandle(base);
  plat::SetLastError(error);
  return dir;
}

// A Sync removes the destination entry of another kind that stands where a source entry goes
// as it removes the entries without a source (and in the same pass), so that the listing and
// the file log name all it holds and the listing run counts what the real run removes. A
// directory there that the filters select with all it holds goes whole, as without filters.
bool ReadSide::RemoveEntryInTheWay(const FileStat& dst, int dstLen, int parentFilterResult,
                                   int srcIndex) {
  const JobSpec& js = e.state.job;
  if (js.mode != JOB_SYNC) return false;
  const bool now = !(js.flags & JF_DEL_BEFORE_COPY) || e.state.isDeletePass;
  if ((dst.attr & FA_DIRECTORY) && !(dst.attr & FA_REPARSE_POINT)) {
    if (!now) return !sourceDirIds.count({dst.dev, dst.ino});
    if (RefuseSourceDir(dst, dstLen)) return false;
    DeleteExtraDir(dst, dstLen, parentFilterResult, srcIndex, true);
    return true;
  }
  if (now && (mkdirQueVec.empty() || FlushMkdirQueue()))
    SendStat(REQ_DELETE, const_cast<FileStat*>(&dst));
  return true;
}

bool ReadSide::KeptInTheWay(const FileStat& src, const FileStat& dst, int dstLen,
                            int parentFilterResult, int srcIndex) {
  const JobState& st = e.state;
  if (st.job.mode != JOB_SYNC || e.filters.filterFlags() == 0) return false;
  wchar_t* confirm = e.confirmPath.get();
  // Judged as the Sync judges a destination entry without a source (its own record).
  const int fr =
      e.filters.FilterCheck(confirm, static_cast<size_t>(dstLen), dst.attr, dst.cFileName,
                            dst.mtime, dst.fileSize, parentFilterResult, srcIndex);
  confirm[dstLen] = 0;
  const bool realDir = (dst.attr & FA_DIRECTORY) && !(dst.attr & FA_REPARSE_POINT);
  bool kept = fr == FR_LEFT_OUT;
  if (!kept && realDir) {
    plat::FileHandle dir = OpenDestinationDir(dstLen);
    if (dir != plat::INVALID_HANDLE_VALUE) {
      TreeDeleter probe(e, confirm, FP_CONFIRM, nullptr);
      kept = probe.LeavesOutInside(dir, dstLen, dst.cFileName, fr, srcIndex);
      plat::CloseFileHandle(dir);
      confirm[dstLen] = 0;
    }
  }
  // A Sync that deletes first meets it twice: it is reported once.
  if (kept && !st.isDeletePass) {
    TransferCounters& c = e.state.Cur();
    ReportEntry(realDir ? kLeftOutDirInTheWay : kLeftOutInDirsWay, confirm, dstLen, e.dstPrefixLen,
                dst.cFileName, (src.attr & FA_DIRECTORY) ? c.writeErrDirs : c.writeErrFiles);
  }
  return kept;
}

// A directory that only gives way when empty makes the real run fail to name the file: a run
// that only lists writes nothing, so it says so itself, as the real run would.
bool ReadSide::StaysInTheWay(int srcLen, const FileStat& src, const FileStat& dst) {
  const JobState& st = e.state;
  // A Verify job only lists too, and reports such a copy as one of another kind.
  if (!st.isListingOnly || st.isPreSearch || st.job.mode == JOB_VERIFY ||
      IsCopiedAsLink(src, st.job.flags) || !plat::ModeIsRegular(src.mode)) {
    return false;
  }
  const std::wstring path(e.confirmPath.get(),
                          static_cast<size_t>(e.dstBaseLen + srcLen - e.srcBaseLen));
  plat::DirEnum inside;
  const bool empty = inside.Open((path + dst.cFileName).c_str()) && !inside.Next();
  if (empty && (src.flags & FS_DELETE_FIRST)) return false;
  JobState::Count(e.state.Cur().writeErrFiles);
  plat::SetLastError(EISDIR);
  e.ConfirmErr(L"CreateFile", DstShown(srcLen, dst.cFileName).c_str(), 0);
  return true;
}

bool ReadSide::ProcessDirs(int srcLen, uint64_t dirStart, uint64_t dirEnd, bool hasDst,
                           int parentFilterResult, int srcIndex) {
  JobState& st = e.state;
  const JobSpec& js = st.job;
  TransferCounters& c = st.Cur();
  wchar_t* src = e.srcPath.get();
  wchar_t* confirm = e.confirmPath.get();
  const int dstLen = e.dstBaseLen + srcLen - e.srcBaseLen;
  const bool follow = (js.flags & JF_FOLLOW_REPARSE) != 0;
  const bool deletePass = st.isDeletePass != 0;
  // The counterparts' names, kept as text: descending into a directory lists its destination
  // into the same table, so a pointer into it would no longer name this level's entry.
  std::vector<std::optional<std::wstring>> counterpart;
  std::vector<bool> skipDir;  // its destination is a source directory: not copied

  // 1. Pairing.
  for (uint64_t off = dirStart; off < dirEnd;) {
    FileStat* rec = RecordAt(dirStatBuf, off);
    off += static_cast<uint64_t>(rec->statSize);
    const bool entered = !(rec->attr & FA_REPARSE_POINT) || follow;
    if (entered && IsDestinationBase(*rec)) {
      skipDir.push_back(true);
      counterpart.push_back(std::nullopt);
      continue;
    }
    if (entered) NoteSourceDir(rec->dev, rec->ino);
    if (rec->flags & FS_CASE_COLLIDES) {
      if (!deletePass) ReportCaseCollision(*rec, srcLen, true);
      skipDir.push_back(true);
      counterpart.push_back(std::nullopt);
      continue;
    }
    FileStat* dst = (hasDst || e.isRenameCopy) ? FindDst(*rec) : nullptr;
    const bool refused = dst && (dst->attr & FA_DIRECTORY) &&
                         (RefuseSourceDir(*dst, dstLen) || RefuseMountedDir(*dst, dstLen));
    if (refused) dst->flags |= FS_MATCHED;  // neither written into, replaced nor deleted
    skipDir.push_back(refused);
    if (refused) dst = nullptr;
    if (dst && e.isRenameCopy) {
      MakeUniqueName(rec, true);
      dst = nullptr;
    }
    const bool srcLink = (rec->attr & FA_REPARSE_POINT) && !follow;
    if (dst && (!(dst->attr & FA_DIRECTORY) || ((dst->attr & FA_REPARSE_POINT) && !srcLink))) {
      // A file or a link (to anything: a destination link is never entered) stands where the
      // directory goes.
      dst->flags |= FS_MATCHED;
      if (ReplacesEntryInTheWay(*rec, *dst)) {
        if (KeptInTheWay(*rec, *dst, dstLen, parentFilterResult, srcIndex)) {
          skipDir.back() = true;
        } else {
          rec->flags |= FS_DELETE_FIRST;
          RemoveEntryInTheWay(*dst, dstLen, parentFilterResult, srcIndex);
        }
      } else if (!srcLink) {
        ReportEntryInTheWay(*dst, dstLen);
        skipDir.back() = true;
      } else {
        skipDir.back() = true;  // a link the rule does not copy over what exists
      }
      dst = nullptr;
    }
    // A directory where the link goes: gone, the link is made anew. Only for a link that is
    // made: one the filters only pass through is not.
    if (dst && srcLink && !(dst->attr & FA_REPARSE_POINT) && rec->filterResult == FR_SELECTED) {
      if (KeptInTheWay(*rec, *dst, dstLen, parentFilterResult, srcIndex)) {
        dst->flags |= FS_MATCHED;
        skipDir.back() = true;
        dst = nullptr;
      } else if (RemoveEntryInTheWay(*dst, dstLen, parentFilterResult, srcIndex)) {
        dst->flags |= FS_MATCHED;
        dst = nullptr;
      }
    }
    if (dst) {
      if (wcscmp(rec->cFileName, dst->cFileName) != 0) rec->flags |= FS_CASE_DIFFERS;
      rec->flags |= FS_MATCHED;
      dst->flags |= FS_MATCHED;
      if (!CompareTimes(*rec, *dst)) rec->flags |= FS_TIMES_EQUAL;
      if (srcLink && js.mode == JOB_VERIFY) VerifyDirLink(srcLen, *rec, *dst);
    } else {
      rec->flags &= ~FS_MATCHED;
    }
    counterpart.push_back(dst ? std::optional<std::wstring>(dst->cFileName) : std::nullopt);
  }

  // 2. Verify: files the destination has and the source does not are listed (not failures).
  if (js.mode == JOB_VERIFY && hasDst && dstCount > 0)
    ListDstOnlyFiles(dstLen, parentFilterResult, srcIndex);

  // 3. Sync: what the destination has and the source does not goes. Deleting first, only the
  // deleting pass does it: the copy pass would meet again just what could not go.
  bool ok = true;
  if (js.mode == JOB_SYNC && hasDst && dstCount > 0 &&
      (!(js.flags & JF_DEL_BEFORE_COPY) || deletePass)) {
    FileStat** recs = reinterpret_cast<FileStat**>(dstStatIdxVec.Buf());
    for (int64_t i = 0; i < dstCount && !st.Aborted(); i++) {
      FileStat* d = recs[i];
      if (d->flags & FS_MATCHED) continue;
      int fr = FR_SELECTED;
      if (e.filters.filterFlags()) {
        fr = e.filters.FilterCheck(confirm, static_cast<size_t>(dstLen), d->attr, d->cFileName,
                                   d->mtime, d->fileSize, parentFilterResult, srcIndex);
        confirm[dstLen] = 0;
      }
      if (fr != FR_SELECTED) {
        JobState::Count(c.filterSkipSyncDel);
        continue;
      }
      if ((d->attr & FA_DIRECTORY) && RefuseSourceDir(*d, dstLen)) continue;
      if ((d->attr & FA_DIRECTORY) && !(d->attr & FA_REPARSE_POINT)) {
        if (!DeleteExtraDir(*d, dstLen, parentFilterResult, srcIndex)) ok = false;
        continue;
      }
      if (!mkdirQueVec.empty() && !FlushMkdirQueue()) return false;
      if (!SendStat(REQ_DELETE, d)) ok = false;
    }
  }

  // 4. Descend.
  ListDirectoriesAhead(srcLen, dstLen, dirStart, dirEnd, hasDst, skipDir, counterpart);
  size_t k = 0;
  for (uint64_t off = dirStart; off < dirEnd && !st.Aborted(); k++) {
    FileStat* rec = RecordAt(dirStatBuf, off);
    off += static_cast<uint64_t>(rec->statSize);
    const std::optional<std::wstring>& dst = counterpart[k];
    if (skipDir[k]) continue;
    const bool isLink = (rec->attr & FA_REPARSE_POINT) && !follow;
    if (!isLink && LeadsBackUp(*rec)) {
      ReportLoop(srcLen, *rec);
      ok = false;  // not all of it was copied: a Move keeps this directory
      continue;
    }
    JobState::Count(c.readDirs);
    const int64_t skipBefore = c.filterSkipCopy;
    const size_t nameLen = wcslen(rec->cFileName);
    const int newLen = srcLen + static_cast<int>(nameLen) + 1;
    if (newLen + 2 >= Tarnwick::kPathBufLen) {
      plat::SetLastError(ENAMETOOLONG);
      e.ConfirmErr(L"FindFirstFileEx", src + e.srcPrefixLen, 0);
      JobState::Count(c.readErrDirs);
      continue;
    }
    wmemcpy(src + srcLen, rec->cFileName, nameLen);
    src[newLen - 1] = L'/';
    src[newLen] = 0;
    const bool filtering = e.filters.filterFlags() != 0;
    if (filtering) e.filters.PushDepth(src, static_cast<uint32_t>(newLen));
    rec->fileId = ++fileIdSerial;
    if (dst) {
      const size_t dn = dst->size();
      wmemcpy(confirm + dstLen, dst->c_str(), dn);
      confirm[dstLen + dn] = L'/';
      confirm[dstLen + dn + 1] = 0;
      if (filtering) e.filters.PushDepth(confirm, static_cast<uint32_t>(dstLen + dn + 1));
    }
    const bool extData =
        st.isExecPhase && !st.isPreSearch && (e.enableAcl || e.enableStream || isLink);
    const bool pushed = !(deletePass && !dst);
    if (pushed) {
      const bool lacking = js.mode == JOB_VERIFY && hasDst && !dst;
      mkdirQueVec.push_back(
          MkdirEntry{rec, newLen - 1, extData, !dst && !deletePass, isLink, lacking});
      if (rec->filterResult == FR_SELECTED && (isLink || !(js.flags & JF_SKIP_EMPTYDIR))) {
        if (!FlushMkdirQueue()) ok = false;
      }
    }
    bool scanned = true;
    if (!isLink && !st.Aborted()) {
      dirChain.emplace_back(rec->dev, rec->ino);
      scanned = ScanDir(newLen, hasDst && dst.has_value(), rec->filterResult, srcIndex);
      dirChain.pop_back();
      if (pushed && mkdirQueVec.empty() && !st.Aborted()) SendEmpty(REQ_RETURN_PARENT);
    }
    const bool reached = pushed && mkdirQueVec.empty();
    if (filtering) {
      e.filters.PopDepth(src);
      if (dst) e.filters.PopDepth(confirm);
    }
    if (pushed && !mkdirQueVec.empty()) {
      JobState::Count(c.skipDirs);
      mkdirQueVec.pop_back();
    }
    // A directory goes with a Move when it reached the destination, all of it was listed and
    // nothing in it was left out; it was selected itself, not only passed through.
    if (MovesSources() && reached && scanned && !st.Aborted() && c.filterSkipCopy == skipBefore &&
        rec->filterResult == FR_SELECTED) {
      src[newLen - 1] = 0;
      e.moveList->Add(src, e.srcBaseLen, *rec, false);
      MoveCheckpoint();
    }
    src[srcLen] = 0;
    confirm[dstLen] = 0;
  }
  return ok && !st.Aborted();
}

// Asks helpers to list the subdirectories this level is about to enter. The paths end in a
// separator and must equal the ones ScanDir builds later, since they are the keys by which the
// listings are claimed.
void ReadSide::ListDirectoriesAhead(int srcLen, int dstLen, uint64_t dirStart, uint64_t dirEnd,
                                    bool hasDst, const std::vector<bool>& skipDir,
                                    const std::vector<std::optional<std::wstring>>& counterpart) {
  // Only directories the destination already has: a run over an earlier copy spends its time
  // listing both sides, a first copy writing. One disk that takes turns lists nowhere but in
  // the scan. Several sources may copy into one destination directory, which the job may still
  // be writing for an earlier source when a later one would list it ahead. A filter may leave
  // source entries out by name before they are examined; a listing made ahead examines them
  // all. A job slowed down or sent to the background is not hurried by helpers that are not.
  if (!hasDst || e.isSameDrive || e.srcList.Count() != 1) return;
  if (e.waitLevel.load(std::memory_order_relaxed) != 0 || e.lowIo.load(std::memory_order_relaxed))
    return;
  const bool sources = e.filters.filterFlags() == 0;
  const bool follow = (e.state.job.flags & JF_FOLLOW_REPARSE) != 0;
  std::vector<std::wstring> srcPaths, dstPaths;
  size_t k = 0;
  for (uint64_t off = dirStart; off < dirEnd; k++) {
    const FileStat* rec = RecordAt(dirStatBuf, off);
    off += static_cast<uint64_t>(rec->statSize);
    // Leaves out what the descent will not read on both sides: refused directories, those new to
    // the destination, and links copied as links.
    if (skipDir[k] || !counterpart[k] || ((rec->attr & FA_REPARSE_POINT) && !follow)) continue;
    if (sources) {
      srcPaths.emplace_back(e.srcPath.get(), static_cast<size_t>(srcLen));
      srcPaths.back().append(rec->cFileName).push_back(L'/');
    }
    dstPaths.emplace_back(e.confirmPath.get(), static_cast<size_t>(dstLen));
    dstPaths.back().append(*counterpart[k]).push_back(L'/');
  }
  srcAhead.Ahead(std::move(srcPaths));
  dstAhead.Ahead(std::move(dstPaths));
}

// Runs during a verify, while the table still holds this level. Only files without a mark are
// reported, through the same filters as the copy; directories the source lacks are not entered.
// confirmPath is borrowed to build the shown path and cut back each time.
void ReadSide::ListDstOnlyFiles(int dstLen, int parentFilterResult, int srcIndex) {
  wchar_t* confirm = e.confirmPath.get();
  FileStat** recs = reinterpret_cast<FileStat**>(dstStatIdxVec.Buf());
  for (int64_t i = 0; i < dstCount && !e.state.Aborted(); i++) {
    const FileStat* d = recs[i];
    if ((d->flags & FS_MATCHED) || (d->attr & FA_DIRECTORY)) continue;
    if (e.filters.filterFlags() &&
        e.filters.FilterCheck(confirm, static_cast<size_t>(dstLen), d->attr, d->cFileName, d->mtime,
                              d->fileSize, parentFilterResult, srcIndex) != FR_SELECTED) {
      confirm[dstLen] = 0;
      continue;
    }
    const size_t n = wcslen(d->cFileName);
    wmemcpy(confirm + dstLen, d->cFileName, n + 1);
    e.reports.PutList(confirm + e.dstPrefixLen, LK_SKIP, d->mtime, d->fileSize);
    confirm[dstLen] = 0;
  }
}

// Case counts only if the job asks for it and the destination can tell such names apart. This
// choice sets the form of the lookup keys, so it must give the same answer for both sides of a
// listing.
bool ReadSide::NamesKeepCase() const {
  return (e.state.job.flags & JF_CASE_SENSITIVE) && !(e.dstTraits & VT_CASE_INSENSITIVE);
}

// The first record with a given upper-case name keeps it and later ones are marked. Files come
// before directories: with a file "Data" and a directory "data", the file is copied and the
// directory is refused.
void ReadSide::MarkCaseCollisions(uint64_t dirStart, uint64_t dirEnd, uint64_t fileStart,
                                  uint64_t fileEnd) {
  std::unordered_set<std::wstring> seen;
  for (auto [buf, start, end] :
       {std::tuple<VBuf*, uint64_t, uint64_t>{&fileStatBuf, fileStart, fileEnd},
        std::tuple<VBuf*, uint64_t, uint64_t>{&dirStatBuf, dirStart, dirEnd}}) {
    for (uint64_t off = start; off < end;) {
      FileStat* rec = RecordAt(*buf, off);
      off += static_cast<uint64_t>(rec->statSize);
      std::wstring folded(rec->cFileName);
      UpperCaseInPlace(folded.data(), folded.size());
      if (!seen.insert(std::move(folded)).second) rec->flags |= FS_CASE_COLLIDES;
    }
  }
}

void ReadSide::ReportCaseCollision(const FileStat& stat, int srcLen, bool isDir) {
  wchar_t* src = e.srcPath.get();
  const size_t n = wcslen(stat.cFileName);
  wmemcpy(src + srcLen, stat.cFileName, n + 1);
  e.ConfirmErr(kCaseCollision, src + e.srcPrefixLen, CEF_NOSYSMSG);
  src[srcLen] = 0;
  TransferCounters& c = e.state.Cur();
  JobState::Count(isDir ? c.writeErrDirs : c.writeErrFiles);
}

// Device and inode together identify a directory whatever path leads to it. Noting the same one
// again in a later pass has no effect.
void ReadSide::NoteSourceDir(uint64_t dev, uint64_t ino) { sourceDirIds.emplace(dev, ino); }

bool ReadSide::LeadsBackUp(const FileStat& dir) const {
  return std::find(dirChain.begin(), dirChain.end(), std::make_pair(dir.dev, dir.ino)) !=
         dirChain.end();
}

void ReadSide::ReportLoop(int srcLen, const FileStat& dir) {
  ReportEntry(kDirLoop, e.srcPath.get(), srcLen, e.srcPrefixLen, dir.cFileName,
              e.state.Cur().readErrDirs);
}

bool ReadSide::IsDestinationBase(const FileStat& dir) {
  if (dstBaseDir.empty()) return false;
  if (!dstBaseId) {
    plat::FileIdentity id;
    if (!plat::GetFileIdentity(dstBaseDir.c_str(), true, &id)) return false;
    dstBaseId = id;
  }
  return dir.dev == dstBaseId->dev && dir.ino == dstBaseId->ino;
}

// Sync mirrors the source and replaces whatever stands in a directory's way. The copies
// replace it only as their rule replaces an existing entry: a link copied as a link is one
// name for another, and a link where a real directory goes is only a name; a file or special
// file is never replaced by a directory, whose copy would leave nothing of it.
bool ReadSide::ReplacesEntryInTheWay(const FileStat& src, const FileStat& dst) {
  const JobSpec& js = e.state.job;
  if (js.mode == JOB_SYNC || js.mode == JOB_VERIFY) return true;
  const bool srcLink = (src.attr & FA_REPARSE_POINT) && !(js.flags & JF_FOLLOW_REPARSE);
  if (srcLink) return js.overwrite == OW_SIZE_DATE || CompareTimes(src, dst);
  const bool overwrites = js.overwrite == OW_SIZE_DATE || js.overwrite == OW_ALWAYS;
  return overwrites && (dst.attr & FA_REPARSE_POINT);
}

void ReadSide::ReportEntryInTheWay(const FileStat& dst, int dstLen) {
  ReportDestinationDir(kEntryInTheWay, dst, dstLen);
}

bool ReadSide::RefuseSourceDir(const FileStat& dst, int dstLen) {
  if (!sourceDirIds.count({dst.dev, dst.ino})) return false;
  ReportDestinationDir(kDstIsSourceDir, dst, dstLen);
  return true;
}

bool ReadSide::RefuseMountedDir(const FileStat& dst, int dstLen) {
  if (e.state.job.mode != JOB_SYNC || (dst.attr & FA_REPARSE_POINT)) return false;
  wchar_t* confirm = e.confirmPath.get();
  const size_t n = wcslen(dst.cFileName);
  wmemcpy(confirm + dstLen, dst.cFileName, n + 1);
  const bool mounted = plat::IsMountPoint(confirm);
  confirm[dstLen] = 0;
  // A Sync that deletes first meets it twice: it is reported once.
  if (mounted && !e.state.isDeletePass) ReportDestinationDir(kMountInDestination, dst, dstLen);
  return mounted;
}

void ReadSide::ReportDestinationDir(const wchar_t* message, const FileStat& dst, int dstLen) {
  ReportEntry(message, e.confirmPath.get(), dstLen, e.dstPrefixLen, dst.cFileName,
              e.state.Cur().writeErrDirs);
}

void ReadSide::ReportEntry(const wchar_t* message, wchar_t* path, int len, int prefixLen,
                           const wchar_t* name, int64_t& counter) {
  wmemcpy(path + len, name, wcslen(name) + 1);
  e.ConfirmErr(message, path + prefixLen, CEF_NOSYSMSG);
  path[len] = 0;
  JobState::Count(counter);
}

bool ReadSide::FlushMkdirQueue() {
  JobState& st = e.state;
  wchar_t* src = e.srcPath.get();
  bool ok = true;
  for (const MkdirEntry& m : mkdirQueVec) {
    if (st.Aborted()) {
      CloseBatch();
      ok = false;
      break;
    }
    if (m.lacking) {
      const wchar_t* name = m.stat->cFileName;
      std::wstring shown = DstShown(m.pathLen - static_cast<int>(wcslen(name)), name);
      if (!m.isLink) shown += L'/';
      ReportUnverified(
          shown.c_str(), *m.stat,
          (m.stat->flags & FS_DELETE_FIRST) ? Unverified::kOtherKind : Unverified::kMissing);
    }
    Request* req = nullptr;
    if (m.extData) {
      const wchar_t saved = src[m.pathLen];
      src[m.pathLen] = 0;
      req = ReadDirExtData(m.stat, m.pathLen);
      src[m.pathLen] = saved;
    }
    if (!e.SendReq(m.create ? REQ_MKDIR : REQ_ENTERDIR, req, m.stat,
                   static_cast<uint32_t>(m.stat->minStatSize))) {
      ok = false;
      break;
    }
    if (batchCount > 0) {
      ReadBatch();
      CloseBatch();
    }
  }
  mkdirQueVec.clear();
  return ok;
}

void ReadSide::DebugListLine(const wchar_t* tag, const FileStat& s) {
  SystemTime m, c;
  uint32_t ms = 0, cs = 0;
  FileTimeToLocalParts(s.mtime, &m, &ms);
  FileTimeToLocalParts(s.ctime, &c, &cs);
  e.reports.PutList(
      TempFormatW(
          L"DBG(%s):mt=%d/%02d/%02d-%02d:%02d:%02d.%07d ct=%d/%02d/%02d-%02d:%02d:%02d.%07d "
          L"atr=%06x rsv=%x sz=%lld fn=%.99s",
          tag, m.year, m.month, m.day, m.hour, m.minute, m.second, ms, c.year, c.month, c.day,
          c.hour, c.minute, c.second, cs, s.attr, s.reparseTag, static_cast<long long>(s.fileSize),
          s.cFileName),
      LK_RAW);
}
