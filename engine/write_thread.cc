// The write thread's request loop and the destination directories.
//
// The loop takes one request at a time (NextRequest) and dispatches on its command. Directory
// requests recurse: WriteDirProc creates or enters the directory, runs WriteProc for its
// entries until REQ_RETURN_PARENT, then applies the directory's own metadata (SetDirExtData),
// so that writing the entries cannot change its times. The saved directory records and their
// extended data live in two growable buffers with one entry per open level.
//
// Errors go through ConfirmErr, which decides whether the job goes on; a command's failure
// never ends the loop by itself, an abort does (at the next request).
#include <algorithm>
#include <cstring>
#include <cwchar>

#include "engine/ext_data.h"
#include "engine/job_kind.h"
#include "engine/move_list.h"
#include "engine/test_text.h"
#include "engine/worker_pool.h"
#include "engine/write_side.h"
#include "foundation/text_format.h"
#include "foundation/units.h"
#include "platform/debug_log.h"
#include "platform/dir_enum.h"
#include "platform/file_meta.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "platform/xattr.h"

namespace {

constexpr uint64_t kDirStatMax = 64 * kMiB;  // reserved; committed as levels open
constexpr uint64_t kDirExtMax = 256 * kMiB;
constexpr uint64_t kDirExtStep = 64 * 1024;
constexpr uint32_t kOwnerRwx = 0700;
constexpr uint64_t kSavedStatSize = (kStatFixedSize + 7) / 8 * 8;  // one saved directory record

}  // namespace

WriteSide::WriteSide(Tarnwick& engine) : e(engine), state(engine.state) {
  dstPath = e.dstPath.get();
}

WriteSide::~WriteSide() { FreeBuffers(); }

bool WriteSide::AllocBuffers() {
  const JobSpec& js = state.job;
  maxOvlNum = e.overlapFlag ? std::clamp(js.maxOvlNum, 1, 64) : 1;
  if (!wOvl.Init(maxOvlNum)) {
    e.ConfirmErr(L"Can't alloc memory(wOvl)", nullptr, CEF_STOP);
    return false;
  }
  if (!dstDirStatSv.AllocBuf(0, kDirStatMax)) {
    e.ConfirmErr(L"Can't alloc memory(dstDirStatSv)", nullptr, CEF_STOP);
    return false;
  }
  if (!dstDirExtBuf.AllocBuf(0, kDirExtMax)) {
    e.ConfirmErr(L"Can't alloc memory(dstDirExtBuf)", nullptr, CEF_STOP);
    return false;
  }
  verifying = (js.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH)) && !state.isListingOnly;
  if (verifying && !copyDigest.Init(state.dstDigestType)) {
    e.ConfirmErr(L"Can't alloc memory(digest)", nullptr, CEF_STOP);
    return false;
  }
  // One write call moves at most what the kernel moves in one go and what a slot counts.
  maxWriteSize = e.maxWriteSize > 0 ? e.maxWriteSize : js.maxOvlSize;
  maxWriteSize = std::clamp<int64_t>(maxWriteSize, 4096, 0x7FFFF000);
  if (e.filters.filterFlags() != 0) {
    e.filters.BindPathBuffer(FP_DST, dstPath, Tarnwick::kPathBufLen);
  }
  return true;
}

void WriteSide::FreeBuffers() {
  wOvl.Init(0);
  if (dstDirStatSv.Buf()) dstDirStatSv.FreeBuf();
  if (dstDirExtBuf.Buf()) dstDirExtBuf.FreeBuf();
  if (fixedData.Buf()) fixedData.FreeBuf();
  madeTestDirs.clear();
}

bool WriteSide::Executing() const { return !state.isListingOnly && !state.isPreSearch; }

