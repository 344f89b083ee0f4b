#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <functional>
#include <vector>

#include "foundation/utf.h"
#include "platform/dir_watch.h"
#include "platform/error.h"
#include "platform/mount_table.h"
#include "platform/process_info.h"
#include "platform/volume_info.h"

namespace {

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Copies at most n units of src to dst and terminates (dst holds n + 1); src may overlap dst.
void CopyTerminated(wchar_t* dst, const wchar_t* src, size_t n) {
  size_t len = wcsnlen(src, n);
  if (dst != src) wmemmove(dst, src, len);
  dst[len] = 0;
}

bool IsAccessDenied() { return plat::Is(plat::LastError(), plat::ERROR_ACCESS_DENIED); }

// The access-list rungs: there are no access lists to reset here, and permissions are never
// rewritten in their stead. Reports failure and keeps the caller's last error.
bool ResetAccessList(const wchar_t* /*path*/, bool /*grantUser*/) { return false; }

// Steps 3 to 5 of the ladders, entered after an access-denied failure: each rung set in flags
// acts and tries once more; the ladder stops at the first success, or when the error is no
// longer access-denied or no further rung is set.
bool AccessLadder(const wchar_t* path, uint32_t flags, const std::function<bool()>& attempt) {
  if (flags & retryInheritAcl) {
    if (ResetAccessList(path, false) && attempt()) return true;
    if (!(flags & (retryGrantUser | retryClearAttributes)) || !IsAccessDenied()) return false;
  }
  if (flags & retryGrantUser) {
    if (ResetAccessList(path, true) && attempt()) return true;
    if (!(flags & retryClearAttributes) || !IsAccessDenied()) return false;
  }
  if (flags & retryClearAttributes) {
    plat::Error before = plat::LastError();
    if (!plat::ClearReadOnly(path)) plat::SetLastError(before);
    return attempt();
  }
  return false;
}

}  // namespace

int JoinPath(wchar_t* dst, const wchar_t* dir, const wchar_t* name, int maxLen) {
  if (maxLen <= 0) return 0;
  size_t cap = static_cast<size_t>(maxLen) - 1;
  size_t len;
  if (dir && dir != dst) {
    len = wcsnlen(dir, cap);
    wmemmove(dst, dir, len);
    // A cut never leaves half of a surrogate pair behind.
    if (len > 0 && IsHighSurrogate(dst[len - 1])) len--;
  } else {
    len = wcsnlen(dst, cap);
  }
  if (len > 0 && len < cap && dst[len - 1] != L'/') dst[len++] = L'/';
  if (name && len < cap) {
    size_t n = wcsnlen(name, cap - len);
    wmemmove(dst + len, name, n);
    len += n;
  }
  dst[len] = 0;
  return static_cast<int>(len);
}

namespace {

// Drops the last component of a full path ("/a/b" gives "/a"); the root is the empty text.
void DropLastComponent(std::wstring* out) {
  const size_t slash = out->rfind(L'/');
  out->resize(slash == std::wstring::npos ? 0 : slash);
}

// The kernel's ".." of the directory out (a full path without a trailing separator; empty for
// "/"): where out exists as a directory, the parent of where it leads, for a link in it leads
// elsewhere than its text; else the text without its last component, since a component that
// does not exist is no link.
bool GoUp(std::wstring* out) {
  if (out->empty()) return true;
  const uint32_t attr = plat::GetFileAttributesW(out->c_str());
  if (attr == plat::INVALID_FILE_ATTRIBUTES) {
    if (!plat::IsNotFound(plat::LastError())) return false;
    DropLastComponent(out);
    return true;
  }
  if (!(attr & plat::FILE_ATTRIBUTE_DIRECTORY)) {
    DropLastComponent(out);
    return true;
  }
  std::wstring real;
  if (!plat::GetRealPath(out->c_str(), &real)) return false;
  while (!real.empty() && real.back() == L'/') real.pop_back();
  DropLastComponent(&real);
  *out = std::move(real);
  return true;
}

}  // namespace

bool FullPath(std::wstring_view path, std::wstring* full) {
  full->clear();
  if (path.empty()) {
    plat::SetLastError(EINVAL);
    return false;
  }
  std::wstring text;
  if (path[0] != L'/') {
    if (!plat::GetCurrentDir(&text)) return false;
    text += L'/';
  }
  text.append(path);

  // out holds the components so far, each after a '/'; the root is the empty text.
  std::wstring out;
  out.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == L'/') i++;
    size_t start = i;
    while (i < text.size() && text[i] != L'/') i++;
    size_t n = i - start;
    if (n == 0 || (n == 1 && text[start] == L'.')) continue;
    if (n == 2 && text[start] == L'.' && text[start + 1] == L'.') {
      if (!GoUp(&out)) return false;
      continue;
    }
    out += L'/';
    out.append(text, start, n);
  }
  if (out.empty() || path.back() == L'/') out += L'/';
  *full = std::move(out);
  return true;
}

