// Writing one destination file, named stream, hard link, symbolic link or special file.
//
// A regular file: created empty with 0600 and without a visible name in its directory, given
// its final size up front, then written with up to maxOvlNum asynchronous writes in flight
// from the request buffers as they arrive (REQ_DATA continues a file). Large files go around
// the page cache in aligned pieces; the unaligned end goes through a second, cached handle on
// the same file. A file the read side handed over open (FS_KERNEL_COPY) is copied from it
// inside the kernel instead, through the page cache, without a size reserved first. Then owner
// and access lists (REQ_FILE_EXT), times, and last the permission bits; only then does it replace
// what holds its name, in one rename (never written through a link, never in place of the source
// itself). A file that fails, or whose source could not be read to the end, is discarded: the old
// copy, if any, stays as it was.
//
// Write slots: a slot moves free -> busy (WriteChunk submitted it, or it completed at once) ->
// reaped by WriteFileWait -> free. A request whose data area a busy slot still writes from is
// parked on doneList when the next request is taken and given back when its last slot is
// reaped (ReleaseSlotRequest), so the read side never overwrites data being written.
//
// Named streams are extended attributes here: a stream's bytes are gathered and stored in one
// call when the stream is complete.
#include <algorithm>
#include <cstring>
#include <cwchar>

#include "engine/ext_data.h"
#include "engine/make_digest.h"
#include "engine/verify_info.h"
#include "engine/move_list.h"
#include "engine/test_text.h"
#include "engine/write_side.h"
#include "foundation/file_time.h"
#include "foundation/text_format.h"
#include "foundation/units.h"
#include "foundation/utf.h"
#include "platform/clock.h"
#include "platform/file_meta.h"
#include "platform/paths.h"
#include "platform/source_read.h"
#include "platform/xattr.h"

namespace {

constexpr int64_t kOverlapMinFile = 512 * 1024;
// 1980-01-01 00:00:00 UTC as a file time: the mark of a copy that failed its verification.
constexpr int64_t kVerifyFailTime = 119600064000000000LL;

// st_mode type bits as the FileStat carries them.
constexpr const wchar_t* kDestinationIsTheSource =
    L"Not copied: the destination is another name of the source file itself (left as it is)";
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeFifo = 0010000;
constexpr uint32_t kTypeChr = 0020000;
constexpr uint32_t kTypeBlk = 0060000;
constexpr uint32_t kTypeSock = 0140000;

bool IsSpecial(uint32_t mode) {
  uint32_t t = mode & kTypeMask;
  return t == kTypeFifo || t == kTypeChr || t == kTypeBlk || t == kTypeSock;
}

bool AllZero(const uint8_t* p, size_t n) {
  // Word-wise; data areas are aligned.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w) return false;
  }
  for (; i < n; i++)
    if (p[i]) return false;
  return true;
}

plat::TimeSpec ToTimeSpec(int64_t fileTime, uint8_t nsRemainder) {
  plat::TimeSpec t;
  if (fileTime == 0) {  // no time recorded: leave the destination's as it is
    t.omit = true;
    return t;
  }
  FileTimeToUnix(fileTime, &t.sec, &t.nsec, nsRemainder);
  return t;
}

// The xattr name of a stream record: the name as it is, or the form ":name:$DATA".
std::string StreamName(const FileStat& st) {
  std::string name = utf::Encode(st.cFileName);
  if (!name.empty() && name[0] == ':') {
    name.erase(0, 1);
    size_t tag = name.rfind(":$DATA");
    if (tag != std::string::npos && tag + 6 == name.size()) name.erase(tag);
  }
  if (name.find('.') == std::string::npos) name = "user." + name;
  return name;
}

}  // namespace

bool WriteSide::HasModificationTime(const plat::HandleInfo& info, const FileStat& stat) {
  const plat::TimeSpec want = ToTimeSpec(stat.mtime, stat.mtimeNs);
  return want.omit || (want.sec == info.mtime.sec && want.nsec == info.mtime.nsec);
}

bool WriteSide::SetTimes(plat::FileHandle handle, const FileStat& stat) {
  plat::TimeSpec at = ToTimeSpec(stat.atime, stat.atimeNs);
  plat::TimeSpec mt = ToTimeSpec(stat.mtime, stat.mtimeNs);
  if (at.omit && mt.omit) return true;
  return handle != plat::INVALID_HANDLE_VALUE ? plat::SetHandleTimes(handle, at, mt)
                                              : plat::SetEntryTimes(dirHandle, Leaf(), at, mt);
}