bool WriteSide::Run() {
  io = &plat::AsyncIo::ForThread(static_cast<unsigned>(maxOvlNum));
  if (!io->UsesRing()) DebugPrint("write thread: plain writes (%s)\n", io->FallbackReason());
  ended = false;
  leftoversDue = true;  // until the base turns out to be new
  baseMadeNow = false;
  baseRecord.clear();
  bool ok = WriteProc(e.dstBaseLen);
  FinishPool();
  filePool.reset();
  FlushHeldCopies();  // after an abort: discarded
  DrainWrites();
  FinishDstBase();
  if (baseHandle != plat::INVALID_HANDLE_VALUE) plat::CloseFileHandle(baseHandle);
  dirHandle = baseHandle = plat::INVALID_HANDLE_VALUE;
  CondVar::Guard lock(e.reqCv);
  // Whatever is still held is given up: the job has ended or is aborting.
  e.curWriteReq = nullptr;
  e.writeList.Clear();
  e.doneList.Clear();
  cur = nullptr;
  e.reqCv.NotifyAll();
  return ok;
}

// The current request goes back to the ring, or, while writes from its data area are still in
// flight, waits on doneList until they are reaped. While nothing is queued, the read side's
// request to list a destination directory is served here.
Request* WriteSide::NextRequest() {
  CondVar::Guard lock(e.reqCv);
  if (cur) {
    bool inFlight = false;
    for (OverLap* s = wOvl.TopObj(wOvl.busyList); s; s = wOvl.NextObj(wOvl.busyList, s))
      if (s->req == cur) inFlight = true;
    if (inFlight) {
      e.curWriteReq = nullptr;
      e.doneList.PushHead(cur);
    } else {
      e.ReleaseReq(cur);
    }
    cur = nullptr;
  }
  for (;;) {
    if (state.Aborted()) return nullptr;
    if (e.dstStatState == 1) {
      int64_t arg = e.dstStatArg;
      e.reqCv.UnLock();
      bool listed = listDestination ? listDestination(arg) : false;
      e.reqCv.Lock();
      e.dstStatResult = listed;
      e.dstStatState = 0;
      e.reqCv.NotifyAll();
      continue;
    }
    if (!e.writeList.Empty()) break;
    // Nothing to write meanwhile: the held copies are checked and named now rather than later.
    if (!heldCopies.empty()) {
      e.reqCv.UnLock();
      FlushHeldCopies();
      e.reqCv.Lock();
      continue;
    }
    e.reqCv.Wait();
  }
  cur = e.FetchWriteReq();
  drainWanted = e.lastInQueue;
  return cur;
}

void WriteSide::SetLastFileId(uint64_t fileId) {
  CondVar::Guard lock(e.reqCv);
  e.abandonFileId = fileId;
}

// The name, or its numbered form "report(2).txt" when renameNum is set, appended at dirLen;
// a dangling high surrogate at the end of the name is dropped. Returns the new length.
int WriteSide::AppendName(int dirLen, const FileStat& stat) {
  const wchar_t* name = stat.cFileName;
  size_t len = wcslen(name);
  if (len > 0 && name[len - 1] >= 0xD800 && name[len - 1] <= 0xDBFF) len--;
  int room = Tarnwick::kPathBufLen - dirLen - 1;
  if (stat.renameNum == 0) {
    size_t n = std::min<size_t>(len, static_cast<size_t>(std::max(room, 0)));
    wmemcpy(dstPath + dirLen, name, n);
    dstPath[dirLen + n] = 0;
    return dirLen + static_cast<int>(n);
  }
  std::wstring_view whole(name, len);
  size_t dot = whole.rfind(L'.');
  std::wstring_view stem =
      dot == std::wstring_view::npos ? whole.substr(0, 260) : whole.substr(0, dot);
  std::wstring_view ext = dot == std::wstring_view::npos ? std::wstring_view() : whole.substr(dot);
  std::wstring numbered =
      std::wstring(stem) + L"(" + std::to_wstring(stat.renameNum) + L")" + std::wstring(ext);
  size_t n = std::min<size_t>(numbered.size(), static_cast<size_t>(std::max(room, 0)));
  wmemcpy(dstPath + dirLen, numbered.data(), n);
  dstPath[dirLen + n] = 0;
  return dirLen + static_cast<int>(n);
}

