// A Verify job's check of one source file against its copy: both are read from the disk (past
// the page cache where the volume allows) and their digests compared; for a symbolic link, the
// texts of the two targets. It writes nothing. A copy that differs, is missing, is of another
// kind, differs in size or time, or cannot be read is a failure: it is reported, counted (the
// job fails) and listed with its mark; a copy that matches is counted. A directory the copy
// lacks (or holds as another kind) is such a failure once; the files in it are not reported
// again.
//
// Also the source side of a copy verified on both sides: the source is read from the disk a
// second time, apart from the read that feeds the copy, and that digest travels with the file
// to the write side, which compares it with its own read-back of the copy. A source read that
// delivered wrong bytes to the copy is caught that way too.
#include <cstring>
#include <cwchar>
#include <string>

#include "engine/digest_calc.h"
#include "engine/make_digest.h"
#include "engine/read_side.h"
#include "engine/verify_info.h"
#include "platform/debug_log.h"
#include "platform/dir_enum.h"
#include "platform/error.h"
#include "platform/file_meta.h"
#include "platform/source_read.h"
#include "platform/xattr.h"

namespace {

MakeDigestFile DigestFileOf(const FileStat& stat) {
  MakeDigestFile file;
  file.fileSize = stat.fileSize;
  file.attr = stat.attr;
  file.mode = stat.mode;
  return file;
}

}  // namespace

bool ReadSide::DigestOf(const wchar_t* path, const FileStat& stat, DigestCalc* calc) {
  MakeDigestResult result;
  const bool ok = MakeDigest(path, DigestFileOf(stat), calc, &verifyReadBuf, &e.state.isAbort,
                             e.SourceDigestOptions(), &result);
  // The amount verified is the sources' bytes.
  if (calc == &srcDigest) JobState::Count(e.state.Cur().verifyTrans, result.bytesRead);
  return ok;
}

bool ReadSide::DigestSourceAgain(FileStat* st, const wchar_t* shown) {
  if (srcDigest.Type() != e.state.srcDigestType && !srcDigest.Init(e.state.srcDigestType)) {
    e.ConfirmErr(L"Can't alloc memory(src_digest)", nullptr, CEF_STOP);
    return false;
  }
  if (st->fileSize == 0) {
    srcDigest.EmptyDigest(st->digest);
    return true;
  }
  const plat::FileHandle source = static_cast<plat::FileHandle>(st->hFile);
  if (!e.DigestSourceFromDisk(source, *st, &srcDigest, &verifyReadBuf, shown)) return false;
  std::memcpy(st->digest, srcDigest.value, srcDigest.Length());
  return true;
}

bool ReadSide::HandSourceForDigest(const FileStat& st) {
  const plat::FileHandle second =
      plat::DuplicateFileHandle(static_cast<plat::FileHandle>(st.hFile));
  if (second == plat::INVALID_HANDLE_VALUE) return false;
  if (e.HandSourceForDigest(st.fileId, second)) return true;
  plat::CloseFileHandle(second);
  return false;
}

bool ReadSide::CheckValueOf(const wchar_t* path, const FileStat& stat, bool link, DigestCalc* calc,
                            std::string* value) {
  if (link) return plat::ReadLinkText(path, value, kMaxLinkText);
  if (!DigestOf(path, stat, calc)) return false;
  value->assign(reinterpret_cast<const char*>(calc->value), static_cast<size_t>(calc->Length()));
  return true;
}

