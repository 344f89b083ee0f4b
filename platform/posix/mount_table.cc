/*
 * Reads the kernel's list of mounts and finds the one a path lies on. ReadMountTable loads
 * /proc/self/mountinfo and has ParseMountLine turn each line into a MountEntry. MountOfPath asks
 * statx for the path's mount id and looks it up in that table, falling back to device numbers and
 * path prefixes when no entry matches by id.
 */
#include "platform/mount_table.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>

#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/posix/path_at.h"

namespace plat {

namespace {

// Splits off the next blank-separated field of line at *pos.
std::string_view NextField(std::string_view line, size_t* pos) {
  while (*pos < line.size() && line[*pos] == ' ') (*pos)++;
  size_t start = *pos;
  while (*pos < line.size() && line[*pos] != ' ') (*pos)++;
  // At the end of the line this is an empty view, which ParseMountLine takes as a missing field.
  return line.substr(start, *pos - start);
}

template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be consumed, so "12x" is refused, as is a number too large for T.
  return ec == std::errc() && end == text.data() + text.size();
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

bool ReadWholeFile(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, which the caller still reports.
      int err = errno;
      close(fd);
      errno = err;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// True when prefix names path itself or one of its ancestors ("/mnt" of "/mnt/a", "/" of all).
bool IsComponentPrefix(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return !path.empty() && path[0] == '/';
  if (path.substr(0, prefix.size()) != prefix) return false;
  // The next character must be a separator, or "/mnt" would count as an ancestor of "/mntx".
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); i++) {
    // The kernel writes blanks and other special characters in a field as a backslash and three
    // octal digits, which keeps fields separable by spaces. "\040" gives 0*64 + 4*8 + 0 = 32, a
    // space. A backslash without three octal digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// On false the entry may be partly filled, since the numbers are parsed straight into it.
bool ParseMountLine(std::string_view line, MountEntry* entry) {
  size_t pos = 0;
  // The declarators are evaluated from left to right, each moving pos on, so their order must
  // match the order of fields in the line.
  std::string_view id = NextField(line, &pos), parent = NextField(line, &pos),
                   dev = NextField(line, &pos), root = NextField(line, &pos),
                   point = NextField(line, &pos), options = NextField(line, &pos);
  size_t colon = dev.find(':');
  if (colon == std::string_view::npos || !ParseNumber(id, &entry->mountId) ||
      !ParseNumber(parent, &entry->parentId) || !ParseNumber(dev.substr(0, colon), &entry->major) ||
      !ParseNumber(dev.substr(colon + 1), &entry->minor) || root.empty() || point.empty()) {
    return false;
  }
  // Optional fields ("shared:1", "master:2") run up to a lone "-".
  for (;;) {
    std::string_view f = NextField(line, &pos);
    // The line ended before the "-" separator, so no file system type can follow.
    if (f.empty()) return false;
    if (f == "-") break;
  }
  std::string_view fsType = NextField(line, &pos), source = NextField(line, &pos),
                   superOptions = NextField(line, &pos);
  if (fsType.empty()) return false;
  // Unescaping has to come after the split, or a space inside a mount point would cut the field in
  // two.
  entry->root = UnescapeMountField(root);
  entry->mountPoint = UnescapeMountField(point);
  entry->options.assign(options);
  entry->fsType = UnescapeMountField(fsType);
  entry->source = UnescapeMountField(source);
  entry->superOptions = UnescapeMountField(superOptions);
  return true;
}

bool ReadMountTable(std::vector<MountEntry>* entries) {
  entries->clear();
  std::string text;
  if (!ReadWholeFile("/proc/self/mountinfo", &text)) return FailWithErrno();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    MountEntry e;
    // A line that does not parse is skipped; the call fails only when no line at all gives an
    // entry.
    if (ParseMountLine(std::string_view(text).substr(start, end - start), &e)) {
      entries->push_back(std::move(e));
    }
    start = end + 1;
  }
  if (entries->empty()) {
    SetLastError(ENOENT);
    return false;
  }
  return true;
}

bool MountOfPath(const wchar_t* path, MountEntry* entry) {
  posix::PathAt at;
  if (!at.Resolve(path)) return FailWithErrno();
  struct statx stx;
  // The link itself is examined rather than its target, and an automount point is not triggered by
  // the question.
  if (statx(at.dir(), at.name(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &stx) != 0) {
    return FailWithErrno();
  }
  std::vector<MountEntry> table;
  if (!ReadMountTable(&table)) return false;
  // The kernel sets this bit in the mask when it filled in stx_mnt_id; without it the field means
  // nothing.
  if (stx.stx_mask & STATX_MNT_ID) {
    // Ids are unique, but scan from the end all the same: the latest mount is the visible one.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
      if (it->mountId == stx.stx_mnt_id) {
        *entry = std::move(*it);
        return true;
      }
    }
  }
  // Kernels without mount ids: the deepest mount of the same device whose point is an ancestor
  // of an absolute path, else the latest mount of that device.
  std::string bytes = utf::Encode(path);
  const MountEntry* best = nullptr;
  for (const MountEntry& m : table) {
    if (m.major != stx.stx_dev_major || m.minor != stx.stx_dev_minor) continue;
    if (IsComponentPrefix(m.mountPoint, bytes)) {
      // An ancestor replaces any non-ancestor, and a longer mount point a shorter one: for
      // "/mnt/a/f", "/mnt/a" beats "/mnt". With >=, the later of two mounts on the same point
      // wins, as it covers the earlier.
      if (!best || !IsComponentPrefix(best->mountPoint, bytes) ||
          m.mountPoint.size() >= best->mountPoint.size()) {
        best = &m;
      }
    } else if (!best || !IsComponentPrefix(best->mountPoint, bytes)) {
      // Taken only until an ancestor is found; each later mount of the device replaces the one
      // before.
      best = &m;
    }
  }
  if (!best) {
    SetLastError(ENOENT);
    return false;
  }
  *entry = *best;
  return true;
}

}  // namespace plat
