#include "engine/move_list.h"

#include <vector>

#include "engine/tarnwick.h"
#include "foundation/file_time.h"
#include "platform/dir_enum.h"
#include "platform/error.h"
#include "platform/file_meta.h"
#include "platform/process_info.h"

namespace {

// Room kept free so that the entries added between two drains always fit.
constexpr int64_t kReserve = 0x12000;
constexpr uint32_t kOwnerWrite = 0200;
constexpr const wchar_t* kNewEntriesStay =
    L"Not deleted: entries appeared in the directory after it was listed and were not moved";

bool IsDirEntry(uint32_t attr) { return (attr & FA_DIRECTORY) && !(attr & FA_REPARSE_POINT); }

}  // namespace

MoveList::MoveList(Tarnwick& engine, int64_t roomBytes)
    : e_(engine),
      room_(roomBytes),
      dstBase_(e_.dstPath.get(), static_cast<size_t>(e_.dstBaseLen)) {}

MoveList::~MoveList() {
  CloseParent();
  if (dstFs_ != plat::INVALID_HANDLE_VALUE) plat::CloseFileHandle(dstFs_);
}

size_t MoveList::CostOf(const Entry& entry) {
  return sizeof(Entry) + entry.path.size() * sizeof(wchar_t);
}

bool MoveList::Executing() const { return !e_.state.isListingOnly; }

void MoveList::Add(const wchar_t* path, int baseLen, const FileStat& stat, bool copied) {
  Entry entry;
  entry.path = path;
  entry.baseLen = baseLen;
  entry.fileId = stat.fileId;
  entry.dev = stat.dev;
  entry.ino = stat.ino;
  entry.size = stat.fileSize;
  entry.mtime = stat.mtime;
  entry.mtimeNs = stat.mtimeNs;
  entry.attr = stat.attr;
  entry.outcome = copied ? Outcome::kCopied : Outcome::kPending;
  std::lock_guard<std::mutex> lock(mu_);
  if (auto early = early_.find(entry.fileId); early != early_.end()) {
    if (!copied) entry.outcome = early->second ? Outcome::kCopied : Outcome::kFailed;
    early_.erase(early);
  }
  used_ += static_cast<int64_t>(CostOf(entry));
  entries_.push_back(std::move(entry));
}

void MoveList::SetResult(uint64_t fileId, bool copied) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = entries_.size();
  // Outcomes come in about the order the entries were added: look behind the last one first.
  for (size_t k = 0; k < n; k++) {
    const size_t at = (cursor_ + k) % n;
    Entry& entry = entries_[at];
    if (entry.fileId != fileId) continue;
    if (entry.outcome != Outcome::kFailed)
      entry.outcome = copied ? Outcome::kCopied : Outcome::kFailed;
    cursor_ = at;
    return;
  }
  auto [it, inserted] = early_.emplace(fileId, copied);
  if (!inserted && !copied) it->second = false;
}

void MoveList::RemoveDecided() { RemoveHead(false); }

void MoveList::DrainIfFull() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (used_ + kReserve <= room_) return;
  }
  e_.WaitForConsumeQueue();
  if (!e_.state.Aborted()) RemoveHead(true);
}

void MoveList::Finish() {
  RemoveHead(true);
  CloseParent();
}

void MoveList::RemoveHead(bool all) {
  std::vector<Entry> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!entries_.empty()) {
      Entry& head = entries_.front();
      if (head.outcome == Outcome::kPending && !all) break;
      used_ -= static_cast<int64_t>(CostOf(head));
      taken.push_back(std::move(head));
      entries_.pop_front();
      cursor_ = cursor_ > 0 ? cursor_ - 1 : 0;
    }
    if (all) early_.clear();
  }
  bool anyCopied = false;
  for (const Entry& entry : taken) {
    anyCopied = anyCopied || entry.outcome == Outcome::kCopied;
    sourceKept_ = sourceKept_ || entry.outcome != Outcome::kCopied;
  }
  if (!anyCopied) return;
  if (Executing() && !MakeCopiesDurable()) {
    TransferCounters& c = e_.state.Cur();
    for (const Entry& entry : taken) {
      if (entry.outcome != Outcome::kCopied) continue;
      JobState::Count(IsDirEntry(entry.attr) ? c.delErrDirs : c.delErrFiles);
    }
    return;
  }
  for (const Entry& entry : taken) {
    if (e_.state.Aborted()) break;
    if (entry.outcome != Outcome::kCopied) continue;
    Remove(entry);
    e_.Throttle();
  }
  KeepParentTime();
}

