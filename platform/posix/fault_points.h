// The places where the posix calls meet the fault rules of platform/fault_seam.h. Each helper
// costs one relaxed load while no rules are installed, which is always so in the twk program.
//
// Rules select files by path. A descriptor's path is the one it was labelled with (a
// destination file written without a name is known by the name it will take), else the one
// /proc gives for it.
//
// Internal to platform/posix. Safe from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "foundation/utf.h"
#include "platform/fault_seam.h"

namespace plat::posix {

namespace faulty {
ssize_t Pread(int fd, void* buf, size_t len, off_t offset);
ssize_t Pwrite(int fd, const void* buf, size_t len, off_t offset);
ssize_t CopyRange(int from, loff_t* in, int to, loff_t* out, size_t len);
bool Fails(fault::Call call, const std::string& path);
bool Fails(fault::Call call, int fd);
int Completion(bool isWrite, bool direct, int fd, uint64_t offset, int res);
void LabelInDir(int fd, int dir, const std::string& name);
void Forget(int fd);
std::string PathInDir(int dir, const std::string& name);
}  // namespace faulty

// pread and pwrite, as the rules for fd say.
inline ssize_t Pread(int fd, void* buf, size_t len, off_t offset) {
  return fault::Armed() ? faulty::Pread(fd, buf, len, offset) : pread(fd, buf, len, offset);
}
inline ssize_t Pwrite(int fd, const void* buf, size_t len, off_t offset) {
  return fault::Armed() ? faulty::Pwrite(fd, buf, len, offset) : pwrite(fd, buf, len, offset);
}

// copy_file_range without flags, as the rules for the copy `to` say.
inline ssize_t CopyRange(int from, loff_t* in, int to, loff_t* out, size_t len) {
  return fault::Armed() ? faulty::CopyRange(from, in, to, out, len)
                        : copy_file_range(from, in, to, out, len, 0);
}

// Whether this call is to fail by a rule; errno then holds the rule's error. For calls that
// either fail or not (opens, renames, times, allocation).
inline bool FailsByRule(fault::Call call, const std::string& path) {
  return fault::Armed() && faulty::Fails(call, path);
}
inline bool FailsByRule(fault::Call call, const wchar_t* path) {
  return fault::Armed() && faulty::Fails(call, utf::Encode(path));
}
inline bool FailsByRule(fault::Call call, int fd) {
  return fault::Armed() && faulty::Fails(call, fd);
}
// The same for the entry `name` of the open directory dir.
inline bool EntryFailsByRule(fault::Call call, int dir, const std::string& name) {
  return fault::Armed() && faulty::Fails(call, faulty::PathInDir(dir, name));
}

// The result a ring completion of res (bytes or -errno) for a read or write at offset on fd (a
// direct one or not) is to have.
inline int CompletionByRule(bool isWrite, bool direct, int fd, uint64_t offset, int res) {
  return fault::Armed() ? faulty::Completion(isWrite, direct, fd, offset, res) : res;
}

// Labels: fd, and every other descriptor of its file, is known as the entry `name` of the open
// directory dir until fd is closed (its number will be reused).
inline void LabelInDir(int fd, int dir, const std::string& name) {
  if (fault::Armed()) faulty::LabelInDir(fd, dir, name);
}
inline void ForgetLabel(int fd) {
  if (fault::Armed()) faulty::Forget(fd);
}

}  // namespace plat::posix