// Owner and group (when this process may give them), then the access lists and labels. Not
// being permitted to give a file away is no failure; a refused attribute is.
bool WriteSide::ApplySecurity(plat::FileHandle handle, int pathLen, const FileStat& stat,
                              const uint8_t* data, int32_t size, bool isDir, bool* ownerRestored) {
  SecurityData sec;
  if (!data || size <= 0 || !DecodeSecurityData(data, static_cast<size_t>(size), &sec)) {
    plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  const bool byHandle = handle != plat::INVALID_HANDLE_VALUE;
  bool owned = byHandle ? plat::SetHandleOwner(handle, sec.uid, sec.gid)
                        : plat::SetEntryOwner(dirHandle, Leaf(), sec.uid, sec.gid);
  // Only the lack of permission to give a file away is expected; any other failure (and any
  // failure of a process that may give files away) leaves the copy wrong.
  const plat::Error ownerError = plat::LastError();
  bool ok = owned || (!plat::IsSuperUser() && plat::Is(ownerError, plat::ERROR_ACCESS_DENIED));
  if (!owned) {
    // An owner may still hand the object to one of its own groups.
    if (byHandle) plat::SetHandleOwner(handle, static_cast<uint32_t>(-1), sec.gid);
    else plat::SetEntryOwner(dirHandle, Leaf(), static_cast<uint32_t>(-1), sec.gid);
    plat::SetLastError(ownerError);
  }
  *ownerRestored = owned;
  bool hasAccess = false, hasDefault = false;
  for (const ExtAttr& attr : sec.attrs) {
    if (!isDir && attr.name == "system.posix_acl_default") continue;  // directories only
    const char* name = attr.name.c_str();
    hasAccess |= attr.name == "system.posix_acl_access";
    hasDefault |= attr.name == "system.posix_acl_default";
    bool set = byHandle ? plat::SetXattr(handle, name, attr.value.data(), attr.value.size())
                        : plat::SetEntryXattr(dirHandle, Leaf(), name, attr.value.data(),
                                              attr.value.size());
    if (!set) ok = false;
  }
  // The security data replaces what the object had or inherited from its directory: lists the
  // source lacks do not stay. A link has none.
  if (byHandle || isDir) {
    struct Stale {
      const char* name;
      bool drop;
    } stale[] = {{"system.posix_acl_access", !hasAccess},
                 {"system.posix_acl_default", isDir && !hasDefault}};
    for (const Stale& list : stale) {
      if (!list.drop) continue;
      bool removed = byHandle ? plat::RemoveXattr(handle, list.name)
                              : plat::RemoveEntryXattr(dirHandle, Leaf(), list.name);
      plat::Error err = plat::LastError();
      if (!removed && !plat::Is(err, plat::ERROR_FILE_NOT_FOUND) &&
          !plat::Is(err, plat::ERROR_NOT_SUPPORTED)) {
        ok = false;
      }
    }
  }
  return ok;
}

// A symbolic link with the record's target bytes, replacing whatever non-directory (or empty
// directory) holds the name.
bool WriteSide::WriteSymlink(int pathLen, const FileStat& stat, const uint8_t* target, int32_t size,
                             const wchar_t* what) {
  std::string_view text(reinterpret_cast<const char*>(target), static_cast<size_t>(size));
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::string now;
  if (plat::ReadSymlinkAt(dirHandle, Leaf(), &now) && now == text) return true;  // as it should be
  bool ok = plat::CreateSymlinkAt(dirHandle, Leaf(), text);
  if (!ok && plat::Is(plat::LastError(), plat::ERROR_ALREADY_EXISTS)) {
    bool removed = plat::DeleteFileAt(dirHandle, Leaf()) || RemoveDirInTheWay();
    ok = removed && plat::CreateSymlinkAt(dirHandle, Leaf(), text);
  }
  if (!ok) e.ConfirmErr(what, dstPath + e.dstPrefixLen, 0);
  return ok;
}

// A FIFO, socket or device node; a device gets the source's device number (it is never
// opened). Making a device needs the privilege to: without it the failure is reported.
bool WriteSide::CreateSpecial(int pathLen, const FileStat& stat) {
  const uint32_t type = stat.mode & kTypeMask;
  const uint64_t rdev = (type == kTypeChr || type == kTypeBlk) ? stat.rdev : 0;
  bool ok = plat::CreateSpecialFileAt(dirHandle, Leaf(), stat.mode, rdev);
  plat::FileInfo info;
  if (!ok && plat::Is(plat::LastError(), plat::ERROR_ALREADY_EXISTS) &&
      plat::GetEntryInfo(dirHandle, Leaf(), &info) &&
      !(info.attributes & plat::FILE_ATTRIBUTE_DIRECTORY)) {
    ok = plat::DeleteFileAt(dirHandle, Leaf()) &&
         plat::CreateSpecialFileAt(dirHandle, Leaf(), stat.mode, rdev);
  }
  if (!ok) e.ConfirmErr(L"CreateFile", dstPath + e.dstPrefixLen, 0);
  return ok;
}

// One file, stream or link; dstPath holds its path (pathLen long). Steps as in the comments.
bool WriteSide::WriteFileProc(int pathLen) {
  const JobSpec& js = state.job;
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  e.OfferShownPath(shown);
  FileStat* st = reinterpret_cast<FileStat*>(cur->stat);

  WriteState ws;
  ws.size = st->fileSize;
  ws.cmd = cur->cmd;
  ws.reparse = IsCopiedAsLink(*st, js.flags);
  ws.isLink = ws.cmd == REQ_HARDLINK;
  ws.isStream = ws.cmd == REQ_ALTSTREAM;
  // A copy inside the kernel writes through the page cache, as the kernel's copy does.
  const bool inKernel = (st->flags & FS_KERNEL_COPY) != 0;
  ws.unbuffered =
      !(js.flags & JF_WRITE_OSCACHE) && ws.size >= e.nbMinSize && !ws.reparse && !inKernel;
  ws.sparse = (st->flags & FS_SPARSE) != 0;
  ws.overlapped =
      maxOvlNum > 1 && ws.size >= kOverlapMinFile && !inKernel &&
      !((js.flags & JF_NET_NO_OVERLAP) && (e.dstTraits & VT_REMOTE) && ws.cmd != REQ_FILE);
  const bool deleteFirst = !ws.isStream && DeletesFirst(*st);

  // The request is given back while a longer file's later pieces arrive: keep the record.
  std::vector<uint64_t> statCopy;
  if (ws.cmd == REQ_FILE_EXT || ws.isStream || ws.size > cur->dataSize) {
    statCopy = CopyOfStat(*st);
    st = reinterpret_cast<FileStat*>(statCopy.data());
  }

  e.Throttle();
  // A regular file replaces an entry by its rename: only a directory has to go first.
  const bool regular = !ws.isLink && !ws.isStream && !ws.reparse && !IsSpecial(st->mode);
  if (deleteFirst && !RemoveDirInTheWay() && !regular) plat::DeleteFileAt(dirHandle, Leaf());

  plat::FileHandle handle = plat::INVALID_HANDLE_VALUE;
  bool ok;
  if (!ws.isStream && Executing() && !Reachable()) {
    e.ConfirmErr(L"CreateFile", shown, 0);
    ok = false;
  } else if (ws.isLink) {
    std::wstring rel;
    if (!takeHardLink || !takeHardLink(*st, &rel)) {
      e.ConfirmErr(L"HardLinkInfo is gone(internal error)", shown, CEF_NOSYSMSG);
      ok = false;
    } else {
      ok = plat::CreateHardLinkAt(dirHandle, Leaf(), baseHandle, rel.c_str());
      if (!ok) e.ConfirmErr(L"CreateHardLink", shown, 0);
    }
    st->fileSize = 0;
    st->attr = 0;
  } else if (ws.isStream) {
    ok = CollectStream(st, &ws) && StoreStream(streamTarget, pathLen, *st, ws.streamData);
  } else {
    ok = CreateDstFile(&handle, st, &ws);
    if (!ok) SetLastFileId(st->fileId);
  }

  if (ws.cmd == REQ_FILE_EXT) {
    streamTarget = handle;
    WriteBackupData(handle, pathLen, ok, &ws);
    streamTarget = plat::INVALID_HANDLE_VALUE;
    // A copy without all its owner, access lists and streams is not finished (the failure was
    // reported where it happened): it is discarded like one whose bytes failed.
    if (ws.extDataFailed) ok = false;
  }

  if (ok && CanHold(*st, ws)) {
    HoldCopy(pathLen, *st, handle, deleteFirst, &ws);
    return true;
  }
  // Held copies come first: the listing and the move list keep the order of the files.
  if (!heldCopies.empty()) FlushHeldCopies();
  return FinishWrittenFile(pathLen, st, handle, deleteFirst, ok, &ws);
}

bool WriteSide::DeletesFirst(const FileStat& st) const {
  const uint64_t flags = state.job.flags;
  return (st.flags & FS_DELETE_FIRST) || (flags & JF_RECREATE) ||
         ((flags & JF_FOLLOW_REPARSE) &&
          (flags & (JF_CONTINUE_AFTER_READ_ERROR | JF_WRITE_OSCACHE))) ||
         ((flags & JF_RESTORE_HARDLINK) && (e.srcTraits & e.dstTraits & VT_HARDLINK));
}

std::vector<uint64_t> WriteSide::CopyOfStat(const FileStat& st) {
  const size_t bytes = static_cast<size_t>(std::max<int32_t>(st.minStatSize, kStatFixedSize + 4));
  std::vector<uint64_t> copy((bytes + 7) / 8);
  std::memcpy(copy.data(), &st, bytes);
  return copy;
}

bool WriteSide::FinishWrittenFile(int pathLen, FileStat* st, plat::FileHandle handle,
                                  bool deleteFirst, bool ok, WriteState* wsp) {
  const JobSpec& js = state.job;
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  WriteState& ws = *wsp;
  if (ok && (st->flags & FS_SOURCE_UNPROVEN)) {
    // The source's second read failed (reported where it was read): one failed read.
    ok = false;
    ws.readFailed = true;
    JobState::Count(state.Cur().readErrFiles);
    JobState::Count(state.Cur().readErrTrans, ws.size);
  }
  if (!ws.isLink && !ws.isStream) {
    // Read back before the final mode is set: a copy its owner may not read is still checked.
    // A copy that fails is dealt with there (kept under another name, or not at all).
    if (ok && verifying && ws.dest.handle != plat::INVALID_HANDLE_VALUE) {
      ok = VerifyCopy(pathLen, *st, &ws);
    }
    if (ok) ok = FinishFile(handle, pathLen, st, &ws);
    if (ws.dest.handle != plat::INVALID_HANDLE_VALUE && ok && (testOpts & TO_DELETE_AFTER)) {
      // A test file that goes after the test never gets a name: even a crash leaves nothing.
      plat::DiscardDestFile(dirHandle, &ws.dest);
    } else if (ws.dest.handle != plat::INVALID_HANDLE_VALUE) {
      if (ok) ok = CommitDstFile(pathLen, *st, &ws);
      if (ok) plat::CloseFileHandle(ws.dest.handle);
      else plat::DiscardDestFile(dirHandle, &ws.dest);
    }
  }

  TransferCounters& c = state.Cur();
  if (ws.verifyFailed) {
    JobState::Count(c.readErrFiles);
    JobState::Count(c.readErrTrans, ws.size);
  } else if (!ok && !ws.readFailed) {
    // A file the read side failed is one failed file, counted there.
    JobState::Count(ws.isStream ? c.writeStreamErrFiles : c.writeErrFiles);
    JobState::Count(ws.isStream ? c.writeStreamErrTrans : c.writeErrTrans, ws.size);
  }
  if (!ok) {
    SetLastFileId(st->fileId);
    if (e.moveList && !ws.isStream) e.moveList->SetResult(st->fileId, false);
    return false;
  }
  if (ws.isStream) {
    JobState::Count(c.writeStreams);
    return true;
  }
  if ((st->flags & FS_CASE_DIFFERS) && !deleteFirst) CaseRename(pathLen);
  JobState::Count(ws.isLink ? c.linkFiles : c.writeFiles);
  if (e.moveList) e.moveList->SetResult(st->fileId, true);
  if (js.flags & JF_LISTING) {
    uint32_t kind = ws.isLink ? LK_HARDLINK : ws.reparse ? LK_REPARSE : LK_FILE;
    const bool verified = verifying && ws.dest.handle != plat::INVALID_HANDLE_VALUE;
    const bool digested = (js.verifyFlags & VF_DIGEST_ONLY) && !ws.reparse;
    if (ws.isLink) e.reports.PutList(shown, kind);
    else
      e.reports.PutList(shown, kind, st->mtime, st->fileSize,
                        verified   ? copyDigest.value
                        : digested ? st->digest
                                   : nullptr);
  }
  return true;
}

const uint8_t* WriteSide::FixedData(int64_t length) {
  const uint64_t need = static_cast<uint64_t>(length);
  if (!fixedData.Buf() && !fixedData.AllocBuf(0, uint64_t{4} << 30)) return nullptr;
  if (fixedData.Size() < need && !fixedData.Grow(need - fixedData.Size())) return nullptr;
  return fixedData.Buf();
}

bool WriteSide::VerifyCopy(int pathLen, const FileStat& stat, WriteState* ws) {
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  const int length = copyDigest.Length();
  MakeDigestFile file;
  file.fileSize = ws->size;
  file.attr = plat::FILE_ATTRIBUTE_NORMAL;
  file.mode = 0100600;
  MakeDigestOptions options;
  options.overlapped = maxOvlNum > 1;
  options.maxOvlNum = maxOvlNum;
  options.maxOvlSize = state.job.maxOvlSize;
  options.maxDigestReadSize = e.maxDigestReadSize > 0 ? e.maxDigestReadSize : state.job.maxOvlSize;
  MakeDigestResult result;
  bool readBack = ws->readBack;
  if (readBack) {
    std::memcpy(copyDigest.value, ws->readBackDigest, static_cast<size_t>(length));
  } else if (ws->readBackError != 0) {
    result.fail = MakeDigestFail::kRead;
    plat::SetLastError(static_cast<plat::Error>(ws->readBackError));
  } else {
    const std::wstring copy = plat::PathOfOpenFile(ws->dest.handle);
    readBack = MakeDigest(copy.c_str(), file, &copyDigest, &copyDigest.readBuf, &state.isAbort,
                          options, &result);
  }
  if (state.Aborted()) return false;
  const bool same = readBack && std::memcmp(stat.digest, copyDigest.value, length) == 0;
  // Attributes leave the modification time as it is.
  if (readBack && (state.job.verifyFlags & VF_VERIFYINFO)) StoreVerifyInfo(same, stat, *ws);
  if (same) {
    JobState::Count(state.Cur().verifyFiles);
    JobState::Count(state.Cur().verifyTrans, ws->size);
    return true;
  }
  ws->verifyFailed = true;
  std::wstring text;
  if (readBack) {
    text = VerifyErrText(stat.digest, copyDigest.value, length);
  } else {
    // The read's own failure first, then the verification's report with what was done.
    if (result.fail == MakeDigestFail::kSizeChanged) {
      e.ConfirmErr(L"Size is changed(dst_digest)", shown, CEF_NOSYSMSG);
    } else {
      e.ConfirmErr(
          result.fail == MakeDigestFail::kOpen ? L"OpenFile(dst_digest)" : L"ReadFile(dst_digest)",
          shown, 0);
    }
    text = L"Verify dst read error ";
  }
  if (state.job.flags & JF_LISTING) {
    e.reports.PutList(shown, LK_FILE | LK_WARN, stat.mtime, ws->size,
                      readBack ? copyDigest.value : nullptr);
  }
  VerifyFailAction(pathLen, stat, text, ws);
  return false;
}

void WriteSide::StoreVerifyInfo(bool same, const FileStat& stat, const WriteState& ws) {
  const std::string record = FormatVerifyInfo(same, plat::NowFileTime(), stat.mtime, ws.size,
                                              copyDigest.Type(), stat.digest, copyDigest.value);
  if (plat::SetXattr(ws.dest.handle, kVerifyInfoName, record.data(), record.size()) ||
      plat::Is(plat::LastError(), plat::ERROR_NOT_SUPPORTED)) {
    return;
  }
  e.ConfirmErr(L"SetVerifyInfo", dstPath + e.dstPrefixLen, 0);
  // A copy that failed its check is a failed file already.
  if (same) JobState::Count(state.Cur().writeErrFiles);
}

// What becomes of a copy that failed its verification, by the verifyRemove setting. The copy
// still has no name here, so whatever the destination held under the name before stays as it
// was. Each report carries the whole text so far, so a fallback gives two lines.
//   report only: named, with its mode, but never with its source's times (a later run would
//                take it for finished);
//   1980 time:   named, with its mode and the times 1980-01-01 00:00:00 UTC, so that a later
//                run copies it again;
//   delete:      not kept;
//   rename:      named <name>.tw_verify_err (replacing a file of that name), with its mode.
// A copy that keeps its name (or the one it was given) is closed, no longer discardable.
void WriteSide::CloseKept(WriteState* ws) {
  plat::CloseFileHandle(ws->dest.handle);
  ws->dest.handle = plat::INVALID_HANDLE_VALUE;
}

void WriteSide::VerifyFailAction(int pathLen, const FileStat& stat, std::wstring text,
                                 WriteState* ws) {
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  const uint32_t vf = state.job.verifyFlags;
  plat::FileHandle handle = ws->dest.handle;
  const bool modeSet = plat::SetHandleMode(handle, CopyMode(stat, ws->ownerRestored));
  bool rename = !(vf & (VF_ONERR_ACTION1 | VF_ONERR_ACTION2 | VF_ONERR_ACTION3));
  if (vf & VF_ONERR_ACTION3) {
    e.ConfirmErr(text.c_str(), shown, CEF_NOSYSMSG);
    if (modeSet && CommitDstFile(pathLen, stat, ws)) CloseKept(ws);
    else plat::DiscardDestFile(dirHandle, &ws->dest);
    return;
  }
  if (vf & VF_ONERR_ACTION2) {
    FileStat marked = stat;
    marked.atime = marked.mtime = kVerifyFailTime;
    marked.atimeNs = marked.mtimeNs = 0;
    if (modeSet && SetTimes(handle, marked) && CommitDstFile(pathLen, stat, ws)) {
      text += L"and the timestamp was changed to 1980-01-01";
      e.ConfirmErr(text.c_str(), shown, CEF_NOSYSMSG);
      CloseKept(ws);
      return;
    }
    text += L"and it was tried to change the timstamp, but it was failed.\n So try to rename...";
    e.ConfirmErr(text.c_str(), shown, 0);
    rename = true;
  }
  if (vf & VF_ONERR_ACTION1) {
    plat::DiscardDestFile(dirHandle, &ws->dest);
    text += L"and it was deleted";
    e.ConfirmErr(text.c_str(), shown, CEF_NOSYSMSG);
    return;
  }
  if (!rename) return;
  const std::wstring aside = std::wstring(Leaf()) + L".tw_verify_err";
  if (modeSet && plat::CommitDestFile(dirHandle, aside.c_str(), stat.dev, stat.ino, &ws->dest)) {
    text += L"in and it was renamed (.tw_verify_err)";
    e.ConfirmErr(text.c_str(), shown, CEF_NOSYSMSG);
    CloseKept(ws);
  } else {
    text += L"and it was tried to rename, but it was failed";
    e.ConfirmErr(text.c_str(), shown, 0);
    plat::DiscardDestFile(dirHandle, &ws->dest);
  }
}

// The permission bits, then the times, after the last byte and the access lists are in place.
// The times come last because a later run takes a file whose size and time match for finished:
// a copy whose mode could not be set must not carry its source's time. A failure is reported
// and fails the file (a regular file is then discarded, never named).
bool WriteSide::FinishFile(plat::FileHandle handle, int pathLen, FileStat* stat, WriteState* ws) {
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  if (handle != plat::INVALID_HANDLE_VALUE) return FinishOpenFile(handle, *stat, shown);
  bool modeSet = true;
  if (!ws->reparse) {
    // A special file: only what can be set on the name itself (a link has no mode of its own).
    plat::FileInfo info;
    bool same = plat::GetEntryInfo(dirHandle, Leaf(), &info) && info.uid == stat->uid &&
                info.gid == stat->gid;
    modeSet = plat::SetEntryMode(dirHandle, Leaf(), CopyMode(*stat, same));
  }
  if (!modeSet) {
    e.ConfirmErr(L"SetFileAttributes", shown, 0);
    return false;
  }
  if (!SetTimes(handle, *stat)) {
    e.ConfirmErr(L"SetFileTime", shown, 0);
    return false;
  }
  return true;
}

bool WriteSide::FinishOpenFile(plat::FileHandle handle, const FileStat& stat,
                               const wchar_t* shown) {
  uint32_t mode = CopyMode(stat, true);
  if (mode & 06000) {
    plat::HandleInfo info;
    bool same = plat::GetHandleInfo(handle, &info) && info.uid == stat.uid && info.gid == stat.gid;
    mode = CopyMode(stat, same);
  }
  if (!plat::SetHandleMode(handle, mode)) {
    e.ConfirmErr(L"SetFileAttributes", shown, 0);
    return false;
  }
  if (!SetTimes(handle, stat)) {
    e.ConfirmErr(L"SetFileTime", shown, 0);
    return false;
  }
  return true;
}

bool WriteSide::CreateDstFile(plat::FileHandle* out, FileStat* st, WriteState* ws) {
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  if (ws->reparse) {
    // The link text is the request's data.
    if (!cur->buf || st->repSize <= 0 || static_cast<uint32_t>(st->repSize) > cur->bufSize) {
      plat::SetLastError(plat::ERROR_INVALID_PARAMETER);
      e.ConfirmErr(L"WriteReparsePoint(File)", shown, 0);
      return false;
    }
    return WriteSymlink(static_cast<int>(wcslen(dstPath)), *st, cur->buf, st->repSize,
                        L"WriteReparsePoint(File)");
  }
  if (IsSpecial(st->mode)) return CreateSpecial(static_cast<int>(wcslen(dstPath)), *st);

  RemoveLeftovers();
  // Test-write jobs that delete their files after writing open them here with removal at close.
  if (!plat::CreateDestFile(dirHandle, Leaf(), ws->unbuffered, &ws->dest)) {
    e.ConfirmErr(L"CreateFile", shown, 0);
    return false;
  }
  *out = ws->dest.handle;
  return WriteFileCore(ws->dest.handle, ws->dest.direct, st, ws);
}

bool WriteSide::CommitDstFile(int pathLen, const FileStat& st, WriteState* ws) {
  const wchar_t* name = dstPath + pathLen;
  while (name > dstPath && name[-1] != L'/') name--;
  return CommitDstFile(dirHandle, name, dstPath + e.dstPrefixLen, st, ws);
}

bool WriteSide::CommitDstFile(plat::FileHandle dir, const wchar_t* name, const wchar_t* shown,
                              const FileStat& st, WriteState* ws) {
  if (plat::CommitDestFile(dir, name, st.dev, st.ino, &ws->dest)) return true;
  const plat::Error why = plat::LastError();
  plat::FileInfo there;
  if (st.ino != 0 && plat::GetEntryInfo(dir, name, &there) && there.dev == st.dev &&
      there.ino == st.ino) {
    e.ConfirmErr(kDestinationIsTheSource, shown, CEF_NOSYSMSG);
  } else {
    plat::SetLastError(why);
    e.ConfirmErr(L"CreateFile", shown, 0);
  }
  return false;
}

// Sizing and writing one file; steps as in the comments.
bool WriteSide::WriteFileCore(plat::FileHandle handle, bool direct, FileStat* st, WriteState* ws) {
  const JobSpec& js = state.job;
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  const int64_t unit = std::max<int64_t>(e.dstAllocUnit, 512);
  const bool tail = direct && ws->size % unit != 0;
  if (wOvl.Num(wOvl.busyList) != 0) {
    e.ConfirmErr(L"Not clear wOvl in WriteFileCore", nullptr, CEF_STOP);
    return false;
  }
  ws->unit = unit;
  ws->writeHandle = handle;
  ws->tailHandle = plat::INVALID_HANDLE_VALUE;
  if (tail) {
    ws->tailHandle = plat::ReopenBuffered(handle);
    if (ws->tailHandle == plat::INVALID_HANDLE_VALUE) {
      e.ConfirmErr(L"CreateFile2", shown, 0);
      return false;
    }
  }

  if (st->flags & FS_KERNEL_COPY) return CopyInKernel(handle, *st, ws, shown) && !state.Aborted();
  bool ok = true;
  // Files written in several requests get their size first, so the file system allocates
  // once; a sparse source gets the size alone and its zero pieces stay holes.
  if (ws->size > cur->dataSize || ws->sparse) {
    int64_t end = ws->size;
    if (tail && (js.flags & JF_WRITE_TRUNCATE)) end = RoundUp(end, unit);
    const bool remote = (e.dstTraits & VT_REMOTE) != 0;
    const bool allocate = !ws->sparse && (e.dstTraits & (VT_NTFS | VT_REFS | VT_POSIX)) &&
                          !(js.flags & (remote ? JF_PREALLOC_OFF_HIGH : JF_PREALLOC_OFF_LOW));
    if (!plat::ExtendFile(handle, end, allocate)) {
      if (plat::Is(plat::LastError(), plat::ERROR_DISK_FULL)) {
        e.ConfirmErr(L"SetEndOfFile", shown, ws->size < js.allowContFsize ? CEF_STOP : 0);
        ok = false;
      }
    }
  }

  if (ok) {
    ok = WriteFileLoop(handle, direct, st, ws);
    if (!ok) DrainWrites();
  }
  if (ws->tailHandle != plat::INVALID_HANDLE_VALUE) plat::CloseFileHandle(ws->tailHandle);
  ws->tailHandle = plat::INVALID_HANDLE_VALUE;
  return ok && !state.Aborted();
}

// In pieces, so that an abort and the speed limit are heard between them (small ones while the
// job is slowed down, as the read side's are). No size is reserved
// first: a file system that shares blocks would have to give reserved ones back. The source
// must not change meanwhile, as when it is read: ending early, or another size or last-write
// time at the end, fails the file as modified.
bool WriteSide::CopyInKernel(plat::FileHandle handle, const FileStat& st, WriteState* ws,
                             const wchar_t* shown) {
  TransferCounters& c = state.Cur();
  bool modified = false;
  while (ws->written < ws->size && !modified) {
    if (state.Aborted()) return false;
    const int64_t piece = e.waitLevel.load(std::memory_order_relaxed) != 0 ? kMiB : 64 * kMiB;
    int64_t copied = 0;
    bool sourceFailed = false;
    const bool ok =
        plat::CopyFileData(st.hFile, handle, ws->written, std::min(piece, ws->size - ws->written),
                           &copied, &sourceFailed);
    ws->written += copied;
    JobState::Count(c.readTrans, copied);
    JobState::Count(c.writeTrans, copied);
    if (!ok) return KernelCopyFailed(st, sourceFailed, ws, shown);
    modified = copied == 0;
    e.Throttle();
  }
  int64_t nowSize = 0, sec = 0;
  uint32_t nsec = 0, rem = 0;
  if (!modified && plat::SourceFileState(st.hFile, &nowSize, &sec, &nsec)) {
    const int64_t mtime = FileTimeFromUnix(sec, nsec, &rem);
    modified = nowSize != ws->size || mtime != st.mtime || rem != st.mtimeNs;
  }
  if (!modified) return true;
  ws->readFailed = true;
  JobState::Count(c.readErrFiles);
  JobState::Count(c.readErrTrans, ws->size);
  e.ConfirmErr(L"ReadFile", plat::CurrentPathOfOpenFile(st.hFile).c_str(),
               CEF_MODIFIED | CEF_NOSYSMSG);
  return false;
}

// A failed read counts as the read side counts its own, and names the source as it does; a
// failed write counts as a write, a full volume stopping the job on smaller files.
bool WriteSide::KernelCopyFailed(const FileStat& st, bool sourceFailed, WriteState* ws,
                                 const wchar_t* shown) {
  const plat::Error err = plat::LastError();
  JobReports::SetIoError(err);
  if (sourceFailed) {
    ws->readFailed = true;
    JobState::Count(state.Cur().readErrFiles);
    JobState::Count(state.Cur().readErrTrans, ws->size);
    e.ConfirmErr(L"ReadFile", plat::CurrentPathOfOpenFile(st.hFile).c_str(), CEF_IOERR);
    return false;
  }
  uint32_t flags = CEF_IOERR;
  if (plat::Is(err, plat::ERROR_DISK_FULL) && ws->size < state.job.allowContFsize)
    flags |= CEF_STOP;
  e.ConfirmErr(L"WriteFile", shown, flags);
  return false;
}

// Issues the file's writes request by request. Phases per pass: choose the piece (the aligned
// part of an unaligned last piece first, its rest through the cached handle next), write it
// into a slot, reap as the slots and the request side demand, then either finish (everything
// written) or take the next request of the file.
bool WriteSide::WriteFileLoop(plat::FileHandle handle, bool direct, FileStat* st, WriteState* ws) {
  const JobSpec& js = state.job;
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  if (ws->size < 1) return true;
  const int64_t unit = ws->unit;
  int64_t offset = 0;
  plat::FileHandle h = handle;
  bool hDirect = direct;
  for (;;) {
    int64_t length = static_cast<int64_t>(cur->dataSize) - offset;
    if (state.Aborted()) return false;
    if (length < 0 || ws->written + ws->pending + length > ws->size) {
      e.ConfirmErr(L"Illegal Request2 (internal error)", shown, CEF_STOP | CEF_NOSYSMSG);
      return false;
    }
    if (wOvl.Num(wOvl.freeList) == 0 && !WriteFileWait(true, ws)) return false;
    OverLap* slot = wOvl.GetTop(wOvl.freeList);
    wOvl.PutEnd(wOvl.busyList, slot);
    slot->filePos = ws->written + ws->pending;

    bool alignedPart = false;
    if (hDirect && h == handle && ws->written + ws->pending + length == ws->size &&
        length % unit != 0) {
      int64_t padded = RoundUp(length, unit);
      if ((js.flags & JF_WRITE_TRUNCATE) && offset + padded <= cur->bufSize) {
        length = padded;  // the padding is cut off once the file is complete
      } else if (length <= unit) {
        h = ws->tailHandle, hDirect = false;
      } else {
        length = RoundDown(length, unit);
        alignedPart = true;
      }
    }

    // Test writes with a fixed buffer measure the disk without touching more memory.
    const uint8_t* data = (testOpts & TO_FIXED_BUFFER) ? FixedData(length) : cur->buf + offset;
    if (!data) {
      e.ConfirmErr(L"Can't alloc memory(fixed buffer)", nullptr, CEF_STOP);
      return false;
    }
    bool wrote = WriteChunk(h, hDirect, data, static_cast<uint32_t>(length), slot, ws);
    e.Throttle();
    if (!wrote || (!slot->pending && slot->transferred == 0)) {
      if (ws->isStream && !(js.flags & JF_REPORT_STREAM_ERROR)) return false;
      plat::Error err = JobReports::IoError();
      uint32_t flags = CEF_IOERR;
      if (plat::Is(err, plat::ERROR_DISK_FULL) && ws->size < js.allowContFsize && !ws->isStream)
        flags |= CEF_STOP;
      e.ConfirmErr(ws->isStream ? L"WriteFile(st)" : L"WriteFile", shown, flags);
      return false;
    }
    ws->pending += slot->requested;

    bool waitAll = ws->written + ws->pending >= ws->size || drainWanted || !slot->pending ||
                   cur->flag != 0 || !ws->overlapped;
    if (!WriteFileWait(waitAll, ws) || state.Aborted()) return false;

    if (ws->written >= ws->size) {
      const int64_t surplus = ws->written + ws->pending - ws->size;
      if (surplus > 0 && !(js.flags & JF_WRITE_TRUNCATE)) {
        e.ConfirmErr(L"Illegal Request2 (internal error)", shown, CEF_STOP | CEF_NOSYSMSG);
        return false;
      }
      if (surplus > 0) {
        // The padded last piece: count only the real bytes and cut the file to its size.
        JobState::Count(state.Cur().writeTrans, -surplus);
        plat::FileHandle cut =
            ws->tailHandle != plat::INVALID_HANDLE_VALUE ? ws->tailHandle : handle;
        if (!plat::SetFileSize(cut, ws->size)) {
          e.ConfirmErr(L"SetEndOfFile2", shown, 0);
          return false;
        }
      }
      return true;
    }
    if (alignedPart) {
      offset += length;
      h = ws->tailHandle, hDirect = false;
      continue;
    }
    Request* next = NextRequest();
    if (!next) return false;
    if (next->cmd == REQ_READ_ERROR) {
      DrainWrites();
      ws->readFailed = true;
      return false;  // the read side has reported why
    }
    if (next->cmd != REQ_DATA) {
      e.ConfirmErr(L"Illegal Request2 (internal error)", shown, CEF_STOP | CEF_NOSYSMSG);
      return false;
    }
    // The source digest arrives with the request that completes the file.
    const FileStat* carried = reinterpret_cast<const FileStat*>(next->stat);
    std::memcpy(st->digest, carried->digest, kMaxDigestLength);
    st->flags |= carried->flags & FS_SOURCE_UNPROVEN;
    offset = 0;
    h = handle, hDirect = direct;
  }
}

// One piece into a slot: submitted asynchronously when it fits one write call; split into
// calls of maxWriteSize that are waited for one by one otherwise. A sparse file's all-zero
// blocks are not written (the file was sized beforehand, so they read as zeros).
bool WriteSide::WriteChunk(plat::FileHandle handle, bool direct, const uint8_t* data,
                           uint32_t length, OverLap* slot, WriteState* ws) {
  slot->requested = length;
  slot->transferred = 0;
  slot->pending = false;
  slot->req = cur;
  slot->data = data;
  const int64_t pos = slot->filePos;

  if (ws->sparse) {
    const size_t block = static_cast<size_t>(ws->unit);
    size_t at = 0;
    while (at < length) {
      size_t n = std::min<size_t>(block, length - at);
      if (n == block && AllZero(data + at, n)) {
        at += n;
        continue;
      }
      size_t end = at + n;
      while (end < length) {
        size_t m = std::min<size_t>(block, length - end);
        if (m == block && AllZero(data + end, m)) break;
        end += m;
      }
      if (!plat::WriteAt(handle, data + at, end - at, pos + static_cast<int64_t>(at))) {
        JobReports::SetIoError(plat::LastError());
        return false;
      }
      at = end;
    }
    slot->transferred = length;
    return true;
  }

  const int64_t before = maxWriteSize;
  uint32_t done = 0;
  bool ok = true;
  while (done < length) {
    uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(length - done, maxWriteSize));
    plat::AsyncOp& op = slot->op;
    op.fd = static_cast<int>(handle);
    op.buf = const_cast<uint8_t*>(data) + done;
    op.length = piece;
    op.offset = pos + done;
    op.isWrite = true;
    op.direct = direct;
    // A file written one piece at a time waits for each write at once: a plain write is
    // cheaper than a round trip through the ring.
    bool submitted = true;
    if (ws->overlapped) submitted = io->Submit(&op);
    else io->RunSync(&op);
    if (submitted && !op.done) {
      if (piece == length) {  // the whole piece is in flight: reaped later
        slot->pending = true;
        break;
      }
      if (!io->Wait(&op, true, &state.isAbort)) {
        // Aborted with the piece in flight: it is waited for when the slots are drained.
        slot->pending = true;
        ok = false;
        break;
      }
    }
    if (!submitted || op.error != 0) {
      plat::Error err = static_cast<plat::Error>(op.error);
      if (plat::Is(err, plat::ERROR_NO_SYSTEM_RESOURCES) &&
          std::min<int64_t>(maxWriteSize, length) > kMiB) {
        maxWriteSize = RoundDown(maxWriteSize - 1, kMiB);
        continue;
      }
      if (direct && plat::Is(err, plat::ERROR_INVALID_PARAMETER)) {
        if (RewriteCached(data + done, length - done, pos + done, ws)) {
          done = length;
          break;
        }
        err = plat::LastError();
      }
      JobReports::SetIoError(err);
      plat::SetLastError(err);
      ok = false;
      break;
    }
    if (op.transferred == 0) {
      JobReports::SetIoError(plat::ErrorFor(plat::ERROR_IO_DEVICE));
      ok = false;
      break;
    }
    done += op.transferred;
  }
  if (ok && !slot->pending) slot->transferred = done;
  if (maxWriteSize != before) {
    e.reports.WriteErrLog(TempFormatW(L"Reduce MaxIO(%c) size (%dMB -> %dMB)", L'W',
                                      static_cast<int>(before / kMiB),
                                      static_cast<int>(maxWriteSize / kMiB)));
  }
  return ok;
}

