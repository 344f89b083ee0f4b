// An engine for tests of path resolution and volume properties: no job threads, the resolution
// steps callable one by one, and the engine's state open for inspection. Setup prepares what
// RegisterJob would have prepared before resolving (the job's copy, both path lists, the error
// text, the filters with their path buffers, the drive table and the I/O size limits).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/tarnwick.h"

class ResolveEngine : public Tarnwick {
 public:
  void MainBody() override {}
  void WriteBody() override {}

  void Setup(const JobSpec& job, const std::vector<std::wstring>& srcs,
             const std::vector<std::wstring>& dsts,
             const std::vector<std::wstring>& excludes = {}) {
    state.job = job;
    state.isAbort = 0;
    state.errorMode = job.errorMode;
    srcList.Reset();
    dstList.Reset();
    for (const std::wstring& s : srcs) srcList.AddPath(s.c_str());
    for (const std::wstring& d : dsts) dstList.AddPath(d.c_str());
    reports.AllocBuffers();
    filters.ResetFilters();
    FilterJob filterJob;
    filterJob.flags = job.flags;
    filterJob.exclude = excludes;
    filters.SetJob(filterJob, static_cast<int>(srcs.size()));
    filters.BindPathBuffer(FP_SRC, srcPath.get(), kPathBufLen);
    filters.BindPathBuffer(FP_DST, dstPath.get(), kPathBufLen);
    drives.Reset(job.netDrvMode);
    driveMask = 0;
    timeGrace = job.timeGrace;
    maxReadSize = maxWriteSize = maxDigestReadSize = job.maxOvlSize;
    sources.clear();
    srcPropRoot.clear();
    isSameDrive = false;
    isRenameCopy = false;
    copyIntoDst = false;
  }

  // InitDstPath, then InitSrcPath for every source, as RegisterJob resolves a copy job.
  bool ResolveCopy() {
    if (!InitDstPath()) return false;
    for (int i = 0; i < srcList.Count(); i++) {
      if (!InitSrcPath(i, nullptr)) return false;
    }
    return true;
  }

  std::wstring ErrorText() {
    std::lock_guard<std::mutex> lock(reports.errCs);
    if (!reports.errBuf.Buf()) return L"";
    return std::wstring(reinterpret_cast<const wchar_t*>(reports.errBuf.Buf()),
                        reports.errBuf.UsedSize() / sizeof(wchar_t));
  }

  // Text of a work buffer up to a length (the whole text when len < 0).
  static std::wstring Prefix(const wchar_t* buf, int len = -1) {
    return len < 0 ? std::wstring(buf) : std::wstring(buf, static_cast<size_t>(len));
  }

  using Tarnwick::confirmPath;
  using Tarnwick::copyIntoDst;
  using Tarnwick::driveMask;
  using Tarnwick::dstAllocUnit;
  using Tarnwick::dstBaseLen;
  using Tarnwick::dstPath;
  using Tarnwick::dstPrefixLen;
  using Tarnwick::dstRoot;
  using Tarnwick::dstSectorSize;
  using Tarnwick::dstTraits;
  using Tarnwick::enableAcl;
  using Tarnwick::enableStream;
  using Tarnwick::GetAllocUnit;
  using Tarnwick::GetVolumeTraits;
  using Tarnwick::InitDeletePath;
  using Tarnwick::InitDstPath;
  using Tarnwick::InitSrcPath;
  using Tarnwick::ioAlignUnit;
  using Tarnwick::isRenameCopy;
  using Tarnwick::isSameDrive;
  using Tarnwick::maxDigestReadSize;
  using Tarnwick::maxReadSize;
  using Tarnwick::maxWriteSize;
  using Tarnwick::memAlign;
  using Tarnwick::nbMinSize;
  using Tarnwick::RegisterDrive;
  using Tarnwick::sources;
  using Tarnwick::srcAllocUnit;
  using Tarnwick::srcBaseLen;
  using Tarnwick::srcPath;
  using Tarnwick::srcPropRoot;
  using Tarnwick::srcSectorSize;
  using Tarnwick::srcTraits;
  using Tarnwick::state;
  using Tarnwick::sysSecurityAccess;
  using Tarnwick::timeGrace;
};