bool WriteSide::WriteProc(int dirLen) {
  const JobSpec& js = state.job;
  for (;;) {
    if (state.Aborted()) return false;
    Request* req = NextRequest();
    if (!req) return false;
    FileStat* st = reinterpret_cast<FileStat*>(req->stat);
    const bool toPool = PoolTakes(*req, *st);
    // Pooled and held copies are named in the directory they were written to, before any other
    // kind of entry: a hard link may name one of them, and a directory's times follow its
    // contents.
    if (!toPool) FinishPool();
    if (!heldCopies.empty() && req->cmd != REQ_FILE) FlushHeldCopies();
    switch (req->cmd) {
      case REQ_START: {
        // A job that only compares leaves a missing destination missing, in its listing too.
        if (JobKindOf(js.mode).verifies) break;
        // A base made for one source directory stays private until it gets that one's mode.
        const bool fromSource = req->reqSize >= RequestSize(MinStatSizeFor(0));
        if (MakeDstBaseDir(e.dstBaseLen, fromSource ? kOwnerRwx : 0777) && Executing()) {
          OpenDstBase();
        }
        if (fromSource && baseMadeNow) baseRecord = CopyOfStat(*st);
        break;
      }
      case REQ_SOURCE: {
        int32_t payload[2] = {0, 0};
        std::memcpy(payload, req->stat, sizeof(payload));
        sourceIndex = payload[0];
        sourceSameDisk = payload[1];
        if (e.filters.filterFlags() != 0) e.filters.ResetDepth(dstPath, e.dstBaseLen);
        int cpu = sourceSameDisk == 0 ? e.assignedCpu[1] : e.assignedCpu[0];
        if (cpu == -1) cpu = e.assignedCpu[0];
        if (cpu >= 0) plat::PinCurrentThreadToProcessor(static_cast<uint32_t>(cpu));
        break;
      }
      case REQ_FILE:
      case REQ_FILE_EXT:
      case REQ_HARDLINK: {
        int pathLen = AppendName(dirLen, *st);
        if (toPool) {
          PoolFile(*st);
          dstPath[dirLen] = 0;
          break;
        }
        // The request may be given back before the file is done: its source is taken first.
        const int handedSource = (st->flags & FS_KERNEL_COPY) ? st->hFile : -1;
        if (Executing()) {
          streamTarget = plat::INVALID_HANDLE_VALUE;
          WriteFileProc(pathLen);
        } else if (req->cmd == REQ_HARDLINK) {
          e.reports.PutList(dstPath + e.dstPrefixLen, LK_HARDLINK);
          JobState::Count(state.Cur().linkFiles);
        } else if (js.mode != JOB_VERIFY) {
          bool reparse = IsCopiedAsLink(*st, js.flags);
          e.reports.PutList(dstPath + e.dstPrefixLen, reparse ? LK_REPARSE : LK_FILE, st->mtime,
                            st->fileSize);
          JobState::Count(state.Cur().writeFiles);
          JobState::Count(state.Cur().writeTrans, st->fileSize);
        }
        if (!Executing() && e.moveList) e.moveList->SetResult(st->fileId, true);
        if (handedSource >= 0 && returnSource) returnSource(handedSource);
        dstPath[dirLen] = 0;
        break;
      }
      case REQ_ALTSTREAM:
        // A stream of the directory itself: it belongs to the directory, not to a name in it.
        if (Executing() && dirLen > 0) {
          dstPath[dirLen - 1] = 0;
          streamTarget = dirHandle;
          WriteFileProc(dirLen - 1);
          dstPath[dirLen - 1] = L'/';
          dstPath[dirLen] = 0;
        }
        break;
      case REQ_CASE_RENAME: {
        int pathLen = AppendName(dirLen, *st);
        if (Executing()) CaseRename(pathLen);
        dstPath[dirLen] = 0;
        break;
      }
      case REQ_SET_MODE:
        AppendName(dirLen, *st);
        if (Executing()) CarryMode(*st);
        dstPath[dirLen] = 0;
        break;
      case REQ_MKDIR:
      case REQ_ENTERDIR:
        WriteDirProc(dirLen);
        dstPath[dirLen] = 0;
        break;
      case REQ_DELETE:
        if (testOpts & TO_DELETE_AFTER) {
          RemoveTestDir(dirLen);
        } else {
          DeleteEntry(dirLen);
        }
        dstPath[dirLen] = 0;
        break;
      case REQ_RETURN_PARENT:
        if (e.filters.filterFlags() != 0 && dirLen != e.dstBaseLen) e.filters.PopDepth(dstPath);
        return !state.Aborted();
      case REQ_END: ended = true; return !state.Aborted();
      case REQ_DATA:
      case REQ_READ_ERROR:
      case REQ_ACL:
      case REQ_EADATA:
      case REQ_EXT_END: break;  // left over from an entry that failed: passed over
      default: {
        wchar_t text[2] = {static_cast<wchar_t>(req->cmd + L'0'), 0};
        e.ConfirmErr(L"Illegal Request (internal error)", text, CEF_STOP | CEF_NOSYSMSG);
        break;
      }
    }
    if (state.Aborted()) return false;
    if (ended) return true;
  }
}

