// Small files written side by side on the write pool's workers (see WriteSide: "Small files
// written side by side").
#include <memory>

#include "engine/worker_pool.h"
#include "engine/write_side.h"
#include "foundation/units.h"

namespace {

// Larger files are copied by the write thread itself: the pool is for files whose cost is
// the file system's per-file work rather than their bytes.
constexpr int64_t kPooledMaxFile = 4 * kMiB;
// Files in the pool at most; then the write thread waits for them. Bounds the records kept and
// the sources held open.
constexpr size_t kPooledMaxFiles = 256;

// Two workers: with 100,000 files of 1-16 KiB four, six and eight workers were no faster here
// (the read side is then what the copy waits for) and spent up to 40% more processor time on
// the file system's locks.
constexpr int kPoolWorkers = 2;

}  // namespace

// A file handed over open is a regular file: no link, no special file.
bool WriteSide::PoolTakes(const Request& req, const FileStat& st) {
  if (req.cmd != REQ_FILE || !(st.flags & FS_KERNEL_COPY) || st.fileSize > kPooledMaxFile) {
    return false;
  }
  const bool plain = !(st.flags & (FS_CASE_DIFFERS | FS_SOURCE_UNPROVEN)) &&
                     !(st.attr & FA_REPARSE_POINT) && !DeletesFirst(st) && !verifying &&
                     !e.moveList && testOpts == 0;
  if (!plain || !Executing() || !Reachable()) return false;
  if (!filePool) filePool = std::make_unique<WorkerPool>(kPoolWorkers);
  return filePool->Running();
}

void WriteSide::PoolFile(const FileStat& st) {
  if (pooled.size() >= kPooledMaxFiles) FinishPool();
  const wchar_t* shown = dstPath + e.dstPrefixLen;
  e.OfferShownPath(shown);
  e.Throttle();
  RemoveLeftovers();
  pooled.push_back(
      std::make_unique<PooledFile>(PooledFile{dirHandle, Leaf(), shown, CopyOfStat(st)}));
  PooledFile* file = pooled.back().get();
  filePool->Add([this, file] { return WritePooledFile(file); });
}

// The steps of WriteFileProc and FinishWrittenFile for a file that needs only these.
bool WriteSide::WritePooledFile(PooledFile* file) {
  const FileStat& st = *reinterpret_cast<const FileStat*>(file->stat.data());
  const wchar_t* shown = file->shown.c_str();
  // A file still queued when the job stops is not begun, as the write thread would not have
  // begun it: no failure of its own to count or report.
  if (state.Aborted()) {
    if (returnSource) returnSource(st.hFile);
    return false;
  }
  WriteState ws;
  ws.size = st.fileSize;
  ws.cmd = REQ_FILE;
  bool ok = plat::CreateDestFile(file->dir, file->leaf.c_str(), false, &ws.dest);
  if (!ok) e.ConfirmErr(L"CreateFile", shown, 0);
  ok = ok && CopyInKernel(ws.dest.handle, st, &ws, shown) && !state.Aborted();
  ok = ok && FinishOpenFile(ws.dest.handle, st, shown) &&
       CommitDstFile(file->dir, file->leaf.c_str(), shown, st, &ws);
  if (ws.dest.handle != plat::INVALID_HANDLE_VALUE) {
    if (ok) plat::CloseFileHandle(ws.dest.handle);
    else plat::DiscardDestFile(file->dir, &ws.dest);
  }
  TransferCounters& c = state.Cur();
  if (ok) {
    JobState::Count(c.writeFiles);
  } else if (!ws.readFailed) {
    JobState::Count(c.writeErrFiles);
    JobState::Count(c.writeErrTrans, ws.size);
  }
  if (returnSource) returnSource(st.hFile);
  file->written = ok;
  return ok;
}

// The listing lines in the order the files came, as the single-threaded path gives them.
void WriteSide::FinishPool() {
  if (pooled.empty()) return;
  filePool->Wait();
  if (state.job.flags & JF_LISTING) {
    for (const std::unique_ptr<PooledFile>& file : pooled) {
      if (!file->written) continue;
      const FileStat& st = *reinterpret_cast<const FileStat*>(file->stat.data());
      e.reports.PutList(file->shown.c_str(), LK_FILE, st.mtime, st.fileSize, nullptr);
    }
  }
  pooled.clear();
}