// The copies of a run of removals are written through before the first source goes: after a
// crash, the source is gone only if its copy survived.
bool MoveList::MakeCopiesDurable() {
  if (dstFs_ == plat::INVALID_HANDLE_VALUE) dstFs_ = plat::OpenDirectory(dstBase_.c_str());
  if (dstFs_ != plat::INVALID_HANDLE_VALUE && plat::SyncFileSystem(dstFs_)) return true;
  e_.ConfirmErr(L"FlushFileBuffers(move)", dstBase_.c_str() + e_.dstPrefixLen, 0);
  return false;
}

bool MoveList::SourceUnchanged(const Entry& entry, const plat::EntryStat& now) const {
  if (now.dev != entry.dev || now.ino != entry.ino) return false;
  if (IsDirEntry(entry.attr)) return plat::ModeIsDir(now.mode);
  // A link's text cannot change in place: the same inode is the same link.
  if (entry.attr & FA_REPARSE_POINT) return plat::ModeIsLink(now.mode);
  uint32_t ns = 0;
  const int64_t mtime = FileTimeFromUnix(now.mtimeSec, now.mtimeNsec, &ns);
  return !plat::ModeIsDir(now.mode) && static_cast<int64_t>(now.size) == entry.size &&
         mtime == entry.mtime && ns == entry.mtimeNs;
}

bool MoveList::NothingFailed() const {
  if (sourceKept_) return false;
  TransferCounters c = e_.state.Cur().Snapshot();
  c.ComputeErrorSums();
  return c.errFiles == 0 && c.errDirs == 0;
}

void MoveList::Remove(const Entry& entry) {
  TransferCounters& c = e_.state.Cur();
  const bool isDir = IsDirEntry(entry.attr);
  const wchar_t* shown = entry.path.c_str() + e_.srcPrefixLen;
  const wchar_t* what = isDir ? L"RemoveDirectory(move)" : L"DeleteFile(move)";
  const auto fail = [&](const wchar_t* text, uint32_t flags) {
    JobState::Count(isDir ? c.delErrDirs : c.delErrFiles);
    if (!isDir) JobState::Count(c.delErrTrans, entry.size);
    e_.ConfirmErr(text, shown, flags);
  };
  if (Executing()) {
    bool reported = false;
    const plat::FileHandle dir = OpenParent(entry, &reported);
    if (dir == plat::INVALID_HANDLE_VALUE) {
      if (!reported) fail(what, 0);
      return;
    }
    const std::wstring name = entry.path.substr(entry.path.rfind(L'/') + 1);
    plat::EntryStat now;
    if (!plat::StatEntryAt(dir, name.c_str(), &now)) {
      // Gone already: nothing of it is left to lose or to remove.
      if (plat::Is(plat::LastError(), plat::ERROR_FILE_NOT_FOUND)) return;
      fail(what, 0);
      return;
    }
    if (!SourceUnchanged(entry, now)) {
      fail(L"Not deleted: the source changed after it was copied", CEF_NOSYSMSG);
      return;
    }
    if (isDir) {
      const plat::FileHandle self = plat::OpenDirAt(dir, name.c_str());
      const bool mount = self != plat::INVALID_HANDLE_VALUE && plat::IsMountBoundary(dir, self);
      if (self != plat::INVALID_HANDLE_VALUE) plat::CloseFileHandle(self);
      if (mount) {
        ReportMount(entry.path);
        return;
      }
    }
    bool removed =
        isDir ? plat::RemoveDirectoryAt(dir, name.c_str()) : plat::DeleteFileAt(dir, name.c_str());
    if (!removed && plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED) && LendWrite(dir)) {
      removed = isDir ? plat::RemoveDirectoryAt(dir, name.c_str())
                      : plat::DeleteFileAt(dir, name.c_str());
    }
    if (!removed) {
      // Something inside stayed or appeared meanwhile: the directory stays. What stayed was
      // reported or left out by the filters; in a job with neither, the entries in it appeared
      // after it was listed and were not moved, which the job must not keep quiet about.
      if (isDir && plat::Is(plat::LastError(), plat::ERROR_DIR_NOT_EMPTY)) {
        if (e_.filters.filterFlags() == 0 && NothingFailed()) fail(kNewEntriesStay, CEF_NOSYSMSG);
        return;
      }
      fail(what, 0);
      return;
    }
    parentChanged_ = true;
  }
  const bool link = (entry.attr & FA_REPARSE_POINT) != 0;
  if (e_.state.isListing) {
    e_.reports.PutList(shown, LK_DELETE | (isDir ? LK_DIR : 0) | (link ? LK_REPARSE : 0),
                       entry.mtime, isDir ? -1 : entry.size);
  }
  if (isDir) {
    JobState::Count(c.deleteDirs);
  } else {
    JobState::Count(c.deleteFiles);
    JobState::Count(c.deleteTrans, entry.size);
  }
}

