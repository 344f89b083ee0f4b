/*
 * Lists directories on helper threads and keeps the results until the scanning thread collects
 * them. A path moves from waiting_ to busy_ to finished_, each step under mu_, which a helper
 * releases while it reads the disk. Claim settles who lists a directory; after a true answer, Take
 * waits for the result and frees the room it held. Clear starts a new generation, by which a
 * helper recognises that its listing belongs to a finished pass and drops it.
 */
#include "engine/listings_ahead.h"

#include <algorithm>

#include "platform/error.h"

void ListingsAhead::Ahead(std::vector<std::wstring> paths) {
  if (paths.empty() || refused_) return;
  if (!started_) {
    threads_.reset(new plat::Thread[kHelpers]);
    while (threadCount_ < kHelpers && threads_[threadCount_].Start([this] { Work(); }, 256 * 1024))
      threadCount_++;
    started_ = threadCount_ > 0;
    refused_ = !started_;
    if (refused_) return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Pushed in reverse so that the first path ends at the back, where Work takes it: a, b, c are
    // stored as c, b, a. Beyond kMaxWaitingPaths the front is dropped and left to the scan.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) waiting_.push_back(std::move(*it));
    while (waiting_.size() > kMaxWaitingPaths) waiting_.pop_front();
  }
  work_.notify_one();
}

bool ListingsAhead::Claim(const std::wstring& path) {
  if (!started_) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (finished_.count(path) || IsBusy(path)) return true;
  // Listed by the caller now: the helper must not list it later, when the job may have
  // changed it.
  const auto it = std::find(waiting_.rbegin(), waiting_.rend(), path);
  // The base of the next reverse iterator is the forward iterator to the same element.
  if (it != waiting_.rend()) waiting_.erase(std::next(it).base());
  return false;
}

bool ListingsAhead::Take(const std::wstring& path, Listing* out) {
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [&] { return !IsBusy(path); });
  const auto it = finished_.find(path);
  if (it == finished_.end()) return false;
  const bool ok = it->second.has_value();
  if (ok) {
    heldEntries_ -= it->second->size();
    *out = std::move(*it->second);
  }
  finished_.erase(it);
  lock.unlock();
  work_.notify_one();  // there may be room again
  return ok;
}

void ListingsAhead::Clear() {
  if (!started_) return;
  std::unique_lock<std::mutex> lock(mu_);
  generation_++;
  waiting_.clear();
  finished_.clear();
  heldEntries_ = 0;
  // Once busy_ is empty, no helper is still reading below the old root handle.
  done_.wait(lock, [this] { return busy_.empty(); });
}

void ListingsAhead::Stop() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    waiting_.clear();
  }
  work_.notify_all();
  for (int i = 0; i < threadCount_; i++) {
    while (!threads_[i].TimedJoin(500)) {}
  }
  threadCount_ = 0;
  started_ = false;
  finished_.clear();
  heldEntries_ = 0;
}

bool ListingsAhead::IsBusy(const std::wstring& path) const {
  return std::find(busy_.begin(), busy_.end(), path) != busy_.end();
}

void ListingsAhead::Work() {
  plat::DirEnum en;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // The limit is tested before a listing starts, so the total can pass it: with 16383 entries
    // held, two helpers may each add 16384, giving 49151.
    work_.wait(lock,
               [this] { return stop_ || (!waiting_.empty() && heldEntries_ < kMaxHeldEntries); });
    if (stop_) return;
    const std::wstring path = std::move(waiting_.back());
    waiting_.pop_back();
    // Taken off the stack and marked busy under one hold of the lock, so Claim cannot find the
    // path in neither place.
    busy_.push_back(path);
    const uint64_t generation = generation_;
    const plat::FileHandle root = root_;
    const size_t rootLen = rootLen_;
    lock.unlock();
    Listing listing;
    const bool ok = List(en, path, root, rootLen, &listing);
    lock.lock();
    if (generation == generation_) {
      if (ok) heldEntries_ += listing.size();
      finished_[path] = ok ? std::optional<Listing>(std::move(listing)) : std::nullopt;
    }
    busy_.erase(std::find(busy_.begin(), busy_.end(), path));
    done_.notify_all();
  }
}

void ListingsAhead::ListBeneath(plat::FileHandle root, size_t rootLen) {
  std::lock_guard<std::mutex> lock(mu_);
  root_ = root;
  rootLen_ = rootLen;
}

bool ListingsAhead::List(plat::DirEnum& en, const std::wstring& path, plat::FileHandle root,
                         size_t rootLen, Listing* out) {
  // If root stands for "/data/" (rootLen 6), the path "/data/a/b/" is opened as "a/b/".
  const bool below = root != plat::INVALID_HANDLE_VALUE && path.size() >= rootLen;
  if (!(below ? en.OpenBeneath(root, path.c_str() + rootLen) : en.Open(path.c_str()))) {
    return false;
  }
  bool ok = true;
  for (;;) {
    if (!en.Next()) {
      // Next() returns false on an error too; only this code means that the listing is whole.
      ok = plat::LastError() == plat::kErrNoMoreFiles;
      break;
    }
    Entry e;
    if (!en.Stat(&e.st, false)) {
      if (plat::IsNotFound(plat::LastError())) continue;  // gone since listed, as the scan skips it
      ok = false;  // the scan lists it itself and reports the entry
      break;
    }
    if (plat::ModeIsLink(e.st.mode)) e.haveTarget = en.Stat(&e.target, true);
    e.name = en.Name();
    out->push_back(std::move(e));
    if (out->size() > kMaxHeldEntries) {
      ok = false;  // too large to hold: the scan lists it itself
      break;
    }
  }
  en.Close();
  return ok;
}
