/*
 * Builds, lists, compares and deletes directory trees for tests. A tree path is first turned into
 * an open directory handle plus a last part short enough for one system call, and the work is done
 * relative to that handle. Listings are collected depth first and sorted by path at the end; the
 * comparison walks two of them in step and relies on that order. Failures travel through errno,
 * which SetErr turns into text. Two further helpers run a function as another user and count a
 * file's cached pages.
 */
#include "tests/support/tree_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "foundation/utf.h"

namespace treeutil {

namespace {

// Linux allows 4096 bytes for a path with its terminating NUL, which leaves 4095 for the text.
constexpr size_t kMaxCall = 4095;

// A deep walk holds one handle per level; make room for as many as the system allows.
void RaiseFileLimit() {
  static bool done = [] {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    return true;
  }();
  (void)done;
}

void SetErr(std::string* err, const std::string& what, const std::string& path) {
  // Takes the reason from errno, so it has to run before another call can overwrite that.
  if (err) *err = what + ": " + strerror(errno) + ": " + path;
}

// Splits a path of any length into a directory handle and a last part that one call accepts.
// The caller closes *dirFd when it is not AT_FDCWD.
bool Split(const std::string& path, int* dirFd, std::string* name) {
  *dirFd = AT_FDCWD;
  size_t pos = 0;
  while (path.size() - pos > kMaxCall) {
    // Looks for the last slash among the next 4095 bytes. With a 5000-byte path whose slash there
    // is at 4000, the first 4000 bytes are opened as a directory and the remaining 999 become the
    // name.
    size_t cut = path.substr(pos, kMaxCall).rfind('/');
    if (cut == std::string::npos) {
      errno = ENAMETOOLONG;
      if (*dirFd != AT_FDCWD) close(*dirFd);
      return false;
    }
    std::string piece = path.substr(pos, cut == 0 ? 1 : cut);
    int fd = openat(*dirFd, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int e = errno;
    if (*dirFd != AT_FDCWD) close(*dirFd);
    if (fd < 0) {
      errno = e;
      return false;
    }
    *dirFd = fd;
    // Further slashes are skipped because a rest that begins with one would be absolute, and
    // openat would then ignore the directory handle.
    pos += cut + 1;
    while (pos < path.size() && path[pos] == '/') pos++;
  }
  *name = path.substr(pos);
  // Nothing is left when the path is empty or ends right after a cut; a dot then names the
  // directory of the handle itself.
  if (name->empty()) *name = ".";
  return true;
}

// Holds a split path for the length of a scope. Check ok before using name, which stays empty when
// the split failed.
struct At {
  int fd = AT_FDCWD;
  std::string name;
  bool ok;
  explicit At(const std::string& path) { ok = Split(path, &fd, &name); }
  ~At() {
    if (fd != AT_FDCWD) close(fd);
  }
};

Kind KindOf(mode_t m) {
  if (S_ISREG(m)) return Kind::File;
  if (S_ISDIR(m)) return Kind::Dir;
  if (S_ISLNK(m)) return Kind::Symlink;
  if (S_ISFIFO(m)) return Kind::Fifo;
  return Kind::Other;
}

bool MakeDirs(const std::string& path) {
  // Every prefix in turn; EEXIST of a directory is fine.
  for (size_t i = 1; i <= path.size(); i++) {
    // A prefix ends before a slash or at the end of the path: "/a/b" gives "/a" and then "/a/b".
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    At at(prefix);
    if (!at.ok) return false;
    if (mkdirat(at.fd, at.name.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool ReadAllFd(int fd, std::string* data) {
  data->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data->append(buf, static_cast<size_t>(n));
  }
}

void ReadXattrs(int fd, std::map<std::string, std::string>* out) {
  char names[65536];
  // The names come back to back, each with its NUL: "user.a" and "user.b" make n 14, and i goes 0,
  // 7, 14. A failed call gives n below 0 and leaves the map as it was.
  ssize_t n = flistxattr(fd, names, sizeof names);
  for (ssize_t i = 0; n > 0 && i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
    char value[65536];
    ssize_t v = fgetxattr(fd, names + i, value, sizeof value);
    if (v >= 0) (*out)[names + i] = std::string(value, static_cast<size_t>(v));
  }
}

bool Walk(int dirFd, const std::string& rel, std::vector<Entry>* out, std::string* err,
          const ReadOptions& opt) {
  // closedir() closes the descriptor it was given, so the listing gets one of its own and dirFd
  // stays usable for the calls below.
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) close(listFd);
    SetErr(err, "opendir", rel);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..")) names.push_back(d->d_name);
  }
  // The names are complete before going deeper, so this handle can close and only one per level
  // stays open during the recursion.
  closedir(dir);
  for (const std::string& name : names) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      SetErr(err, "lstat", path);
      return false;
    }
    Entry e;
    e.path = path;
    e.kind = KindOf(st.st_mode);
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.size = static_cast<uint64_t>(st.st_size);
    e.nlink = st.st_nlink;
    e.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (e.kind == Kind::Symlink) {
      std::string target(4096, '\0');
      ssize_t n = readlinkat(dirFd, name.c_str(), target.data(), target.size());
      if (n >= 0) e.data.assign(target.data(), static_cast<size_t>(n));
      out->push_back(std::move(e));
    } else if (e.kind == Kind::File) {
      // Without either option the file is not opened, so a plain listing also works for files the
      // caller may not read.
      if (opt.content || opt.xattrs) {
        int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          SetErr(err, "open", path);
          return false;
        }
        if (opt.content) ReadAllFd(fd, &e.data);
        if (opt.xattrs) ReadXattrs(fd, &e.xattrs);
        close(fd);
      }
      out->push_back(std::move(e));
    } else if (e.kind == Kind::Dir) {
      int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        SetErr(err, "open dir", path);
        return false;
      }
      if (opt.xattrs) ReadXattrs(sub, &e.xattrs);
      out->push_back(std::move(e));
      bool ok = Walk(sub, path, out, err, opt);
      close(sub);
      if (!ok) return false;
    } else {
      out->push_back(std::move(e));
    }
  }
  return true;
}