// Creates the destination base directory and its missing parents; `len` includes the trailing
// separator. The parents are the user's places, made with the usual permissions. The first
// failure is reported with its cause and stops the job: nothing could be written below it, and
// a report for every entry would hide why.
bool WriteSide::MakeDstBaseDir(int len, uint32_t baseMode) {
  if (plat::GetFileAttributesW(dstPath) != plat::INVALID_FILE_ATTRIBUTES) return true;
  wchar_t saved = dstPath[len - 1];
  dstPath[len - 1] = 0;
  bool ok = true;
  if (plat::GetFileAttributesW(dstPath) == plat::INVALID_FILE_ATTRIBUTES) {
    int sep = len - 2;
    while (sep > e.dstPrefixLen && dstPath[sep] != L'/') sep--;
    if (sep > e.dstPrefixLen) {
      // The parent, with its separator; the text behind it is put back afterwards.
      wchar_t after = dstPath[sep + 1];
      dstPath[sep + 1] = 0;
      ok = MakeDstBaseDir(sep + 1, 0777);
      dstPath[sep + 1] = after;
    }
    bool made = ok;
    if (ok && Executing()) made = plat::CreateDirectoryW(dstPath, baseMode);
    if (ok && !made && !plat::Is(plat::LastError(), plat::ERROR_ALREADY_EXISTS)) {
      JobState::Count(state.Cur().writeErrDirs);
      e.ConfirmErr(L"CreateDirectory", dstPath + e.dstPrefixLen, CEF_STOP);
      ok = false;
    }
    if (made) {
      if (state.isListing) e.reports.PutList(dstPath + e.dstPrefixLen, LK_DIR);
      JobState::Count(state.Cur().writeDirs);
      if (len == e.dstBaseLen) leftoversDue = false, baseMadeNow = true;
    }
  }
  dstPath[len - 1] = saved;
  return ok;
}

void WriteSide::FinishDstBase() {
  if (baseRecord.empty() || !Executing() || state.Aborted()) return;
  if (baseHandle == plat::INVALID_HANDLE_VALUE) return;
  SetDirExtData(reinterpret_cast<FileStat*>(baseRecord.data()), e.dstBaseLen - 1, baseHandle);
}

// The base is opened once; every entry below it is reached from this handle.
void WriteSide::OpenDstBase() {
  dirHandle = baseHandle = plat::OpenDirectory(dstPath);
  if (dirHandle != plat::INVALID_HANDLE_VALUE) return;
  levelError = plat::LastError();
  e.ConfirmErr(L"CreateDirectory", dstPath + e.dstPrefixLen, 0);
}

// Entries of a directory that could not be opened are reported with the directory's reason.
bool WriteSide::Reachable() const {
  if (dirHandle != plat::INVALID_HANDLE_VALUE) return true;
  plat::SetLastError(levelError);
  return false;
}

const wchar_t* WriteSide::Leaf() const {
  const wchar_t* sep = wcsrchr(dstPath, L'/');
  return sep ? sep + 1 : dstPath;
}