// srcPath holds the source at srcLen + name; the copy's name goes behind the destination
// directory in confirmPath. A link copied as a link has no data of its own: its target is what
// its copy must hold.
void ReadSide::VerifyCopy(int srcLen, const FileStat& src, const FileStat& dst) {
  JobState& st = e.state;
  TransferCounters& c = st.Cur();
  wchar_t* confirm = e.confirmPath.get();
  const int dstLen = e.dstBaseLen + srcLen - e.srcBaseLen;
  const size_t n = wcslen(dst.cFileName);
  wmemcpy(confirm + dstLen, dst.cFileName, n + 1);
  const wchar_t* shown = confirm + e.dstPrefixLen;

  const int32_t type = DigestTypeForFlags(st.job.verifyFlags);
  if (srcDigest.Length() == 0) srcDigest.Init(type);
  if (dstDigest.Length() == 0) dstDigest.Init(type);
  const bool link = IsCopiedAsLink(src, st.job.flags);
  std::string srcValue, dstValue;
  const bool srcRead = CheckValueOf(e.srcPath.get(), src, link, &srcDigest, &srcValue);
  const plat::Error srcError = plat::LastError();
  const bool dstRead = CheckValueOf(confirm, dst, link, &dstDigest, &dstValue);
  if (st.Aborted()) {
    confirm[dstLen] = 0;
    return;
  }
  if (srcRead && dstRead && srcValue == dstValue) {
    JobState::Count(c.verifyFiles);
    confirm[dstLen] = 0;
    return;
  }
  JobState::Count(c.readErrFiles);
  JobState::Count(c.readErrTrans, src.fileSize);
  if (srcRead && dstRead) {
    const std::wstring text =
        link ? L"Verify dst link target differs"
             : VerifyErrText(srcDigest.value, dstDigest.value, dstDigest.Length());
    e.ConfirmErr(text.c_str(), shown, CEF_NOSYSMSG);
  } else {
    if (!srcRead && dstRead) plat::SetLastError(srcError);
    e.ConfirmErr(!srcRead && !dstRead ? L"Verify src/dst read error "
                 : !srcRead           ? L"Verify src read error "
                                      : L"Verify dst read error ",
                 shown, 0);
  }
  e.reports.PutList(shown, LK_WARN | LK_BLANK, dst.mtime, dst.fileSize,
                    dstRead && !link ? dstDigest.value : nullptr);
  confirm[dstLen] = 0;
}

std::wstring ReadSide::DstShown(int srcLen, const wchar_t* name) const {
  const int dstLen = e.dstBaseLen + srcLen - e.srcBaseLen;
  std::wstring shown(e.confirmPath.get() + e.dstPrefixLen,
                     static_cast<size_t>(dstLen - e.dstPrefixLen));
  return shown += name;
}

void ReadSide::VerifyDirLink(int srcLen, const FileStat& link, const FileStat& dst) {
  wchar_t* src = e.srcPath.get();
  wmemcpy(src + srcLen, link.cFileName, wcslen(link.cFileName) + 1);
  if (!SameNodeType(link, dst) || CompareTimes(link, dst)) {
    ReportUnverified(DstShown(srcLen, dst.cFileName).c_str(), link, HowUnverified(link, &dst));
  } else {
    VerifyCopy(srcLen, link, dst);
  }
  src[srcLen] = 0;
}

ReadSide::Unverified ReadSide::HowUnverified(const FileStat& src, const FileStat* dst) {
  if (!dst) return Unverified::kMissing;
  return SameNodeType(src, *dst) ? Unverified::kSizeOrTime : Unverified::kOtherKind;
}

void ReadSide::ReportUnverified(const wchar_t* shown, const FileStat& src, Unverified how) {
  TransferCounters& c = e.state.Cur();
  const bool dir = plat::ModeIsDir(src.mode);
  if (dir) {
    JobState::Count(c.readErrDirs);
  } else {
    JobState::Count(c.readErrFiles);
    JobState::Count(c.readErrTrans, src.fileSize);
  }
  e.ConfirmErr(how == Unverified::kMissing     ? L"Verify dst missing"
               : how == Unverified::kOtherKind ? L"Verify dst is of another kind"
                                               : L"Verify dst size/date differs",
               shown, CEF_NOSYSMSG);
  e.reports.PutList(shown, LK_WARN | LK_BLANK, src.mtime, dir ? -1 : src.fileSize);
}

