// A change notification on one directory: it fires when a name is created in it, removed from
// it, or moved into or out of it. Used to wait for a directory to become empty while other
// processes are still removing its entries.
//
// Only the directory's own entries are watched (a directory cannot become empty while it has
// any, so deeper levels do not matter). The handle is close-on-exec. An object belongs to one
// thread at a time.
#pragma once

#include <cstdint>

namespace plat {

class DirWatch {
 public:
  DirWatch() = default;
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Starts watching path (any length); false with the last error set when the system refuses.
  bool Open(const wchar_t* path);

  // Waits up to timeoutMs for a change: 1 when one arrived, 0 on time-out, -1 on an error or
  // when the watch is not open.
  int Wait(uint32_t timeoutMs);

  // Consumes the changes seen so far, so that the next Wait waits for a new one.
  void Rearm();

  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace plat
