/*
 * Removes directory trees through open directory handles or, outside the exec phase, takes the
 * same walk and only counts and lists what would go. DeleteContents lists one level, removes its
 * files, then hands each subdirectory to DeleteDir, which calls DeleteContents for the level below
 * before it removes the directory itself; DeleteEntry enters this walk at a single name. The
 * levels share one buffer, path_, in which each keeps the part before its dirLen and writes behind
 * it. They also share skipped_, whose growth during a walk tells DeleteDir that a filter left
 * something inside.
 */
#include "engine/tree_delete.h"

#include <cwchar>
#include <vector>

#include "engine/worker_pool.h"
#include "engine/tarnwick.h"
#include "engine/wipe.h"
#include "foundation/file_time.h"
#include "platform/error.h"
#include "platform/file_meta.h"
#include "platform/process_info.h"

namespace {

constexpr uint32_t kOwnerWrite = 0200;

bool IsDir(const plat::EntryStat& st) { return plat::ModeIsDir(st.mode); }
bool IsLink(const plat::EntryStat& st) { return plat::ModeIsLink(st.mode); }

// A link is reported as a reparse point alone, never as a directory, and a FIFO, socket or device
// as a normal file.
uint32_t AttributesOf(const plat::EntryStat& st) {
  if (IsLink(st)) return plat::FILE_ATTRIBUTE_REPARSE_POINT;
  return IsDir(st) ? plat::FILE_ATTRIBUTE_DIRECTORY : plat::FILE_ATTRIBUTE_NORMAL;
}

int64_t LastWriteTime(const plat::EntryStat& st) {
  return FileTimeFromUnix(st.mtimeSec, st.mtimeNsec);
}

}  // namespace

// The path buffer belongs to the caller and is written during the walk; it must hold kPathBufLen
// characters. Whether filters apply is read once here, so filters set later go unnoticed by this
// object.
TreeDeleter::TreeDeleter(Tarnwick& engine, wchar_t* path, FilterPath which,
                         const WipePatterns* wipe, WorkerPool* workers)
    : e_(engine),
      path_(path),
      which_(which),
      wipe_(wipe),
      workers_(workers),
      filtersOn_(engine.filters.filterFlags() != 0) {}

bool TreeDeleter::Executing() const { return e_.state.isExecPhase; }

// Puts a name behind the first dirLen characters, cut to what fits with the terminator. dirLen
// must be below kPathBufLen, or the unsigned room wraps. The result serves filters, messages and
// lists; removals go by the uncut name and the directory's handle.
const wchar_t* TreeDeleter::PathOf(int dirLen, const std::wstring& name) {
  const size_t room = Tarnwick::kPathBufLen - static_cast<size_t>(dirLen) - 1;
  const size_t n = std::min(name.size(), room);
  wmemcpy(path_ + dirLen, name.data(), n);
  path_[dirLen + static_cast<int>(n)] = 0;
  return path_;
}

