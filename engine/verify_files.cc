// A Verify job's check of one source file against its copy: both are read from the disk (past
// the page cache where the volume allows) and their digests compared. It writes nothing. A
// copy that differs, is missing, differs in size or time, or cannot be read is a failure: it is
// reported, counted (the job fails) and listed with its mark; a copy that matches is counted.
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
#include "platform/error.h"
#include "platform/file_meta.h"

namespace {

MakeDigestFile DigestFileOf(const FileStat& stat) {
  MakeDigestFile file;
  file.fileSize = stat.fileSize;
  file.attr = stat.attr;
  file.mode = stat.mode;
  return file;
}

}  // namespace

MakeDigestOptions ReadSide::DigestOptions() const {
  const JobSpec& js = e.state.job;
  MakeDigestOptions options;
  options.followReparse = (js.flags & JF_FOLLOW_REPARSE) != 0;
  options.readOsCache = (js.flags & JF_READ_OSCACHE) != 0;
  options.overlapped = js.maxOvlNum > 1;
  options.maxDigestReadSize = e.maxDigestReadSize > 0 ? e.maxDigestReadSize : js.maxOvlSize;
  options.maxOvlNum = js.maxOvlNum;
  options.maxOvlSize = js.maxOvlSize;
  return options;
}

bool ReadSide::DigestOf(const wchar_t* path, const FileStat& stat, DigestCalc* calc) {
  MakeDigestResult result;
  const bool ok = MakeDigest(path, DigestFileOf(stat), calc, &verifyReadBuf, &e.state.isAbort,
                             DigestOptions(), &result);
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
  // The descriptor the copy reads from names the very file, whatever happens to its path.
  const std::wstring path = plat::PathOfOpenFile(static_cast<plat::FileHandle>(st->hFile));
  MakeDigestResult result;
  const bool ok = MakeDigest(path.c_str(), DigestFileOf(*st), &srcDigest, &verifyReadBuf,
                             &e.state.isAbort, DigestOptions(), &result);
  if (ok) {
    std::memcpy(st->digest, srcDigest.value, srcDigest.Length());
    return true;
  }
  if (e.state.Aborted()) return false;
  switch (result.fail) {
    case MakeDigestFail::kOpen: e.ConfirmErr(L"OpenFile(src_digest)", shown, 0); break;
    case MakeDigestFail::kSizeChanged:
      e.ConfirmErr(L"Size is changed(src_digest)", shown, CEF_NOSYSMSG);
      break;
    default: e.ConfirmErr(L"ReadFile(src_digest)", shown, 0);
  }
  return false;
}

// srcPath holds the source at srcLen + name; the copy's name goes behind the destination
// directory in confirmPath.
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
  const bool srcRead = DigestOf(e.srcPath.get(), src, &srcDigest);
  const plat::Error srcError = plat::LastError();
  const bool dstRead = DigestOf(confirm, dst, &dstDigest);
  if (st.Aborted()) {
    confirm[dstLen] = 0;
    return;
  }
  const int length = dstDigest.Length();
  if (srcRead && dstRead && std::memcmp(srcDigest.value, dstDigest.value, length) == 0) {
    JobState::Count(c.verifyFiles);
    confirm[dstLen] = 0;
    return;
  }
  JobState::Count(c.readErrFiles);
  JobState::Count(c.readErrTrans, src.fileSize);
  if (srcRead && dstRead) {
    const std::wstring text = VerifyErrText(srcDigest.value, dstDigest.value, length);
    e.ConfirmErr(text.c_str(), shown, CEF_NOSYSMSG);
  } else {
    if (!srcRead && dstRead) plat::SetLastError(srcError);
    e.ConfirmErr(!srcRead && !dstRead ? L"Verify src/dst read error "
                 : !srcRead           ? L"Verify src read error "
                                      : L"Verify dst read error ",
                 shown, 0);
  }
  e.reports.PutList(shown, LK_WARN | LK_BLANK, dst.mtime, dst.fileSize,
                    dstRead ? dstDigest.value : nullptr);
  confirm[dstLen] = 0;
}

// A source whose copy is missing, or differs in size or time, has no copy to verify.
void ReadSide::ReportUnverified(int srcLen, const FileStat& src, bool missing) {
  TransferCounters& c = e.state.Cur();
  JobState::Count(c.readErrFiles);
  JobState::Count(c.readErrTrans, src.fileSize);
  const wchar_t* shown = e.srcPath.get() + e.srcPrefixLen;
  e.ConfirmErr(missing ? L"Verify dst missing" : L"Verify dst size/date differs", shown,
               CEF_NOSYSMSG);
  e.reports.PutList(shown, LK_WARN | LK_BLANK, src.mtime, src.fileSize);
}