int FullPathName(const wchar_t* path, wchar_t* buf, int size, wchar_t** filePart) {
  if (filePart) *filePart = nullptr;
  std::wstring full;
  if (!path || !FullPath(path, &full)) {
    if (!path) plat::SetLastError(EINVAL);
    return 0;
  }
  if (size <= 0 || full.size() >= static_cast<size_t>(size)) {
    if (buf && size > 0) buf[0] = 0;
    return static_cast<int>(full.size() + 1);
  }
  wmemcpy(buf, full.data(), full.size());
  buf[full.size()] = 0;
  if (filePart && full.back() != L'/') *filePart = buf + full.rfind(L'/') + 1;
  return static_cast<int>(full.size());
}

namespace {

// The parent of path; fullLimit > 0 refuses full forms of fullLimit units or more, as a
// caller's buffer of that size would.
bool ParentOf(std::wstring_view path, std::wstring* parent, size_t fullLimit) {
  std::wstring full;
  if (!FullPath(path, &full) || full.back() == L'/' || (fullLimit && full.size() >= fullLimit)) {
    parent->assign(path);
    return false;
  }
  size_t slash = full.rfind(L'/');
  full.resize(slash == 0 ? 1 : slash);
  *parent = std::move(full);
  return true;
}

}  // namespace

bool ParentDir(std::wstring_view path, std::wstring* parent) { return ParentOf(path, parent, 0); }

bool ParentDir(const wchar_t* path, wchar_t* parent, int size) {
  if (size <= 0) return false;
  if (!path) {
    parent[0] = 0;
    plat::SetLastError(EINVAL);
    return false;
  }
  std::wstring result;
  bool ok = ParentOf(path, &result, static_cast<size_t>(size));
  CopyTerminated(parent, result.c_str(), static_cast<size_t>(size) - 1);
  return ok;
}

// Once a part is missing every longer one is, so the parts are searched by halving: a path of
// n components costs log n looks, not n (each look walks the whole part).
bool LongestExistingPart(const std::wstring& full, std::wstring* part) {
  std::vector<size_t> ends;  // the end of each component
  for (size_t i = 1; i <= full.size(); i++) {
    if ((i == full.size() || full[i] == L'/') && full[i - 1] != L'/') ends.push_back(i);
  }
  size_t lo = 0, hi = ends.size();  // parts [0, lo] exist (0 is "/"); parts above hi do not
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    const std::wstring probe = full.substr(0, ends[mid - 1]);
    if (plat::GetFileAttributesW(probe.c_str()) != plat::INVALID_FILE_ATTRIBUTES) {
      lo = mid;
    } else if (plat::IsNotFound(plat::LastError())) {
      hi = mid - 1;
    } else {
      return false;
    }
  }
  *part = lo == 0 ? std::wstring(L"/") : full.substr(0, ends[lo - 1]);
  return true;
}

bool PathRoot(std::wstring_view path, std::wstring* root) {
  root->clear();
  std::wstring full, cur;
  // The nearest ancestor that exists holds the mount that a path yet to be created will be on.
  if (!FullPath(path, &full) || !LongestExistingPart(full, &cur)) return false;
  plat::MountEntry mount;
  if (!plat::MountOfPath(cur.c_str(), &mount)) return false;
  *root = utf::Decode(mount.mountPoint);
  if (root->empty() || root->back() != L'/') *root += L'/';
  return true;
}

bool PathRoot(const wchar_t* path, wchar_t* root, int size) {
  if (size > 0) root[0] = 0;
  std::wstring r;
  if (!path || !PathRoot(std::wstring_view(path), &r)) return false;
  if (r.size() >= static_cast<size_t>(size)) {
    plat::SetLastError(ENAMETOOLONG);
    return false;
  }
  wmemcpy(root, r.c_str(), r.size() + 1);
  return true;
}

int ToLongPath(const wchar_t* src, wchar_t* dst) {
  CopyTerminated(dst, src, kMaxLongPath);
  return 0;
}

int FromLongPath(const wchar_t* src, wchar_t* dst) {
  CopyTerminated(dst, src, kMaxLongPath);
  return 0;
}