// False when an entry failed or the job is stopping. Entries left out by a filter do not make it
// false; they show in skipped_ only. The handle stays open for the caller.
bool TreeDeleter::DeleteContents(plat::FileHandle dir, int dirLen, int parentResult,
                                 int sourceIndex) {
  TransferCounters& c = e_.state.Cur();
  path_[dirLen] = 0;
  // The whole listing first: deleting while a directory is read can make the listing skip
  // or repeat entries, and the listing's buffer is then free for the levels below.
  plat::DirEnum listing;
  if (!listing.OpenHandle(dir)) {
    JobState::Count(c.delErrDirs);
    e_.ConfirmErr(L"FindFirstFileEx(del)", path_, 0);
    return false;
  }
  std::vector<Entry> files, dirs;
  bool ok = true;
  while (listing.Next()) {
    Entry entry;
    entry.name = listing.Name();
    if (!listing.Stat(&entry.st, false)) continue;  // gone since it was listed
    entry.filterResult = Decide(dirLen, entry, parentResult, sourceIndex);
    if (entry.filterResult == FR_LEFT_OUT) continue;
    (IsDir(entry.st) ? dirs : files).push_back(std::move(entry));
  }
  // Next returns false both at the end and on an error, and only the last error tells them apart,
  // so no other platform call may come between the loop and this test. After an error the entries
  // already collected are still processed.
  if (!plat::Is(plat::LastError(), plat::ERROR_NO_MORE_FILES) && !e_.state.Aborted()) {
    path_[dirLen] = 0;
    e_.ConfirmErr(L"FindNextFile(del)", path_, 0);
    ok = false;
  }
  listing.Close();
  if (ShareOut(files.size())) {
    // Each removal names its file by its own copy of the path: path_ moves on meanwhile.
    for (const Entry& file : files) {
      // Leaves the loop rather than the function: queued tasks refer to elements of files and use
      // dir, so Wait must be reached before either goes away.
      if (e_.state.Aborted()) break;
      e_.Throttle();
      std::wstring shown = std::wstring(path_, static_cast<size_t>(dirLen)) + file.name;
      workers_->Add([this, dir, shown = std::move(shown), &file] {
        return !e_.state.Aborted() && DeleteFile(dir, shown.c_str(), file);
      });
    }
    // Wait stands left of the && so that it runs even when ok is already false. It also ends all
    // file removals before the subdirectories are begun.
    ok = workers_->Wait() && ok;
  } else {
    for (const Entry& file : files) {
      if (e_.state.Aborted()) return false;
      e_.Throttle();
      // The call comes before ok, so one failed file does not keep the rest from being tried.
      ok = DeleteFile(dir, PathOf(dirLen, file.name), file) && ok;
    }
  }
  for (const Entry& sub : dirs) {
    if (e_.state.Aborted()) return false;
    e_.Throttle();
    ok = DeleteDir(dir, dirLen, sub, sourceIndex) && ok;
  }
  path_[dirLen] = 0;
  return ok && !e_.state.Aborted();
}

// Filters one entry and records a left-out one in skipped_. The tasks given to the workers call
// DeleteFile, not this, so skipped_ needs no lock against them.
int TreeDeleter::Decide(int dirLen, const Entry& entry, int parentResult, int sourceIndex) {
  if (!filtersOn_) return FR_SELECTED;
  const int result = e_.filters.FilterCheck(
      path_, static_cast<size_t>(dirLen), AttributesOf(entry.st), entry.name,
      LastWriteTime(entry.st), static_cast<int64_t>(entry.st.size), parentResult, sourceIndex);
  if (result == FR_LEFT_OUT) {
    JobState::Count(e_.state.Cur().filterSkipDelete);
    skipped_++;
  }
  return result;
}

// A name that is already gone, or that a filter leaves out, counts as success. When the stat fails
// otherwise the entry's type is unknown, and the error is counted as a file's.
bool TreeDeleter::DeleteEntry(plat::FileHandle dir, int dirLen, const std::wstring& name,
                              int parentResult, int sourceIndex) {
  Entry entry;
  entry.name = name;
  if (!plat::StatEntryAt(dir, name.c_str(), &entry.st)) {
    if (plat::Is(plat::LastError(), plat::ERROR_FILE_NOT_FOUND)) return true;
    JobState::Count(e_.state.Cur().delErrFiles);
    e_.ConfirmErr(L"DeleteFile", PathOf(dirLen, name), 0);
    return false;
  }
  entry.filterResult = Decide(dirLen, entry, parentResult, sourceIndex);
  if (entry.filterResult == FR_LEFT_OUT) return true;
  return IsDir(entry.st) ? DeleteDir(dir, dirLen, entry, sourceIndex)
                         : DeleteFile(dir, PathOf(dirLen, name), entry);
}

