// ListingsAhead: helper threads that list directories before the scan gets to them. A run over
// an earlier copy does little but list both trees and compare, and each listing waits for the
// disk once per directory and once per block of entries it has not read yet; one thread doing
// all of it in turn leaves the processors idle half the time. The scan keeps one of these for
// its source directories and one for their destination counterparts.
//
// A listing made ahead holds what the scan's own listing would examine: each entry's name, its
// status, and for a link where the link leads. The scan turns those into its records itself,
// so the two kinds of listing give the same records. A listing that failed, or that grew too
// large to hold, is dropped: the scan then lists that directory itself, and reports whatever
// goes wrong as it always does.
//
// Order: the scan walks depth first and hands over (Ahead) a directory's subdirectories just
// before it descends into them. They go on top of a stack, first-visited on top, so that the
// helpers follow the walk: the subdirectories of the directory the scan has just entered come
// before the later siblings of one above it. A directory the scan reaches before a helper has
// started on it is taken off the stack (Claim) and listed by the scan.
//
// What may be listed ahead: only directories the job does not change before the scan lists
// them, and only within one pass: Clear drops everything at the end of a pass, since a later
// pass sees what an earlier one changed. The caller decides which directories qualify.
//
// Threads: Ahead, Claim, Take and Clear are called by the scanning thread; the listings run on
// the helpers, which only read. Stop (or the destructor) joins the helpers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dir_enum.h"
#include "platform/thread.h"

class ListingsAhead {
 public:
  // One entry as the helper found it.
  struct Entry {
    std::wstring name;
    plat::EntryStat st;
    plat::EntryStat target;  // where a link leads, when haveTarget
    bool haveTarget = false;
  };
  using Listing = std::vector<Entry>;

  static constexpr size_t kMaxWaitingPaths = 4096;
  // Listings made at once: each waits for the disk most of its time.
  static constexpr int kHelpers = 2;
  // Entries held in finished listings not yet taken; the helpers wait while there are more. A
  // directory with more entries is listed by the scan.
  static constexpr size_t kMaxHeldEntries = 16 * 1024;

  ListingsAhead() = default;
  ~ListingsAhead() { Stop(); }
  ListingsAhead(const ListingsAhead&) = delete;
  ListingsAhead& operator=(const ListingsAhead&) = delete;

  // Directories (full paths, each with its trailing '/') the scan will list next, in the order
  // it will list them. Starts the helpers on first use; when the system refuses every thread,
  // nothing is listed ahead.
  void Ahead(std::vector<std::wstring> paths);
  // Lists the paths handed over from then on below the directory handle root (which stands for
  // their first rootLen characters), following no link on the way, as the scan does; an
  // invalid root: by path. The caller keeps the handle open while listings run.
  void ListBeneath(plat::FileHandle root, size_t rootLen);
  // True when a listing of path is finished or being made: the caller must then Take it.
  // Otherwise path is no longer listed ahead, and the caller lists it itself.
  bool Claim(const std::wstring& path);
  // Waits for the listing of path to finish and moves it to *out. False when it failed or was
  // dropped: the caller lists the directory itself.
  bool Take(const std::wstring& path, Listing* out);
  // Drops every listing, finished or waiting (the end of a pass).
  void Clear();
  void Stop();

 private:
  void Work();
  // A helper's listing of path; false when it could not be made whole.
  static bool List(plat::DirEnum& en, const std::wstring& path, plat::FileHandle root,
                   size_t rootLen, Listing* out);
  bool IsBusy(const std::wstring& path) const;

  std::mutex mu_;
  std::condition_variable work_;      // a path waits and there is room, or the helpers are to stop
  std::condition_variable done_;      // a listing finished
  std::deque<std::wstring> waiting_;  // the back is listed first
  std::unordered_map<std::wstring, std::optional<Listing>> finished_;  // nullopt: it failed
  plat::FileHandle root_ = plat::INVALID_HANDLE_VALUE;                 // see ListBeneath
  size_t rootLen_ = 0;
  std::vector<std::wstring> busy_;                                     // being listed
  size_t heldEntries_ = 0;
  uint64_t generation_ = 0;  // Clear starts a new one; a listing of an older one is dropped
  bool stop_ = false;
  bool started_ = false;
  bool refused_ = false;
  int threadCount_ = 0;
  std::unique_ptr<plat::Thread[]> threads_;
};