// Gives an entry the letter case of the source: through a temporary name, since renaming a
// name to itself changes nothing.
bool WriteSide::CaseRename(int len) {
  wchar_t saved = dstPath[len];
  dstPath[len] = 0;
  std::wstring name = Leaf();
  dstPath[len] = saved;
  std::wstring tmp = name + L".twk-case~";
  bool ok = plat::RenameNoReplaceAt(dirHandle, name.c_str(), tmp.c_str()) &&
            plat::RenameNoReplaceAt(dirHandle, tmp.c_str(), name.c_str());
  if (!ok) e.ConfirmErr(L"MoveFile(case)", dstPath + e.dstPrefixLen, 0);
  return ok;
}

// The source's owner (with access lists) and permission bits on a copy that is otherwise kept.
// A name that is no longer a regular file (changed since the scan) is left alone; a failure
// fails the file.
bool WriteSide::CarryMode(const FileStat& st) {
  plat::FileInfo info;
  bool ok = Reachable() && plat::GetEntryInfo(dirHandle, Leaf(), &info);
  if (ok && plat::ModeIsRegular(info.mode)) {
    bool sameOwner = info.uid == st.uid && info.gid == st.gid;
    if (!sameOwner && e.enableAcl && plat::IsSuperUser()) {
      ok = plat::SetEntryOwner(dirHandle, Leaf(), st.uid, st.gid);
      sameOwner = ok;
    }
    ok = ok && plat::SetEntryMode(dirHandle, Leaf(), CopyMode(st, sameOwner));
  }
  if (!ok) {
    JobState::Count(state.Cur().writeErrFiles);
    e.ConfirmErr(L"SetFileAttributes", dstPath + e.dstPrefixLen, 0);
  }
  return ok;
}

// Temporary files of interrupted runs in the directory being filled go, once per directory.
void WriteSide::RemoveLeftovers() {
  if (!leftoversDue) return;
  int64_t removed = 0;
  plat::RemoveDestLeftovers(dirHandle, &removed);
  leftoversDue = false;
}

// The destination entry of a Sync that has no source counterpart, other than a directory
// (the read side empties and removes those, where the filters can decide inside them): a file,
// link or special file goes as a name; links are removed, never followed. A file that is a
// mount point stays. A temporary file of this program is no user's entry: it goes with the
// leftovers (a live run's stays).
bool WriteSide::DeleteEntry(int dirLen) {
  const FileStat& st = *reinterpret_cast<const FileStat*>(cur->stat);
  AppendName(dirLen, st);
  if (plat::IsDestTempName(st.cFileName) && Reachable()) {
    if (Executing()) RemoveLeftovers();
    plat::FileInfo info;
    // Gone with the leftovers, or a live run's: ours either way. Any other file of that form
    // is a user's entry like every other.
    if (!plat::GetEntryInfo(dirHandle, Leaf(), &info) || plat::IsDestLeftover(dirHandle, Leaf())) {
      return true;
    }
  }
  const bool reparse = IsCopiedAsLink(st, state.job.flags);
  const uint32_t kind = LK_DELETE | (reparse ? LK_REPARSE : 0);
  TransferCounters& c = state.Cur();
  // A removal finds a mount point by its failure (a mount point cannot lose its name), which
  // keeps the look-up off the path of every file removed; a listing run looks first.
  const bool reachable = Reachable();
  const auto keptAsMount = [&] {
    if (!reachable || !plat::IsMountPointAt(dirHandle, Leaf())) return false;
    JobState::Count(c.delErrFiles);
    e.ConfirmErr(kMountKeptMessage, dstPath + e.dstPrefixLen, CEF_NOSYSMSG);
    return true;
  };
  if (!Executing() && keptAsMount()) return false;
  if (Executing() && (!reachable || !plat::DeleteFileAt(dirHandle, Leaf()))) {
    if (keptAsMount()) return false;
    JobState::Count(c.delErrFiles);
    JobState::Count(c.delErrTrans, st.fileSize);
    e.ConfirmErr(L"DeleteFile", dstPath + e.dstPrefixLen, 0);
    return false;
  }
  if (state.isListing) e.reports.PutList(dstPath + e.dstPrefixLen, kind, st.mtime, st.fileSize);
  JobState::Count(c.deleteFiles);
  JobState::Count(c.deleteTrans, st.fileSize);
  return true;
}