// One file of a verify_read or verify_check job; srcPath holds it at srcLen + name. The first
// file of a directory brings the directory's header line. In a check, a record that is
// damaged or belongs to a failed check, a size that differs from the record's, a file that
// cannot be read and data that differs from the recorded digest are failures (reported,
// counted, listed with their mark); a match counts as verified. A file without a record is
// only listed.
void ReadSide::CheckVerifyInfo(int srcLen, const FileStat& file, bool* headerDone) {
  JobState& st = e.state;
  TransferCounters& c = st.Cur();
  const wchar_t* path = e.srcPath.get();
  const wchar_t* shown = path + e.srcPrefixLen;
  std::string info;
  // Only a file without the attribute (or on a file system without attributes) has no record:
  // an empty one is a damaged record, and a file whose attributes cannot be read (no
  // permission) may well have one.
  const bool recorded = plat::GetXattr(path, false, kVerifyInfoName, &info);
  const plat::Error attrError = recorded ? 0 : plat::LastError();
  const bool attrUnreadable =
      !recorded && !plat::IsNotFound(attrError) && !plat::Is(attrError, plat::ERROR_NOT_SUPPORTED);
  if (!recorded) info.clear();
  if (info.size() > kVerifyInfoMax) info.resize(kVerifyInfoMax + 1);
  if (!*headerDone) {
    *headerDone = true;
    const std::wstring dir(shown, static_cast<size_t>(srcLen - e.srcPrefixLen));
    e.reports.PutVerifyInfoLine(dir.c_str(), nullptr, 0, 0);
  }
  // Nothing reaches the write side, which counts the files of other listings.
  JobState::Count(c.writeFiles);
  JobState::Count(c.writeTrans, file.fileSize);
  const int n = static_cast<int>(info.size());
  const wchar_t* name = file.cFileName;
  if (!recorded && !attrUnreadable) {
    e.reports.PutVerifyInfoLine(name, nullptr, 0, VIL_NO_INFO | VIL_INDENT2);
    return;
  }
  if (recorded && (st.job.verifyFlags & VF_INFO_READ)) {
    e.reports.PutVerifyInfoLine(name, info.data(), n, VIL_INFO | VIL_INDENT2);
    return;
  }
  VerifyInfoRecord record;
  uint32_t kind = VIL_VERIFY_OK;
  const wchar_t* failure = nullptr;
  uint32_t failureFlags = CEF_NOSYSMSG;
  const uint8_t* listed = nullptr;
  if (attrUnreadable) {
    kind = VIL_READ_ERR, failure = L"ReadErr: the file could not be read", failureFlags = 0;
    plat::SetLastError(attrError);
  } else if (!ParseVerifyInfo(info.data(), info.size(), &record)) {
    kind = VIL_INFO_ERR, failure = L"InfoErr: the stored verify information is damaged";
  } else if (record.size != static_cast<uint64_t>(file.fileSize)) {
    kind = VIL_SIZE_NG, failure = L"SizeNG: the size differs from the stored verify information";
  } else if ((srcDigest.Type() != record.type && !srcDigest.Init(record.type)) ||
             !DigestOf(path, file, &srcDigest)) {
    if (st.Aborted()) return;
    kind = VIL_READ_ERR, failure = L"ReadErr: the file could not be read", failureFlags = 0;
  } else if (std::memcmp(srcDigest.value, record.digest, DigestLength(record.type)) != 0) {
    if (IsOldEmptyXxh3(record)) {
      DebugPrintW(L"detect old xxh3 zero value (ignored)\n");
    } else {
      kind = VIL_VERIFY_NG, failure = L"VerifyNG: the data differs from its stored digest";
      if (record.type == st.srcDigestType) listed = srcDigest.value;
    }
  }
  if (!failure) {
    JobState::Count(c.verifyFiles);
  } else {
    JobState::Count(c.readErrFiles);
    JobState::Count(c.readErrTrans, file.fileSize);
    e.ConfirmErr(failure, shown, failureFlags);
    if (kind == VIL_SIZE_NG || kind == VIL_VERIFY_NG) {
      e.reports.PutList(shown, LK_WARN | LK_BLANK | LK_INFO_LIST, file.mtime, file.fileSize,
                        listed);
    }
  }
  e.reports.PutVerifyInfoLine(name, info.data(), n, kind | VIL_INDENT2);
}
