#include "platform/posix/fault_points.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

namespace plat::posix::faulty {

using fault::Action;
using fault::Call;

namespace {

struct Label {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::mutex labelLock;
std::unordered_map<int, Label>& Labels() {
  static auto* labels = new std::unordered_map<int, Label>;  // used until the very end
  return *labels;
}

std::string ProcLink(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : link;
}

// A descriptor of a labelled file (the one labelled, or another one of the same file, such as
// the handle that reads a copy back) has the label's path.
std::string PathOf(int fd) {
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  {
    std::lock_guard<std::mutex> hold(labelLock);
    auto it = Labels().find(fd);
    if (it != Labels().end()) return it->second.path;
    for (const auto& [other, label] : Labels())
      if (known && label.dev == st.st_dev && label.ino == st.st_ino) return label.path;
  }
  return ProcLink(fd);
}

// Half of len; for direct I/O in whole pages, as a device moves it (a direct transfer that
// ends elsewhere is the end of the file), and all of len when that is less than one.
size_t ShortLength(size_t len, bool direct) {
  size_t half = len / 2;
  if (direct) half &= ~static_cast<size_t>(4095);
  return half ? half : len;
}

bool IsDirect(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT);
}

// Changes the byte at offset of fd's file through a second, page-cached descriptor, which takes
// any offset also when fd is a direct one (or one only for writing).
void FlipByte(int fd, uint64_t offset) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const int other = open(link.c_str(), O_RDWR | O_CLOEXEC);
  if (other < 0) return;
  uint8_t byte = 0;
  if (pread(other, &byte, 1, static_cast<off_t>(offset)) == 1) {
    byte ^= 0xFF;
    if (pwrite(other, &byte, 1, static_cast<off_t>(offset)) != 1) {}
  }
  close(other);
}

// Opening the FIFO for reading meets the test's open for writing; the end of the FIFO (the
// test closed it) lets the call go on.
void HoldOn(const std::string& fifo) {
  int fd;
  do {
    fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  char byte;
  for (;;) {
    const ssize_t n = read(fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  close(fd);
}

}  // namespace

ssize_t Pread(int fd, void* buf, size_t len, off_t offset) {
  const fault::Rule* rule = fault::Fire(Call::kRead, PathOf(fd));
  if (rule && rule->action == Action::kFail) {
    errno = rule->error;
    return -1;
  }
  if (rule && rule->action == Action::kShort) len = ShortLength(len, IsDirect(fd));
  return pread(fd, buf, len, offset);
}

ssize_t Pwrite(int fd, const void* buf, size_t len, off_t offset) {
  const fault::Rule* rule = fault::Fire(Call::kWrite, PathOf(fd));
  if (rule && rule->action == Action::kFail) {
    errno = rule->error;
    return -1;
  }
  if (rule && rule->action == Action::kShort) len = ShortLength(len, IsDirect(fd));
  const ssize_t n = pwrite(fd, buf, len, offset);
  if (n > 0 && rule && rule->action == Action::kFlip) {
    FlipByte(fd, static_cast<uint64_t>(offset));
  }
  return n;
}

ssize_t CopyRange(int from, loff_t* in, int to, loff_t* out, size_t len) {
  const fault::Rule* rule = fault::Fire(Call::kCopy, PathOf(to));
  if (rule && rule->action == Action::kFail) {
    errno = rule->error;
    return -1;
  }
  if (rule && rule->action == Action::kShort) len = ShortLength(len, false);
  const off_t at = *out;
  const ssize_t n = copy_file_range(from, in, to, out, len, 0);
  if (n > 0 && rule && rule->action == Action::kFlip) FlipByte(to, static_cast<uint64_t>(at));
  return n;
}

int Completion(bool isWrite, bool direct, int fd, uint64_t offset, int res) {
  const fault::Rule* rule = fault::Fire(isWrite ? Call::kWrite : Call::kRead, PathOf(fd));
  if (!rule || res < 0) return res;
  switch (rule->action) {
    case Action::kFail: return -rule->error;
    case Action::kShort: return res > 0 ? static_cast<int>(ShortLength(res, direct)) : res;
    case Action::kFlip:
      if (isWrite && res > 0) FlipByte(fd, offset);
      return res;
    case Action::kHold: return res;  // holds are for opens
  }
  return res;
}

bool Fails(Call call, const std::string& path) {
  const fault::Rule* rule = fault::Fire(call, path);
  if (rule && rule->action == Action::kHold) {
    const int err = errno;
    HoldOn(rule->hold);
    errno = err;
    return false;
  }
  if (!rule || rule->action != Action::kFail) return false;
  errno = rule->error;
  return true;
}

bool Fails(Call call, int fd) { return Fails(call, PathOf(fd)); }

std::string PathInDir(int dir, const std::string& name) { return ProcLink(dir) + "/" + name; }

void LabelInDir(int fd, int dir, const std::string& name) {
  Label label;
  label.path = PathInDir(dir, name);
  struct stat st;
  if (fstat(fd, &st) == 0) label.dev = st.st_dev, label.ino = st.st_ino;
  std::lock_guard<std::mutex> hold(labelLock);
  Labels()[fd] = std::move(label);
}

void Forget(int fd) {
  std::lock_guard<std::mutex> hold(labelLock);
  Labels().erase(fd);
}

}  // namespace plat::posix::faulty
