// MoveList: the sources of a Move job waiting for the outcome of their copy, and their removal.
//
// The read side adds every source entry it hands to the write side (a file, link, special file
// or directory) and every file it finds already equal at the destination; the write side (and
// the read side, for a file it could not read) tells whether the copy succeeded. Sources are
// removed in the order they were added, so a directory, added after its contents, comes after
// them; an entry whose copy failed stays, and so does every directory above it.
//
// What a removal rests on, in this order:
//   - the copy is on stable storage: the destination's file system is synced (once for every
//     run of removals) before the first source of the run goes; a failed sync keeps them all;
//   - the source is still what was copied: device, inode, size and modification time to the
//     nanosecond are compared with the scan's record (directories: device and inode); a source
//     that changed is kept and reported;
//   - the source is reached from the job's source base directory by opening each directory
//     below it without following a link, and removed relative to its own directory, so a
//     rename elsewhere cannot redirect the removal; a directory on another mount (also a bind
//     mount) is never entered: it is reported once and everything in it stays;
//   - a directory is removed only when it is empty; one that is not (something in it stayed,
//     or appeared meanwhile) stays without a further report: the cause was reported already;
//   - a directory that stays, for now or for good, keeps its modification time: removing what
//     was moved out of it does not count as a change a later run would copy.
// Outside the executing phase (a listing run) nothing is removed: every entry that would go is
// counted and listed.
//
// When removals happen: with serial moves at every point where the read side has sent all it
// started (RemoveDecided: the copied entries at the head of the list go, it stops at the first
// undecided one); otherwise when the list has outgrown its room (DrainIfFull: the write side
// is waited for, then every entry is decided) and at the end of the job (Finish). An entry
// still undecided once the write side has consumed every request gets no result any more: it
// stays.
//
// Threads: Add, RemoveDecided, DrainIfFull and Finish run on the read thread; SetResult on the
// write or read thread. The list is guarded by its own lock, never held while the engine's
// request lock is taken, nor during a removal.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "engine/file_stat.h"
#include "platform/dir_enum.h"
#include "platform/file_meta.h"
#include "platform/file_ops.h"

class Tarnwick;

class MoveList {
 public:
  // `roomBytes`: how much the list may hold (the job's move-list size) before it is drained.
  MoveList(Tarnwick& engine, int64_t roomBytes);
  ~MoveList();
  MoveList(const MoveList&) = delete;
  MoveList& operator=(const MoveList&) = delete;

  // Adds the source `path` (its source base is path[0, baseLen), ending in '/') with the
  // scan's record. `copied`: its destination is already equal (no copy follows); otherwise the
  // outcome is still to come through SetResult.
  void Add(const wchar_t* path, int baseLen, const FileStat& stat, bool copied);
  // The outcome of the copy of the entry with this file id. A failure is final: a later
  // success for the same entry does not undo it. An outcome may arrive before its entry does.
  void SetResult(uint64_t fileId, bool copied);

  // Removes the decided entries at the head of the list (serial moves); never waits.
  void RemoveDecided();
  // When the list has outgrown its room: waits until the write side has consumed every request
  // sent so far, then removes every copied entry. The read side calls it where every entry it
  // added has had its requests sent.
  void DrainIfFull();
  // The end of the job, after the write side has consumed everything: every entry is decided.
  void Finish();

 private:
  enum class Outcome : uint8_t { kPending, kCopied, kFailed };
  struct Entry {
    std::wstring path;
    int baseLen = 0;
    uint64_t fileId = 0;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int64_t mtime = 0;  // FILETIME, with mtimeNs below it
    uint8_t mtimeNs = 0;
    uint32_t attr = 0;
    Outcome outcome = Outcome::kPending;
  };

  // Takes the decided entries at the head (all of them when `all`: undecided ones then fail),
  // makes the copies durable and removes the sources.
  void RemoveHead(bool all);
  bool MakeCopiesDurable();
  void Remove(const Entry& entry);
  // No source was kept for a failed copy and no file or directory of the job has failed so far.
  bool NothingFailed() const;
  bool SourceUnchanged(const Entry& entry, const plat::EntryStat& now) const;
  // The open directory holding the entry, reached from its source base without following links
  // and without crossing a mount; invalid after a failure (reported unless it was a mount).
  plat::FileHandle OpenParent(const Entry& entry, bool* reported);
  void CloseParent();
  void KeepParentTime();
  bool LendWrite(plat::FileHandle dir);
  void ReportMount(const std::wstring& path);
  static size_t CostOf(const Entry& entry);
  bool Executing() const;

  Tarnwick& e_;
  const int64_t room_;

  std::mutex mu_;  // guards entries_, early_, cursor_ and used_
  std::deque<Entry> entries_;
  std::unordered_map<uint64_t, bool> early_;  // outcomes that came before their entries
  size_t cursor_ = 0;                         // where the last outcome's entry was found
  int64_t used_ = 0;                          // bytes the entries take

  // Read thread only.
  const std::wstring dstBase_;
  plat::FileHandle dstFs_ = plat::INVALID_HANDLE_VALUE;  // the destination base, for syncing
  // The directory of the last entry removed, kept open for its neighbours.
  std::wstring parentPath_;                               // with its trailing '/'
  plat::FileHandle parent_ = plat::INVALID_HANDLE_VALUE;  // invalid when it could not be opened
  bool parentKnown_ = false;                              // parentPath_ was looked up
  bool parentInMount_ = false;                            // it lies on another mount (reported)
  bool parentLent_ = false;  // it was lent write permission; parentMode_ is its own mode
  uint32_t parentMode_ = 0;
  bool parentChanged_ = false;    // something was removed from it since its time was kept
  bool sourceKept_ = false;       // a source stayed because its copy failed
  bool parentTimeKnown_ = false;  // parentMtime_ is its modification time before the removals
  plat::TimeSpec parentMtime_;
  std::set<std::wstring> mountsReported_;
};