bool EnsureDir(const wchar_t* path, uint32_t mode) {
  uint32_t attr = plat::GetFileAttributesW(path);
  if (attr != plat::INVALID_FILE_ATTRIBUTES) {
    if (attr & plat::FILE_ATTRIBUTE_DIRECTORY) return true;
    // A file or a dangling link is in the way: no directory can be had here.
    plat::SetLastError(EEXIST);
    return false;
  }
  return plat::CreateDirectoryW(path, mode);
}

bool CreateDirTree(const wchar_t* path, uint32_t mode) {
  std::wstring cur(path);
  while (cur.size() > 1 && cur.back() == L'/') cur.pop_back();
  // Walk up until a directory exists or can be made, then make the ones below on the way back;
  // the last attempt, on path itself, decides.
  std::vector<std::wstring> pending;
  bool ok;
  for (;;) {
    if (EnsureDir(cur.c_str(), mode)) {
      ok = true;
      break;
    }
    plat::Error err = plat::LastError();
    std::wstring up;
    if (!ParentDir(cur, &up) || up.empty() || up == cur) {
      plat::SetLastError(err);
      ok = false;
      break;
    }
    plat::SetLastError(err);
    pending.push_back(std::move(cur));
    cur = std::move(up);
  }
  while (!pending.empty()) {
    ok = EnsureDir(pending.back().c_str(), mode);
    pending.pop_back();
  }
  return ok;
}

bool PosixDelete(const wchar_t* /*path*/) { return false; }

bool DeleteFileRetry(const wchar_t* path, uint32_t flags) {
  if (plat::DeleteFileW(path) || PosixDelete(path)) return true;
  if (flags == 0 || !IsAccessDenied()) return false;
  return AccessLadder(path, flags, [path] { return plat::DeleteFileW(path) || PosixDelete(path); });
}

namespace {

// Waits for other processes to empty the directory, trying again after each change.
bool RemoveWhenEmpty(const wchar_t* path) {
  plat::DirWatch watch;
  if (!watch.Open(path)) return plat::RemoveDirectoryW(path);
  if (plat::RemoveDirectoryW(path)) return true;
  for (int pass = 0; pass < 10; pass++) {
    int signalled = watch.Wait(100);
    if (signalled < 0) break;
    // Consume the changes before trying, so that a change made after the try wakes the next
    // wait instead of being swallowed.
    if (signalled) watch.Rearm();
    if (plat::RemoveDirectoryW(path)) return true;
    if (!signalled || !plat::Is(plat::LastError(), plat::ERROR_DIR_NOT_EMPTY)) break;
  }
  return plat::RemoveDirectoryW(path);
}

}  // namespace

bool RemoveDirRetry(const wchar_t* path, uint32_t flags) {
  if (plat::RemoveDirectoryW(path)) return true;
  if (flags == 0) return false;
  plat::Error err = plat::LastError();
  bool notEmpty = plat::Is(err, plat::ERROR_DIR_NOT_EMPTY);
  if ((notEmpty || plat::Is(err, plat::ERROR_ACCESS_DENIED)) && PosixDelete(path)) return true;
  if ((flags & retryWaitEmpty) && notEmpty) return RemoveWhenEmpty(path);
  if (!plat::Is(err, plat::ERROR_ACCESS_DENIED)) return false;
  return AccessLadder(path, flags,
                      [path] { return plat::RemoveDirectoryW(path) || PosixDelete(path); });
}

plat::FileHandle CreateFileRetry(const wchar_t* path, uint32_t access, uint32_t share,
                                 uint32_t disposition, uint32_t flagsAndAttributes, uint32_t flags,
                                 uint32_t createMode) {
  plat::FileHandle h =
      plat::CreateFileW(path, access, share, disposition, flagsAndAttributes, createMode);
  if (h != plat::INVALID_HANDLE_VALUE || flags == 0 || !IsAccessDenied()) return h;
  AccessLadder(path, flags, [&] {
    h = plat::CreateFileW(path, access, share, disposition, flagsAndAttributes, createMode);
    return h != plat::INVALID_HANDLE_VALUE;
  });
  return h;
}

const std::wstring& ProgramPath() {
  static const std::wstring path = utf::Decode(plat::ProgramFileBytes());
  return path;
}

const std::wstring& ProgramDir() {
  static const std::wstring dir = [] {
    std::wstring parent;
    if (ProgramPath().empty() || !ParentDir(ProgramPath(), &parent)) return std::wstring();
    return parent;
  }();
  return dir;
}
