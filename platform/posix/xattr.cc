// Extended attributes through the raw system calls (no libattr).
#include "platform/xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/posix/interrupted.h"
#include "platform/posix/path_at.h"

namespace plat {
namespace {

using posix::PathAt;
using posix::RetryInterrupted;

// A path the system calls accept. A path longer than their limit is reached through the
// directory handle that PathAt opens for its leading part: "/proc/self/fd/<fd>/<rest>" names the
// same object, and the final component is still followed or not as the caller asks.
struct SysPath {
  // When text goes through /proc/self/fd it names the handle held here by number, so the SysPath
  // must live until the system call has returned.
  PathAt at;
  std::string text;

  bool Make(const wchar_t* path) {
    text = utf::Encode(path);
    // A path within the limit is used as it is, and at stays unresolved.
    if (text.size() <= posix::kMaxSyscallPath) return true;
    if (!at.Resolve(std::string_view(text))) return FailWithErrno();
    text = "/proc/self/fd/" + std::to_string(at.dir()) + "/" + at.name();
    // The rewritten path is measured again, since at.name() still adds its own length to the
    // prefix.
    if (text.size() > posix::kMaxSyscallPath) {
      errno = ENAMETOOLONG;
      return FailWithErrno();
    }
    return true;
  }
};

// Calls query(buf, size) first with size 0 to learn the size, then with a buffer of that size;
// a value that grew in between (ERANGE) is asked for again.
template <class Query>
bool ReadSized(Query query, std::string* out) {
  // The bound keeps a value that grows on every round from holding the caller here for good; after
  // eight rounds ERANGE is reported.
  for (int attempt = 0; attempt < 8; attempt++) {
    ssize_t need = query(nullptr, 0);
    if (need < 0) return FailWithErrno();
    out->resize(static_cast<size_t>(need));
    // An empty value or list ends here, because a second call with size 0 would only ask for the
    // size again.
    if (need == 0) return true;
    ssize_t got = query(out->data(), out->size());
    if (got >= 0) {
      // The value may also have shrunk in between: 40 bytes announced and 25 read leaves 25 in
      // out.
      out->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) return FailWithErrno();
  }
  errno = ERANGE;
  return FailWithErrno();
}

// Splits a list in which a NUL ends each name. For "user.a\0user.b\0", 14 bytes long, the first
// name ends at 6 and the search resumes at 7; the second ends at 13, and position 14 stops the
// loop. Empty names are skipped, and a last name without its NUL is still taken.
void SplitNames(const std::string& list, std::vector<std::string>* names) {
  names->clear();
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\0', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos) names->emplace_back(list, pos, end - pos);
    pos = end + 1;
  }
}

int SysFlags(XattrSetMode mode) {
  switch (mode) {
    case XATTR_SET_CREATE: return XATTR_CREATE;
    case XATTR_SET_REPLACE: return XATTR_REPLACE;
    // With no flag the kernel creates the attribute or replaces it, whichever applies; the other
    // two fail with EEXIST when it is present and ENODATA when it is absent.
    default: return 0;
  }
}

}  // namespace

bool ListXattrs(FileHandle handle, std::vector<std::string>* names) {
  std::string list;
  int fd = static_cast<int>(handle);
  // On failure names keeps its earlier contents, as SplitNames clears it only after a complete
  // read.
  if (!ReadSized([fd](char* b, size_t n) { return flistxattr(fd, b, n); }, &list)) return false;
  SplitNames(list, names);
  return true;
}

bool ListXattrs(const wchar_t* path, bool followLink, std::vector<std::string>* names) {
  SysPath p;
  if (!p.Make(path)) return false;
  // Points into p.text, so p must stay alive and unchanged while ReadSized makes its calls, up to
  // 16 of them.
  const char* s = p.text.c_str();
  std::string list;
  bool ok = ReadSized(
      [s, followLink](char* b, size_t n) {
        return followLink ? listxattr(s, b, n) : llistxattr(s, b, n);
      },
      &list);
  if (!ok) return false;
  SplitNames(list, names);
  return true;
}

// ReadSized works directly in value, so after a failure its contents mean nothing; it may already
// have been resized.
bool GetXattr(FileHandle handle, const char* name, std::string* value) {
  int fd = static_cast<int>(handle);
  return ReadSized([fd, name](char* b, size_t n) { return fgetxattr(fd, name, b, n); }, value);
}

bool GetXattr(const wchar_t* path, bool followLink, const char* name, std::string* value) {
  SysPath p;
  if (!p.Make(path)) return false;
  const char* s = p.text.c_str();
  return ReadSized(
      [s, name, followLink](char* b, size_t n) {
        return followLink ? getxattr(s, name, b, n) : lgetxattr(s, name, b, n);
      },
      value);
}

bool SetXattr(FileHandle handle, const char* name, const void* value, size_t size,
              XattrSetMode mode) {
  if (RetryInterrupted([&] {
        return fsetxattr(static_cast<int>(handle), name, value, size, SysFlags(mode));
      }) != 0) {
    return FailWithErrno();
  }
  return true;
}

bool SetXattr(const wchar_t* path, bool followLink, const char* name, const void* value,
              size_t size, XattrSetMode mode) {
  SysPath p;
  if (!p.Make(path)) return false;
  int rc = RetryInterrupted([&] {
    return followLink ? setxattr(p.text.c_str(), name, value, size, SysFlags(mode))
                      : lsetxattr(p.text.c_str(), name, value, size, SysFlags(mode));
  });
  return rc == 0 || FailWithErrno();
}

// Removing an attribute that does not exist is a failure too, with ENODATA.
bool RemoveXattr(FileHandle handle, const char* name) {
  return RetryInterrupted([&] { return fremovexattr(static_cast<int>(handle), name); }) == 0 ||
         FailWithErrno();
}

bool RemoveXattr(const wchar_t* path, bool followLink, const char* name) {
  SysPath p;
  if (!p.Make(path)) return false;
  int rc = followLink ? removexattr(p.text.c_str(), name) : lremovexattr(p.text.c_str(), name);
  return rc == 0 || FailWithErrno();
}

}  // namespace plat
