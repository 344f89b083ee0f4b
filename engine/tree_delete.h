// TreeDeleter: removes the entries of a directory tree, for a Delete job and for the
// destination directories a Sync finds without a source counterpart.
//
// The walk never acts through a path that could be redirected: every directory is opened from
// its parent's handle without following a link, and every entry is examined, overwritten and
// removed relative to the handle of the directory holding it. So a symbolic link is removed as
// a link and its target stays, a directory swapped for a link meanwhile is never entered, and
// paths of any length work. A mount point (another file system, or a bind mount of a directory
// or of a file) is reported and kept with all it holds: the walk never enters one, nor writes,
// cuts, renames or removes one.
//
// The job's filters decide entry by entry (FilterCheck on the engine path buffer given,
// whose depth stack the walk keeps in step); a directory goes only when it was selected, not
// merely passed through, and nothing inside it was left out. A directory the user owns but may
// not write is made writable for the deletion of its entries and given its mode back when it
// stays. A file's own mode is never changed. Outside the job's executing phase (a listing run,
// the counting pass) nothing is removed: every entry that would go is counted and listed.
//
// With delete workers (and no wiping), the files of a directory level are removed side by side
// on the workers; the walk waits for them before it goes deeper or removes the directory.
//
// A TreeDeleter belongs to the thread that runs the walk.
#pragma once

#include <cstdint>
#include <string>

#include "engine/filter.h"
#include "platform/dir_enum.h"
#include "platform/file_ops.h"

class WorkerPool;
class Tarnwick;
class WipePatterns;

class TreeDeleter {
 public:
  // `path` is an engine path buffer (Tarnwick::kPathBufLen characters) that holds the names of
  // the entries; `which` names its depth stack. With `wipe`, files are overwritten, and files
  // and the directories the walk emptied take random names just before they go; an entry that
  // stays keeps its own name. `workers` (optional) remove plain files.
  TreeDeleter(Tarnwick& engine, wchar_t* path, FilterPath which, const WipePatterns* wipe,
              WorkerPool* workers = nullptr);

  // Deletes the entries of the open directory dir, whose path fills path[0, dirLen) and ends
  // in '/'. parentResult is the directory's filter result (for a source root: 3 when the job
  // has directory include patterns, else 2).
  bool DeleteContents(plat::FileHandle dir, int dirLen, int parentResult, int sourceIndex);
  // Deletes the entry `name` of dir (with everything in it, for a directory) unless the
  // filters leave it out. path[0, dirLen) names dir and ends in '/'.
  bool DeleteEntry(plat::FileHandle dir, int dirLen, const std::wstring& name, int parentResult,
                   int sourceIndex);
  // Whether the filters leave out anything inside the directory `name` of dir, whose own
  // result is dirResult (path[0, dirLen) names dir and ends in '/'). Looks only: nothing is
  // counted, listed or changed. What cannot be looked into (a mount point, a directory that
  // cannot be opened) counts as holding nothing left out: the deletion reports it and keeps it.
  bool LeavesOutInside(plat::FileHandle dir, int dirLen, const std::wstring& name, int dirResult,
                       int sourceIndex);
  // The tree goes whole, as without filters, once LeavesOutInside found nothing left out in it:
  // a directory in the way of a source entry of another kind goes once emptied, also under
  // patterns that include files alone. Entries the filters leave out meanwhile still stay.
  void RemoveEmptiedDirs() { emptiedDirsGo_ = true; }

 private:
  struct Entry {
    std::wstring name;
    plat::EntryStat st;
    int filterResult = FR_SELECTED;
  };
  // The filters' decision on the entry (whose name the path then holds at dirLen); a left-out
  // entry is counted.
  int Decide(int dirLen, const Entry& entry, int parentResult, int sourceIndex);
  bool DeleteDir(plat::FileHandle parent, int dirLen, const Entry& entry, int sourceIndex);
  // Deletes a file, link or special file of dir; `shown` is its path for messages. Safe to run
  // on several threads at once when nothing is wiped.
  bool DeleteFile(plat::FileHandle dir, const wchar_t* shown, const Entry& entry);
  // Overwrites the regular file before it goes (outside the executing phase only counts what
  // that would write); false once the failure is reported.
  bool Wipe(plat::FileHandle dir, const wchar_t* shown, const Entry& entry);
  // Counts and lists the file that went, or counts and reports the one that stayed.
  bool FileRemoved(bool removed, const wchar_t* shown, const Entry& entry);
  // Reports a mount point that stays, counted with `errors`.
  void KeepMount(int64_t& errors, const wchar_t* shown);
  // Whether the entry `name` of dir is a mount point (then reported as KeepMount does).
  bool KeptAsMount(plat::FileHandle dir, const wchar_t* shown, const std::wstring& name,
                   int64_t& errors);
  // Whether a level with this many files hands them to the workers (a few go faster alone).
  bool ShareOut(size_t fileCount) const;
  static constexpr size_t kShareFrom = 8;
  // Whether a directory whose walk is over may go (see the header comment).
  bool MayRemoveDir(const Entry& entry, int64_t skippedBefore) const;
  bool Executing() const;
  // path[0, dirLen) followed by name, as messages and the listing show it.
  const wchar_t* PathOf(int dirLen, const std::wstring& name);

  Tarnwick& e_;
  wchar_t* path_;
  FilterPath which_;
  const WipePatterns* wipe_;
  WorkerPool* workers_;
  bool filtersOn_;
  int64_t skipped_ = 0;  // entries the filters left out so far
  bool emptiedDirsGo_ = false;
};