// Looks ahead for anything below the directory that the filters would keep, without removing or
// counting: it calls FilterCheck directly, so skipped_ and filterSkipDelete stay as they are. A
// path too long, a failed open and a mount give false here; DeleteDir makes the same checks and
// reports them.
bool TreeDeleter::LeavesOutInside(plat::FileHandle parent, int dirLen, const std::wstring& name,
                                  int dirResult, int sourceIndex) {
  if (!filtersOn_) return false;
  PathOf(dirLen, name);
  // The length including the slash to come: with "/tmp/" (dirLen 5) and the name "ab", childLen is
  // 8, the slash goes to index 7 and the terminator to index 8.
  const int childLen = dirLen + static_cast<int>(wcslen(path_ + dirLen)) + 1;
  if (childLen >= Tarnwick::kPathBufLen - 1) {
    path_[dirLen] = 0;
    return false;
  }
  plat::FileHandle dir = plat::OpenDirAt(parent, name.c_str());
  if (dir == plat::INVALID_HANDLE_VALUE) {
    path_[dirLen] = 0;
    return false;
  }
  if (plat::IsMountBoundary(parent, dir)) {
    plat::CloseFileHandle(dir);
    path_[dirLen] = 0;
    return false;
  }
  path_[childLen - 1] = L'/';
  path_[childLen] = 0;
  e_.filters.PushDepth(path_, static_cast<uint32_t>(childLen));
  bool leavesOut = false;
  std::vector<Entry> dirs;
  {
    plat::DirEnum listing;  // closed before the levels below are listed
    if (listing.OpenHandle(dir)) {
      while (!leavesOut && listing.Next()) {
        Entry entry;
        entry.name = listing.Name();
        if (!listing.Stat(&entry.st, false)) continue;
        entry.filterResult = e_.filters.FilterCheck(
            path_, static_cast<size_t>(childLen), AttributesOf(entry.st), entry.name,
            LastWriteTime(entry.st), static_cast<int64_t>(entry.st.size), dirResult, sourceIndex);
        path_[childLen] = 0;
        // A directory only passed through is not chosen itself: it would stay.
        if (entry.filterResult != FR_SELECTED) {
          leavesOut = true;
        } else if (IsDir(entry.st)) {
          dirs.push_back(std::move(entry));
        }
      }
    }
  }
  // Deeper levels are opened only when this one keeps nothing, and the search ends at the first
  // find.
  for (const Entry& sub : dirs) {
    if (leavesOut || e_.state.Aborted()) break;
    leavesOut = LeavesOutInside(dir, childLen, sub.name, sub.filterResult, sourceIndex);
  }
  // Nothing returns between PushDepth and this line, which keeps the filter depth balanced.
  e_.filters.PopDepth(path_);
  plat::CloseFileHandle(dir);
  path_[dirLen] = 0;
  return leavesOut || e_.state.Aborted();  // a job stopping removes nothing more
}

// Something left out at any depth below keeps the directory, since skipped_ only grows.
bool TreeDeleter::MayRemoveDir(const Entry& entry, int64_t skippedBefore) const {
  if (entry.filterResult == FR_PASSED || skipped_ != skippedBefore) return false;
  if (!filtersOn_ || emptiedDirsGo_ || (e_.state.job.flags & JF_DELDIR_WITH_FILTER)) return true;
  // With patterns that include files alone, directories are the containers of what was
  // chosen, not chosen themselves.
  const uint32_t ff = e_.filters.filterFlags();
  // Includes for files alone keep even an emptied directory; with directory includes as well, or
  // with excludes only, it may go.
  return !((ff & FF_FILE_INCLUDE) && !(ff & FF_DIR_INCLUDE));
}