// A piece the direct handle refused (its offset or length is not aligned, as with a piece
// the read side handed over early) goes through the cached handle on the same file instead.
bool WriteSide::RewriteCached(const uint8_t* data, size_t length, int64_t pos, WriteState* ws) {
  if (ws->tailHandle == plat::INVALID_HANDLE_VALUE) {
    ws->tailHandle = plat::ReopenBuffered(ws->writeHandle);
    if (ws->tailHandle == plat::INVALID_HANDLE_VALUE) return false;
  }
  return plat::WriteAt(ws->tailHandle, data, length, pos);
}

// Reaps completed writes, oldest first: only the first one waited for unless waitAll.
bool WriteSide::WriteFileWait(bool waitAll, WriteState* ws) {
  const JobSpec& js = state.job;
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  if (wOvl.Num(wOvl.freeList) > 0 && !waitAll && e.waitLevel.load() == 0) return true;
  bool first = true;
  while (OverLap* s = wOvl.TopObj(wOvl.busyList)) {
    if (s->pending) {
      bool block = first || waitAll;
      if (!io->Wait(&s->op, block, &state.isAbort)) {
        if (!block) return true;  // still in flight; reaped later
        return false;             // aborted while waiting
      }
      s->pending = false;
      s->transferred = s->op.transferred;
      if (s->op.direct &&
          plat::Is(static_cast<plat::Error>(s->op.error), plat::ERROR_INVALID_PARAMETER) &&
          RewriteCached(s->data, s->requested, s->filePos, ws)) {
        s->op.error = 0;
        s->transferred = s->requested;
      }
      if (s->op.error != 0 || s->transferred == 0) {
        plat::Error err = s->op.error != 0 ? static_cast<plat::Error>(s->op.error)
                                           : plat::ErrorFor(plat::ERROR_IO_DEVICE);
        JobReports::SetIoError(err);
        plat::SetLastError(err);
        if (!ws->isStream || (js.flags & JF_REPORT_STREAM_ERROR)) {
          // A full volume stops the job on smaller files, as a failed write call would.
          uint32_t flags = CEF_IOERR;
          if (plat::Is(err, plat::ERROR_DISK_FULL) && ws->size < js.allowContFsize)
            flags |= CEF_STOP;
          e.ConfirmErr(plat::Is(err, plat::ERROR_DISK_FULL) ? L"WriteFile" : L"WriteFileWait",
                       shown, flags);
        }
        return false;
      }
    }
    if (s->transferred != s->requested) {
      if (!ws->isStream || (js.flags & JF_REPORT_STREAM_ERROR))
        e.ConfirmErr(L"WriteFileWait2", shown, 0);
      return false;
    }
    ws->written += s->transferred;
    ws->pending -= s->requested;
    ws->reaped++;
    wOvl.MoveObj(wOvl.busyList, wOvl.freeList, s);
    ReleaseSlotRequest(s->req);
    s->req = nullptr;
    JobState::Count(state.Cur().writeTrans, s->transferred);
    e.Throttle();
    if (state.Aborted()) return true;
    first = false;
  }
  return true;
}