// Removing a name needs write permission on its directory; one the user owns is lent it until
// the next directory is opened.
bool MoveList::LendWrite(plat::FileHandle dir) {
  if (parentLent_) return false;
  plat::HandleInfo info;
  if (!plat::GetHandleInfo(dir, &info) || (info.mode & kOwnerWrite) ||
      info.uid != plat::EffectiveUserId() ||
      !plat::SetHandleMode(dir, (info.mode & 07777) | kOwnerWrite)) {
    return false;
  }
  parentLent_ = true;
  parentMode_ = info.mode & 07777;
  return true;
}

plat::FileHandle MoveList::OpenParent(const Entry& entry, bool* reported) {
  const size_t sep = entry.path.rfind(L'/');
  const std::wstring parentPath = entry.path.substr(0, sep + 1);
  if (parentPath == parentPath_ && parentKnown_) {
    *reported = parentInMount_;
    return parent_;
  }
  CloseParent();
  parentPath_ = parentPath;
  parentKnown_ = true;
  // The base is the user's own path, followed as given; nothing below it is.
  const std::wstring base = entry.path.substr(0, static_cast<size_t>(entry.baseLen));
  plat::FileHandle cur = plat::OpenDirectory(base.c_str());
  size_t pos = static_cast<size_t>(entry.baseLen);
  while (cur != plat::INVALID_HANDLE_VALUE && pos <= sep && pos < parentPath.size()) {
    const size_t next = parentPath.find(L'/', pos);
    const std::wstring component = parentPath.substr(pos, next - pos);
    const plat::FileHandle sub = plat::OpenDirAt(cur, component.c_str());
    if (sub != plat::INVALID_HANDLE_VALUE && plat::IsMountBoundary(cur, sub)) {
      plat::CloseFileHandle(sub);
      plat::CloseFileHandle(cur);
      ReportMount(parentPath.substr(0, next));
      parentInMount_ = *reported = true;
      return plat::INVALID_HANDLE_VALUE;
    }
    const plat::Error error = plat::LastError();
    plat::CloseFileHandle(cur);
    plat::SetLastError(error);
    cur = sub;
    pos = next + 1;
  }
  parent_ = cur;
  plat::HandleInfo info;
  parentTimeKnown_ = cur != plat::INVALID_HANDLE_VALUE && plat::GetHandleInfo(cur, &info);
  parentMtime_ = info.mtime;
  parentChanged_ = false;
  return cur;
}

// Removing what was moved changes its directory's modification time. A directory that stays
// for now gets back the time it had, after every run of removals: a job interrupted before the
// directory goes leaves it as it was copied, and its re-run gives the copy that time again.
void MoveList::KeepParentTime() {
  if (parent_ == plat::INVALID_HANDLE_VALUE || !parentChanged_ || !parentTimeKnown_) return;
  plat::TimeSpec accessTime;
  accessTime.omit = true;
  plat::SetHandleTimes(parent_, accessTime, parentMtime_);
  parentChanged_ = false;
}

void MoveList::CloseParent() {
  KeepParentTime();
  if (parent_ != plat::INVALID_HANDLE_VALUE) {
    // A directory lent write permission that stays gets its mode back.
    if (parentLent_) plat::SetHandleMode(parent_, parentMode_);
    plat::CloseFileHandle(parent_);
  }
  parent_ = plat::INVALID_HANDLE_VALUE;
  parentPath_.clear();
  parentKnown_ = parentInMount_ = parentLent_ = false;
}

void MoveList::ReportMount(const std::wstring& path) {
  if (!mountsReported_.insert(path).second) return;
  JobState::Count(e_.state.Cur().delErrDirs);
  e_.ConfirmErr(kMountKeptMessage, path.c_str() + e_.srcPrefixLen, CEF_NOSYSMSG);
}