// Empties the directory but leaves dirFd itself to the caller. Unlike Walk it carries on after a
// failed removal, so that as much as possible goes, and reports false at the end.
bool RemoveBelow(int dirFd) {
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) close(listFd);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..")) names.push_back(d->d_name);
  }
  closedir(dir);
  bool ok = true;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Listing and emptying a directory takes read, write and search permission for its owner:
      // 0500 becomes 0700 here, before the openat below needs it.
      if ((st.st_mode & 0700) != 0700) fchmodat(dirFd, name.c_str(), st.st_mode | 0700, 0);
      int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        // The recursive call stands first so that an earlier failure does not short-circuit it
        // away.
        ok = RemoveBelow(sub) && ok;
        close(sub);
      }
      if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
    } else if (unlinkat(dirFd, name.c_str(), 0) != 0) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::File: return "file";
    case Kind::Dir: return "dir";
    case Kind::Symlink: return "symlink";
    case Kind::Fifo: return "fifo";
    case Kind::Other: return "other";
  }
  return "?";
}

TempDir::TempDir(const std::string& tag) {
  RaiseFileLimit();
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp() replaces the X's in place, so tmpl then holds the real name. Aborting on failure
  // means that the destructor has a directory to remove.
  if (!mkdtemp(tmpl.data())) abort();
  path_ = tmpl;
}

TempDir::~TempDir() { Remove(path_); }

std::wstring TempDir::wpath() const { return utf::Decode(path_); }

std::wstring TempDir::WSub(const std::string& rel) const { return utf::Decode(Sub(rel)); }