// Only a directory this job made goes (one of the same name that was there before stays),
// and only when empty: the files of such a test never get names.
void WriteSide::RemoveTestDir(int dirLen) {
  AppendName(dirLen, *reinterpret_cast<const FileStat*>(cur->stat));
  if (!Executing() || madeTestDirs.erase(dstPath) == 0) return;
  if (!plat::RemoveDirectoryAt(dirHandle, Leaf())) {
    e.ConfirmErr(L"RemoveDirectory", dstPath + e.dstPrefixLen, 0);
  }
}

// A real directory stands where the source has a file or a link. It is removed with what it
// holds only in a Sync without filters, where the destination is made to mirror the source:
// with filters, what they would leave out inside it is not known here, so only an empty
// directory goes (the scan has removed one they take whole, and kept and reported one they
// do not). Elsewhere it stays, and the entry then fails to be written.
bool WriteSide::RemoveDirInTheWay() {
  plat::FileInfo info;
  if (!plat::GetEntryInfo(dirHandle, Leaf(), &info) ||
      !(info.attributes & plat::FILE_ATTRIBUTE_DIRECTORY)) {
    return false;
  }
  const bool mirrors = JobKindOf(state.job.mode).removesFromDestination;
  if (!mirrors || e.filters.filterFlags() != 0) return plat::RemoveDirectoryAt(dirHandle, Leaf());
  plat::RemovedCounts removed;
  bool ok = plat::RemoveTreeAt(dirHandle, Leaf(), dstPath, &removed);
  TransferCounters& c = state.Cur();
  JobState::Count(c.deleteFiles, removed.files);
  JobState::Count(c.deleteDirs, removed.dirs);
  JobState::Count(c.deleteTrans, removed.bytes);
  return ok;
}