// The result tells whether errors occurred, not whether the directory is gone: one kept by the
// filters still gives true.
bool TreeDeleter::DeleteDir(plat::FileHandle parent, int dirLen, const Entry& entry,
                            int sourceIndex) {
  TransferCounters& c = e_.state.Cur();
  PathOf(dirLen, entry.name);
  const int childLen = dirLen + static_cast<int>(wcslen(path_ + dirLen)) + 1;
  // A name cut by PathOf ends at kPathBufLen - 1, which makes childLen equal to kPathBufLen, so
  // this test also stops any descent under a shortened path.
  if (childLen >= Tarnwick::kPathBufLen - 1) {
    JobState::Count(c.delErrDirs);
    e_.ConfirmErr(L"FindFirstFileEx(del)", path_, CEF_NOSYSMSG);
    return false;
  }
  plat::FileHandle dir = plat::OpenDirAt(parent, entry.name.c_str());
  if (dir == plat::INVALID_HANDLE_VALUE) {
    JobState::Count(c.delErrDirs);
    e_.ConfirmErr(L"FindFirstFileEx(del)", path_, 0);
    return false;
  }
  if (plat::IsMountBoundary(parent, dir)) {
    plat::CloseFileHandle(dir);
    KeepMount(c.delErrDirs, path_);
    return false;
  }
  // Removing an entry needs write permission on its directory; one the user owns may be
  // lent it for the deletion.
  plat::HandleInfo info;
  // The mode change comes last in the chain, so lendWrite is true only if it was really made, and
  // never in the counting pass. Mode 0555, for example, becomes 0755.
  const bool lendWrite = Executing() && plat::GetHandleInfo(dir, &info) &&
                         !(info.mode & kOwnerWrite) && info.uid == plat::EffectiveUserId() &&
                         plat::SetHandleMode(dir, (info.mode & 07777) | kOwnerWrite);
  path_[childLen - 1] = L'/';
  path_[childLen] = 0;
  if (filtersOn_) e_.filters.PushDepth(path_, static_cast<uint32_t>(childLen));
  const int64_t skippedBefore = skipped_;
  bool ok = DeleteContents(dir, childLen, entry.filterResult, sourceIndex);
  if (filtersOn_) e_.filters.PopDepth(path_);
  // Cuts the slash, so that path_ names the directory itself in the messages and the list below.
  path_[childLen - 1] = 0;

  bool removed = false;
  if (!e_.state.Aborted() && MayRemoveDir(entry, skippedBefore)) {
    if (Executing()) {
      const auto removeDir = [parent](const std::wstring& name) {
        return plat::RemoveDirectoryAt(parent, name.c_str());
      };
      // Only a directory the walk emptied is worth a random name.
      removed = wipe_ && ok ? RemoveUnderRandomName(parent, entry.name, removeDir)
                            : removeDir(entry.name);
      if (!removed) {
        JobState::Count(c.delErrDirs);
        e_.ConfirmErr(L"RemoveDirectory", path_, 0);
        ok = false;
      }
    } else {
      // Without removing anything, a directory would go only if all it holds went: not one
      // that keeps a mount or an entry that failed.
      removed = ok;
    }
    if (removed) {
      if (e_.state.isListing) {
        e_.reports.PutList(path_, LK_DELETE | LK_DIR, LastWriteTime(entry.st));
      }
      JobState::Count(c.deleteDirs);
    }
  }
  // A directory that stays, whether filtered, failed or interrupted, gets its old mode back
  // through the handle that is still open.
  if (lendWrite && !(removed && Executing())) plat::SetHandleMode(dir, info.mode & 07777);
  plat::CloseFileHandle(dir);
  return ok;
}

bool TreeDeleter::KeptAsMount(plat::FileHandle dir, const wchar_t* shown, const std::wstring& name,
                              int64_t& errors) {
  if (!plat::IsMountPointAt(dir, name.c_str())) return false;
  KeepMount(errors, shown);
  return true;
}

void TreeDeleter::KeepMount(int64_t& errors, const wchar_t* shown) {
  JobState::Count(errors);
  e_.ConfirmErr(kMountKeptMessage, shown, CEF_NOSYSMSG);
}

