#include "engine/delete_engine.h"

#include <algorithm>
#include <optional>

#include "engine/worker_pool.h"
#include "engine/tree_delete.h"
#include "engine/wipe.h"
#include "platform/dir_enum.h"
#include "platform/file_meta.h"

namespace {

class DeleteEngine final : public Tarnwick {
 public:
  ~DeleteEngine() override { EndJob(); }

 protected:
  void MainBody() override;

 private:
  // Deletes source `index`, resolved into dstPath: a mount point's contents ("<root>/*"), or
  // the named entry with what it holds.
  void DeleteSource(TreeDeleter& deleter, int index);
  // Whether the open directory is the system's root directory.
  static bool IsSystemRoot(plat::FileHandle dir);
};

void DeleteEngine::MainBody() {
  const JobSpec& js = state.job;
  std::optional<WipePatterns> wipe;
  if (js.flags & (JF_WIPE_DEL | JF_WIPE_DEL_NSA)) {
    const int64_t perPattern = std::min<int64_t>(int64_t{js.maxOvlNum} * js.maxOvlSize, js.bufSize);
    wipe.emplace((js.flags & JF_WIPE_DEL_NSA) != 0, (js.flags & JF_WIPE_STRONG_RANDOM) != 0,
                 static_cast<size_t>(std::max<int64_t>(perPattern, 4096)));
  }
  // Wiping writes each file through the one set of patterns, in turn; plain removals share.
  std::optional<WorkerPool> workers;
  if (!wipe && state.isExecPhase) workers.emplace(kMaxWorkers);
  TreeDeleter deleter(*this, dstPath.get(), FP_DST, wipe ? &*wipe : nullptr,
                      workers ? &*workers : nullptr);
  bool noticeGiven = false;
  for (int i = 0; i < srcList.Count() && !state.Aborted(); i++) {
    if (!InitDeletePath(i)) continue;
    if (wipe && !noticeGiven && (dstTraits & (VT_COPY_ON_WRITE | VT_SSD))) {
      // The names and contents still go; the user should not believe more than that.
      reports.WriteErrLog(
          (L"Overwriting does not reach the old blocks of files on a copy-on-write or flash "
           L"volume; earlier copies of their data may stay on the device : " +
           dstRoot + L"\n")
              .c_str());
      noticeGiven = true;
    }
    DeleteSource(deleter, i);
  }
}

bool DeleteEngine::IsSystemRoot(plat::FileHandle dir) {
  plat::HandleInfo self;
  plat::EntryStat root;
  return plat::GetHandleInfo(dir, &self) && plat::StatPath(L"/", true, &root) &&
         self.dev == root.dev && self.ino == root.ino;
}

void DeleteEngine::DeleteSource(TreeDeleter& deleter, int index) {
  wchar_t* path = dstPath.get();
  const int baseLen = dstBaseLen;
  const std::wstring name(path + baseLen);
  const std::wstring parentPath(path, static_cast<size_t>(baseLen));
  plat::FileHandle parent = plat::OpenDirectory(parentPath.c_str());
  if (parent == plat::INVALID_HANDLE_VALUE) {
    JobState::Count(state.Cur().delErrDirs);
    ConfirmErr(L"FindFirstFileEx(del)", parentPath.c_str(), 0);
    return;
  }
  const int rootResult = (filters.filterFlags() & FF_DIR_INCLUDE) ? FR_PASSED : FR_SELECTED;
  // "*" stands for the directory's contents (a mounted file system's root, or "dir/*" as
  // given), unless the user named an entry that is called "*": then only that entry goes.
  plat::EntryStat star;
  const bool allEntries = static_cast<size_t>(index) < sources.size() && sources[index].allEntries;
  if (allEntries || (name == L"*" && !plat::StatEntryAt(parent, name.c_str(), &star))) {
    // The whole of a mounted file system: its contents go, the mount point stays. Never the
    // contents of the system's root.
    if (IsSystemRoot(parent)) {
      ConfirmErr(L"Can not delete the root directory", parentPath.c_str(), CEF_STOP | CEF_NOSYSMSG);
    } else {
      deleter.DeleteContents(parent, baseLen, rootResult, index);
    }
  } else {
    // A source that is not there is reported: a mistyped name must not pass for deleted.
    plat::EntryStat st;
    if (plat::StatEntryAt(parent, name.c_str(), &st)) {
      deleter.DeleteEntry(parent, baseLen, name, rootResult, index);
    } else {
      JobState::Count(state.Cur().delErrFiles);
      ConfirmErr(L"FindFirstFileEx(del)", path, 0);
    }
  }
  plat::CloseFileHandle(parent);
}

}  // namespace

std::unique_ptr<Tarnwick> MakeDeleteEngine() { return std::make_unique<DeleteEngine>(); }