// One directory level: steps in the order of the comments.
bool WriteSide::WriteDirProc(int dirLen) {
  const JobSpec& js = state.job;
  e.OfferShownPath(dstPath + e.dstPrefixLen);
  const int32_t cmd = cur->cmd;
  const FileStat* reqStat = reinterpret_cast<const FileStat*>(cur->stat);

  // Save the record: cur is given back while the level's entries are processed.
  if (dstDirStatSv.RemainSize() < kSavedStatSize && !dstDirStatSv.Grow(64 * 1024)) {
    e.ConfirmErr(L"Can't alloc memory(dstDirStatSv)", nullptr, CEF_STOP);
    return false;
  }
  FileStat* saved = reinterpret_cast<FileStat*>(dstDirStatSv.UsedEnd());
  std::memcpy(saved, reqStat, kStatFixedSize);
  dstDirStatSv.SetUsedSize(dstDirStatSv.UsedSize() + kSavedStatSize);

  const bool reparse = IsCopiedAsLink(*saved, js.flags);
  const bool clearStreams = e.enableStream && !(saved->flags & FS_TIMES_EQUAL);
  const int n = AppendName(dirLen, *reqStat);

  // Its extended data, in the order security data, attributes, link text.
  uint64_t extUsed = dstDirExtBuf.UsedSize();
  int64_t extSize = int64_t{std::max(saved->aclSize, 0)} + std::max(saved->eadSize, 0) +
                    std::max(saved->repSize, 0);
  if (cur->buf && extSize > cur->dataSize) extSize = cur->dataSize;
  saved->acl = saved->ead = saved->rep = nullptr;
  if (cur->buf && extSize > 0) {
    uint64_t need = extUsed + static_cast<uint64_t>(extSize);
    if (need > dstDirExtBuf.Size()) {
      uint64_t grow = RoundUp(need - dstDirExtBuf.Size(), kDirExtStep);
      if (!dstDirExtBuf.Grow(grow)) {
        e.ConfirmErr(L"Can't alloc memory(dstDirExtBuf)", nullptr, CEF_STOP);
        dstDirStatSv.SetUsedSize(dstDirStatSv.UsedSize() - kSavedStatSize);
        return false;
      }
    }
    uint8_t* copy = dstDirExtBuf.Buf() + extUsed;
    std::memcpy(copy, cur->buf, static_cast<size_t>(extSize));
    dstDirExtBuf.SetUsedSize(need);
    uint8_t* p = copy;
    if (saved->aclSize > 0) saved->acl = p, p += saved->aclSize;
    if (saved->eadSize > 0) saved->ead = p, p += saved->eadSize;
    if (saved->repSize > 0) saved->rep = p;
  }

  bool ok = true;
  bool madeNow = false;
  if (cmd == REQ_MKDIR) {
    // A link to a directory is made as a link when the directory is finished.
    bool made = true;
    if (Executing() && !reparse) {
      // A file or link the scan found at the name gives way, as a directory gives way to a
      // file; a directory that took the name since then stays and is entered.
      if (saved->flags & FS_DELETE_FIRST) plat::DeleteFileAt(dirHandle, Leaf());
      made = madeNow = Reachable() && plat::CreateDirectoryAt(dirHandle, Leaf(), kOwnerRwx);
      if (madeNow && (testOpts & TO_DELETE_AFTER)) madeTestDirs.insert(dstPath);
    }
    if (made) {
      if (!reparse && js.mode != JOB_VERIFY) {
        if (state.isListing) e.reports.PutList(dstPath + e.dstPrefixLen, LK_DIR, saved->mtime);
        JobState::Count(state.Cur().writeDirs);
      }
    } else if (!plat::Is(plat::LastError(), plat::ERROR_ALREADY_EXISTS)) {
      JobState::Count(state.Cur().writeErrDirs);
      e.ConfirmErr(L"CreateDirectory", dstPath + e.dstPrefixLen, 0);
      ok = false;
    }
  }

  // The directory itself, reached from its parent without following a link: a link standing
  // at its name (put there after the scan) is reported and never written through.
  plat::FileHandle self = plat::INVALID_HANDLE_VALUE;
  plat::Error selfError = 0;
  if (Executing() && !reparse && Reachable()) self = plat::OpenDirAt(dirHandle, Leaf());
  if (Executing() && !reparse) {
    plat::FileInfo info;
    if (self == plat::INVALID_HANDLE_VALUE &&
        plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED) &&
        plat::GetEntryInfo(dirHandle, Leaf(), &info) &&
        (info.attributes & plat::FILE_ATTRIBUTE_DIRECTORY) &&
        plat::SetEntryMode(dirHandle, Leaf(), (info.mode & 07777) | kOwnerRwx)) {
      self = plat::OpenDirAt(dirHandle, Leaf());  // an existing directory its owner may not read
    }
    if (self == plat::INVALID_HANDLE_VALUE) selfError = plat::LastError();
    if (self == plat::INVALID_HANDLE_VALUE && ok) {
      JobState::Count(state.Cur().writeErrDirs);
      e.ConfirmErr(L"CreateDirectory", dstPath + e.dstPrefixLen, 0);
      ok = false;
    }
  }

  if (self != plat::INVALID_HANDLE_VALUE && cmd != REQ_MKDIR) {
    // An existing directory the owner may not write into would refuse every entry; its own
    // mode comes back when it is finished.
    plat::HandleInfo info;
    if (plat::GetHandleInfo(self, &info) && (info.mode & kOwnerRwx) != kOwnerRwx)
      plat::SetHandleMode(self, (info.mode & 07777) | kOwnerRwx);
  }

  if (self != plat::INVALID_HANDLE_VALUE && clearStreams) {
    // Streams the source directory lacks do not survive; its own follow as requests.
    std::vector<std::string> names;
    if (plat::ListXattrs(self, &names)) {
      for (const std::string& name : names)
        if (IsStreamAttr(name, plat::IsSuperUser())) plat::RemoveXattr(self, name.c_str());
    }
  }

  if (!reparse) {
    dstPath[n] = L'/';
    dstPath[n + 1] = 0;
    if (e.filters.filterFlags() != 0) e.filters.PushDepth(dstPath, static_cast<uint32_t>(n + 1));
    const plat::FileHandle parentHandle = dirHandle;
    const bool parentLeftoversDue = leftoversDue;
    const plat::Error parentLevelError = levelError;
    dirHandle = self;
    leftoversDue = !madeNow;
    levelError = selfError;
    WriteProc(n + 1);
    FinishPool();  // after an abort, too: the pooled files use the directory's handle
    dirHandle = parentHandle;
    leftoversDue = parentLeftoversDue;
    levelError = parentLevelError;
    dstPath[n] = 0;
  }

  if (!state.Aborted()) {
    if (Executing() && (saved->flags & FS_CASE_DIFFERS)) CaseRename(n);
    // A link is made in one step, so a failed one leaves nothing half-made to remove.
    bool finished = !Executing() || SetDirExtData(saved, n, self);
    if (finished && reparse && cmd == REQ_MKDIR && state.isListing) {
      e.reports.PutList(dstPath + e.dstPrefixLen, LK_DIR | LK_REPARSE, saved->mtime);
    }
    ok = ok && finished;
    if (e.moveList) e.moveList->SetResult(saved->fileId, ok);
  }

  if (self != plat::INVALID_HANDLE_VALUE) plat::CloseFileHandle(self);
  dstDirExtBuf.SetUsedSize(extUsed);
  dstDirStatSv.SetUsedSize(dstDirStatSv.UsedSize() - kSavedStatSize);
  return ok;
}

