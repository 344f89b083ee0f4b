// Memory shared by the processes of one user, and the private directory it lives in.
//
// Coordination objects (the instance table, its lock, the liveness tokens, the log and
// settings locks) live in one fixed per-user directory that does not depend on the
// environment, so that a cron job, a remote login and a desktop session of one user meet in
// the same place. The directory must be a real directory of this user that nobody else can
// enter; a file mapped from it must belong to this user and be closed to everyone else.
//
// A SharedMemory object is used by one thread at a time; what the mapped bytes mean and how
// access to them is ordered between processes is the caller's business.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// The user's runtime directory for coordination ("/dev/shm/twk-<uid>"), without a trailing '/'.
std::wstring UserRuntimeDir();

// Creates dir (mode 0700) when it is missing, then checks that it is a directory, not a
// symbolic link, owned by this user, with permission bits exactly 0700. false when it is not
// safe to use: the last error is ERROR_ACCESS_DENIED for a wrong owner, mode or type, else
// the reason it could not be created or examined.
bool PreparePrivateDir(const std::wstring& dir);

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory() { Close(); }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Opens or creates (mode 0600) the file at path, refusing a symbolic link, a file of another
  // user and a file that group or others may access; grows it to size bytes when it is
  // smaller (new bytes read as zero) and maps size bytes shared. false + last error otherwise.
  bool Open(const std::wstring& path, size_t size);
  void Close();  // unmaps; the file stays for the other processes

  void* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace plat