bool WriteFile(const std::string& path, const std::string& data, uint32_t mode) {
  At at(path);
  if (!at.ok) return false;
  // O_NOFOLLOW makes the open fail on a link at path instead of writing to the link's target.
  int fd =
      openat(at.fd, at.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The mode passed to openat is cut by the umask and ignored for a file that already exists; with
  // umask 022 a wanted 0666 would end as 0644.
  fchmod(fd, mode);
  return close(fd) == 0;
}

bool ReadFile(const std::string& path, std::string* data) {
  At at(path);
  if (!at.ok) return false;
  int fd = openat(at.fd, at.name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ReadAllFd(fd, data);
  close(fd);
  return ok;
}

// Items are made in the order given and each directory gets its mode at once, so for an ordinary
// user the children of a read-only directory must come before it. The first failure stops the work
// and leaves what was built so far.
bool Build(const std::string& root, const std::vector<Item>& items, std::string* err) {
  RaiseFileLimit();
  if (!MakeDirs(root)) {
    SetErr(err, "mkdir", root);
    return false;
  }
  for (const Item& s : items) {
    std::string path = root + "/" + s.path;
    size_t slash = path.rfind('/');
    // Parents not listed yet are made with mode 0755 less the umask; when one is listed later,
    // mkdirat finds it there and only the mode is set.
    if (!MakeDirs(path.substr(0, slash))) {
      SetErr(err, "mkdir", path.substr(0, slash));
      return false;
    }
    At at(path);
    bool ok = at.ok;
    switch (s.kind) {
      case Kind::File: ok = WriteFile(path, s.data, s.mode ? s.mode : 0644); break;
      case Kind::Dir:
        ok = ok && (mkdirat(at.fd, at.name.c_str(), 0755) == 0 || errno == EEXIST) &&
             fchmodat(at.fd, at.name.c_str(), s.mode ? s.mode : 0755, 0) == 0;
        break;
      case Kind::Symlink: ok = ok && symlinkat(s.data.c_str(), at.fd, at.name.c_str()) == 0; break;
      case Kind::Fifo:
        ok = ok && mkfifoat(at.fd, at.name.c_str(), s.mode ? s.mode : 0644) == 0;
        break;
      case Kind::Other:
        errno = EINVAL;
        ok = false;
        break;
    }
    if (!ok) {
      SetErr(err, std::string("create ") + KindName(s.kind), path);
      return false;
    }
  }
  return true;
}

bool Read(const std::string& root, std::vector<Entry>* entries, std::string* err,
          const ReadOptions& options) {
  RaiseFileLimit();
  entries->clear();
  At at(root);
  int fd = at.ok ? openat(at.fd, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    SetErr(err, "open root", root);
    return false;
  }
  Entry self;
  self.kind = Kind::Dir;
  self.mode = st.st_mode & 07777;
  self.uid = st.st_uid;
  self.gid = st.st_gid;
  self.nlink = st.st_nlink;
  self.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (options.xattrs) ReadXattrs(fd, &self.xattrs);
  entries->push_back(std::move(self));
  bool ok = Walk(fd, "", entries, err, options);
  close(fd);
  // Compare depends on this byte order, in which "a-b" comes between "a" and "a/b", so a
  // directory's children need not follow it directly.
  std::sort(entries->begin(), entries->end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return ok;
}

std::string Compare(const std::vector<Entry>& a, const std::vector<Entry>& b,
                    const CompareOptions& opt) {
  std::string out;
  auto line = [&out](const std::string& path, const std::string& what) {
    out += (path.empty() ? std::string("(root)") : path) + ": " + what + "\n";
  };
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // The smaller path has no partner in the other list. With "a", "c" against "b", "c" this gives
    // "a" only in the first, "b" only in the second, and then compares "c".
    if (j == b.size() || (i < a.size() && a[i].path < b[j].path)) {
      line(a[i++].path, "only in the first tree");
      continue;
    }
    if (i == a.size() || b[j].path < a[i].path) {
      line(b[j++].path, "only in the second tree");
      continue;
    }
    const Entry& x = a[i++];
    const Entry& y = b[j++];
    if (x.path.empty() && !opt.root) continue;
    if (x.kind != y.kind) {
      line(x.path, std::string("kind ") + KindName(x.kind) + " vs " + KindName(y.kind));
      continue;
    }
    if (x.kind == Kind::File && x.size != y.size) {
      line(x.path, "size " + std::to_string(x.size) + " vs " + std::to_string(y.size));
    } else if (opt.content && (x.kind == Kind::File || x.kind == Kind::Symlink) &&
               x.data != y.data) {
      line(x.path, x.kind == Kind::Symlink ? "link target '" + x.data + "' vs '" + y.data + "'"
                                           : std::string("content differs"));
    }
    if (opt.mode && x.kind != Kind::Symlink && x.mode != y.mode) {
      char buf[64];
      snprintf(buf, sizeof buf, "mode %04o vs %04o", x.mode, y.mode);
      line(x.path, buf);
    }
    if (opt.owner && (x.uid != y.uid || x.gid != y.gid)) {
      line(x.path, "owner " + std::to_string(x.uid) + ":" + std::to_string(x.gid) + " vs " +
                       std::to_string(y.uid) + ":" + std::to_string(y.gid));
    }
    if (opt.mtime && x.mtimeNs != y.mtimeNs) {
      line(x.path, "mtime " + std::to_string(x.mtimeNs) + " vs " + std::to_string(y.mtimeNs));
    }
    if (opt.xattrs && x.xattrs != y.xattrs) line(x.path, "extended attributes differ");
  }
  return out;
}

std::string CompareTrees(const std::string& a, const std::string& b,
                         const CompareOptions& options) {
  ReadOptions ro;
  ro.content = options.content;
  ro.xattrs = options.xattrs;
  std::vector<Entry> ea, eb;
  std::string err;
  // A tree that cannot be read yields text too, so a caller that expects an empty result sees the
  // failure.
  if (!Read(a, &ea, &err, ro)) return "cannot read " + a + ": " + err + "\n";
  if (!Read(b, &eb, &err, ro)) return "cannot read " + b + ": " + err + "\n";
  return Compare(ea, eb, options);
}

std::vector<std::string> Paths(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (!e.path.empty()) out.push_back(e.path);
  }
  return out;
}

bool Remove(const std::string& path) {
  RaiseFileLimit();
  At at(path);
  if (!at.ok) return errno == ENOENT;
  struct stat st;
  if (fstatat(at.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(at.fd, at.name.c_str(), 0) == 0;
  if ((st.st_mode & 0700) != 0700) fchmodat(at.fd, at.name.c_str(), st.st_mode | 0700, 0);
  int fd = openat(at.fd, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // The result can be ignored: if anything is left inside, the final unlinkat fails because the
    // directory is not empty.
    RemoveBelow(fd);
    close(fd);
  }
  return unlinkat(at.fd, at.name.c_str(), AT_REMOVEDIR) == 0;
}

bool Exists(const std::string& path) {
  At at(path);
  struct stat st;
  return at.ok && fstatat(at.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int RunAs(uint32_t uid, uint32_t gid, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Supplementary groups have to go while the process is still root. An ordinary user may not
    // call setgroups(), so its failure matters only for root.
    if (setgroups(0, nullptr) != 0 && getuid() == 0) _exit(254);
    // The group is changed first, because without root the process could no longer change it.
    // Setting real, effective and saved ids leaves no way back.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(254);
    int r = fn();
    // _exit() runs no exit handlers and flushes no stdio buffers copied from the parent. Only the
    // low byte survives, so -1 arrives as 255.
    _exit(r & 0xFF);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // 254 is the child's sign that it could not change user, so fn must not return it: it comes back
  // as -1, as does death by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 254) return -1;
  return WEXITSTATUS(status);
}

int64_t CachedPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int64_t cached = -1;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    // Mapping alone does not touch the pages; reading through the map would load them and spoil
    // the count. Length 0 cannot be mapped, so an empty file gives -1.
    void* map = mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      // One byte per page, rounded up: 5000 bytes with 4096-byte pages take 2.
      std::vector<unsigned char> resident((st.st_size + page - 1) / page);
      if (mincore(map, st.st_size, resident.data()) == 0) {
        cached = 0;
        for (unsigned char r : resident) cached += r & 1;
      }
      munmap(map, st.st_size);
    }
  }
  close(fd);
  return cached;
}

}  // namespace treeutil