// Applies a finished directory's link text, owner and access lists, mode and times, in that
// order (the times last, as for files: a directory whose other metadata failed must not look
// finished to a later run). `len` is the directory's length in dstPath (no trailing separator);
// `self` is the open directory (invalid for a link, which is reached from its parent,
// dirHandle). Every failure is reported and counted.
bool WriteSide::SetDirExtData(FileStat* stat, int len, plat::FileHandle self) {
  const JobSpec& js = state.job;
  const bool reparse = IsCopiedAsLink(*stat, js.flags);
  const bool withAcl = stat->acl && stat->aclSize > 0 && e.enableAcl;
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  const auto fail = [&](const wchar_t* what) {
    JobState::Count(state.Cur().writeErrDirs);
    e.ConfirmErr(what, shown, 0);
    return false;
  };
  if (reparse) {
    if (stat->rep && stat->repSize > 0) {
      if (!WriteSymlink(len, *stat, stat->rep, stat->repSize, L"WriteReparsePoint(dir)")) {
        JobState::Count(state.Cur().writeErrDirs);
        return false;
      }
    }
    bool ownerRestored = false;
    if (withAcl && !ApplySecurity(plat::INVALID_HANDLE_VALUE, len, *stat, stat->acl, stat->aclSize,
                                  true, &ownerRestored)) {
      return fail(L"BackupWrite(DIRACL)");
    }
    if (!SetTimes(plat::INVALID_HANDLE_VALUE, *stat)) return fail(L"SetFileTime");
    return true;
  }

  const plat::FileHandle h = self;
  if (h == plat::INVALID_HANDLE_VALUE) return false;  // reported when it was opened
  bool ownerRestored = false;
  if (withAcl && !ApplySecurity(h, len, *stat, stat->acl, stat->aclSize, true, &ownerRestored)) {
    return fail(L"BackupWrite(DIRACL)");
  }
  plat::HandleInfo info;
  if (!plat::GetHandleInfo(h, &info)) return fail(L"SetFileAttributes");
  ownerRestored = info.uid == stat->uid && info.gid == stat->gid;
  const uint32_t mode = CopyMode(*stat, ownerRestored);
  if ((info.mode & 07777) != mode && !plat::SetHandleMode(h, mode)) {
    return fail(L"SetFileAttributes");
  }
  // A directory that has its modification time already (nothing was written into it) is left
  // alone: setting its times again would only give the file system a change to write out. Its
  // access time is no reason: listing it (this job did) moves that on every run.
  if (!HasModificationTime(info, *stat) && !SetTimes(h, *stat)) return fail(L"SetFileTime");
  return true;
}