// A parked request goes back once no slot writes from it any more.
void WriteSide::ReleaseSlotRequest(Request* req) {
  if (!req || req == cur) return;
  for (OverLap* s = wOvl.TopObj(wOvl.busyList); s; s = wOvl.NextObj(wOvl.busyList, s))
    if (s->req == req) return;
  CondVar::Guard lock(e.reqCv);
  e.ReleaseReq(req);
}

// Ends every write in flight (a failed or aborted file): started writes cannot be called
// back, so each is waited for before its buffer may be reused.
void WriteSide::DrainWrites() {
  if (!io) return;
  while (OverLap* s = wOvl.TopObj(wOvl.busyList)) {
    if (s->pending) {
      io->Cancel(&s->op);
      io->Wait(&s->op, true, nullptr);
      s->pending = false;
    }
    wOvl.MoveObj(wOvl.busyList, wOvl.freeList, s);
    ReleaseSlotRequest(s->req);
    s->req = nullptr;
  }
}

// Gathers a stream's bytes from its request and the REQ_DATA requests that continue it.
bool WriteSide::CollectStream(FileStat* st, WriteState* ws) {
  ws->streamData.clear();
  for (;;) {
    if (cur->buf && cur->dataSize > 0) {
      int64_t room = ws->size - static_cast<int64_t>(ws->streamData.size());
      size_t n = static_cast<size_t>(std::min<int64_t>(cur->dataSize, std::max<int64_t>(room, 0)));
      ws->streamData.append(reinterpret_cast<const char*>(cur->buf), n);
    }
    if (static_cast<int64_t>(ws->streamData.size()) >= ws->size) return true;
    Request* next = NextRequest();
    if (!next) return false;
    if (next->cmd == REQ_READ_ERROR) return false;
    if (next->cmd != REQ_DATA) {
      e.ConfirmErr(L"Illegal Request2 (internal error)", dstPath + e.dstPrefixLen,
                   CEF_STOP | CEF_NOSYSMSG);
      return false;
    }
  }
}