// A mount point is looked for before a file is overwritten or counted as going; a plain
// removal finds one by its failure (a mount point cannot lose its name), which keeps the
// look-up off the path of every file removed.
bool TreeDeleter::DeleteFile(plat::FileHandle dir, const wchar_t* shown, const Entry& entry) {
  // This can run on a worker thread while the walk rewrites path_, so it and what it calls must
  // use shown instead.
  int64_t& kept = e_.state.Cur().delErrFiles;
  // Only a regular file has contents to overwrite: a link, FIFO, socket or device is removed
  // as a name and never opened.
  const bool wipe = wipe_ && plat::ModeIsRegular(entry.st.mode);
  if ((wipe || !Executing()) && KeptAsMount(dir, shown, entry.name, kept)) return false;
  // A file whose overwriting failed keeps its name and is not removed.
  if (wipe && !Wipe(dir, shown, entry)) return false;
  if (!Executing()) return FileRemoved(true, shown, entry);
  const auto unlink = [dir](const std::wstring& name) {
    return plat::DeleteFileAt(dir, name.c_str());
  };
  const bool removed = wipe ? RemoveUnderRandomName(dir, entry.name, unlink) : unlink(entry.name);
  if (!removed && !wipe && KeptAsMount(dir, shown, entry.name, kept)) return false;
  return FileRemoved(removed, shown, entry);
}

// The counting pass expects every pattern pass in full: 1,000 bytes with a Count of 3 add 3,000 to
// writeTrans. The real pass adds the bytes actually written, also when it fails midway. An empty
// file counts as overwritten without being opened.
bool TreeDeleter::Wipe(plat::FileHandle dir, const wchar_t* shown, const Entry& entry) {
  TransferCounters& c = e_.state.Cur();
  const int64_t size = static_cast<int64_t>(entry.st.size);
  if (!Executing()) {
    JobState::Count(c.writeFiles);
    JobState::Count(c.writeTrans, size * wipe_->Count());
    return true;
  }
  int64_t written = 0;
  const WipePatterns::Result result =
      size > 0 ? wipe_->Overwrite(dir, entry.name, entry.st.dev, entry.st.ino, &written)
               : WipePatterns::Result::kOverwritten;
  JobState::Count(c.writeTrans, written);
  if (result == WipePatterns::Result::kFailed) {
    JobState::Count(c.writeErrFiles);
    e_.ConfirmErr(L"WriteRandomData(delete)", shown, 0);
    return false;
  }
  // A file with other names keeps its data under them: it is not counted as overwritten.
  if (result == WipePatterns::Result::kOverwritten) JobState::Count(c.writeFiles);
  return true;
}

// Wiping, the counting pass and directories with fewer than kShareFrom files stay on the calling
// thread, so tasks on the workers only do plain removals.
bool TreeDeleter::ShareOut(size_t fileCount) const {
  return workers_ && workers_->Running() && !wipe_ && Executing() && fileCount >= kShareFrom;
}

// Settles counters, list and message for one file, in both passes. Only regular files contribute
// bytes; a link counts as a file of size 0.
bool TreeDeleter::FileRemoved(bool removed, const wchar_t* shown, const Entry& entry) {
  TransferCounters& c = e_.state.Cur();
  const int64_t size = plat::ModeIsRegular(entry.st.mode) ? static_cast<int64_t>(entry.st.size) : 0;
  if (!removed) {
    JobState::Count(c.delErrFiles);
    JobState::Count(c.delErrTrans, size);
    e_.ConfirmErr(L"DeleteFile", shown, 0);
    return false;
  }
  if (e_.state.isListing) {
    e_.reports.PutList(shown, LK_DELETE | (IsLink(entry.st) ? LK_REPARSE : 0),
                       LastWriteTime(entry.st), size);
  }
  JobState::Count(c.deleteFiles);
  JobState::Count(c.deleteTrans, size);
  return true;
}