bool WriteSide::StoreStream(plat::FileHandle handle, int pathLen, const FileStat& stat,
                            const std::string& data) {
  std::string name = StreamName(stat);
  // Without an open object the stream has nowhere to go (its file could not be made), unless
  // the entry is a special file made just now, which is never held open.
  const bool set = handle != plat::INVALID_HANDLE_VALUE
                       ? plat::SetXattr(handle, name.c_str(), data.data(), data.size())
                       : streamOnEntry && plat::SetEntryXattr(dirHandle, Leaf(), name.c_str(),
                                                              data.data(), data.size());
  if (set) {
    JobState::Count(state.Cur().writeTrans, static_cast<int64_t>(data.size()));
    return true;
  }
  JobReports::SetIoError(plat::LastError());
  e.ConfirmErr(L"WriteFile(st)", dstPath + e.dstPrefixLen, CEF_IOERR);
  return false;
}

// The extended data that follows a file's content, up to REQ_EXT_END; applied only when the
// entry was `made` (the data of a failed file must not reach what holds its name).
bool WriteSide::WriteBackupData(plat::FileHandle handle, int pathLen, bool made,
                                WriteState* fileState) {
  bool ok = true;
  for (;;) {
    Request* req = NextRequest();
    if (!req) {
      if (!state.Aborted())
        e.ConfirmErr(L"Illegal Request4 (internal error)", dstPath + e.dstPrefixLen,
                     CEF_STOP | CEF_NOSYSMSG);
      return false;
    }
    const FileStat* st = reinterpret_cast<const FileStat*>(req->stat);
    switch (req->cmd) {
      case REQ_ACL:
        // A copy without its owner or access lists is not finished: the failure is reported
        // and fails the file.
        if (made && e.enableAcl &&
            !ApplySecurity(handle, pathLen, *st, req->buf, st->aclSize, false,
                           &fileState->ownerRestored)) {
          e.ConfirmErr(L"BackupWrite(ACL/EADATA)", dstPath + e.dstPrefixLen, 0);
          fileState->extDataFailed = true;
          ok = false;
        }
        break;
      case REQ_EADATA: break;  // no extended attributes apart from streams and security data here
      case REQ_ALTSTREAM:
        streamTarget = handle;
        streamOnEntry = made && handle == plat::INVALID_HANDLE_VALUE;
        if (!WriteFileProc(pathLen)) {
          fileState->extDataFailed = true;
          ok = false;
        }
        streamOnEntry = false;
        break;
      case REQ_READ_ERROR:  // a stream the reader could not read (it reported why)
        fileState->extDataFailed = true;
        ok = false;
        break;
      case REQ_DATA: break;
      case REQ_EXT_END: return ok && !state.Aborted();
      default:
        e.ConfirmErr(L"Illegal Request3 (internal error)", dstPath + e.dstPrefixLen,
                     CEF_STOP | CEF_NOSYSMSG);
        return false;
    }
    if (state.Aborted()) return false;
  }
}
