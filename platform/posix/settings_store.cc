#include "platform/settings_store.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/utf.h"
#include "platform/error.h"

namespace plat {
namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The directory part of an absolute or relative path ("." for a bare name).
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// realpath of path; when path itself does not exist, realpath of its directory joined with
// its last component, so that the new file lands where a later realpath will find it.
bool ResolveTarget(const std::string& path, std::string* target) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) {
    *target = buf;
    return true;
  }
  if (errno != ENOENT) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    // A dangling link: replace the link itself rather than create its target.
    *target = path;
    return true;
  }
  if (!realpath(DirOf(path).c_str(), buf)) return false;
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  *target = std::string(buf) + (std::string(buf) == "/" ? "" : "/") + name;
  return true;
}

// Opens tmpPath for writing and holds an exclusive flock on it, making sure the lock sits on
// the file that is still at tmpPath: a writer that waited while another one renamed the same
// temporary file into place would otherwise hold a lock on the settings file itself.
int OpenLockedTemp(const std::string& tmpPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = OpenRetry(tmpPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    struct stat held, now;
    if (fstat(fd, &held) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    if (lstat(tmpPath.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
      if (!S_ISREG(held.st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
      }
      return fd;
    }
    close(fd);  // renamed away or replaced meanwhile: start over with the file now there
  }
  errno = EBUSY;
  return -1;
}

}  // namespace

bool ReadWholeFile(const std::wstring& path, std::string* bytes) {
  bytes->clear();
  const std::string p = utf::Encode(path);
  // O_NONBLOCK: a FIFO put where the settings file belongs must not hang the program.
  int fd = OpenRetry(p.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return FailWithErrno();
  struct stat st;
  if (fstat(fd, &st) != 0) {
    FailWithErrno();
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    SetLastError(EACCES);
    return false;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::vector<char> chunk(1 << 16);
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      FailWithErrno();
      close(fd);
      bytes->clear();
      return false;
    }
    if (n == 0) break;
    bytes->append(chunk.data(), static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool SaveFileAtomic(const std::wstring& path, const void* data, size_t len) {
  std::string target;
  if (!ResolveTarget(utf::Encode(path), &target)) return FailWithErrno();
  const std::string tmp = target + ".tmp";

  int fd = OpenLockedTemp(tmp);
  if (fd < 0) return FailWithErrno();

  bool ok = ftruncate(fd, 0) == 0 && WriteAll(fd, static_cast<const char*>(data), len);
  if (ok) {
    struct stat old;
    if (stat(target.c_str(), &old) == 0) {
      ok = fchmod(fd, old.st_mode & 07777) == 0;
      // Root saving a user's file must not hand it over to root; errors leave root's owner.
      if (ok && geteuid() == 0) (void)!fchown(fd, old.st_uid, old.st_gid);
    } else if (errno == ENOENT) {
      // Stored jobs and web-hook addresses are the user's own business.
      ok = fchmod(fd, 0600) == 0;
    } else {
      ok = false;
    }
  }
  if (ok) ok = fsync(fd) == 0;
  if (ok) ok = rename(tmp.c_str(), target.c_str()) == 0;
  int err = errno;
  if (!ok) unlink(tmp.c_str());  // still ours: the flock keeps other writers off it
  close(fd);
  if (!ok) {
    SetLastError(err);
    return false;
  }
  // Make the rename itself durable; the file is complete either way.
  int dfd = OpenRetry(DirOf(target).c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

bool RenameReplace(const std::wstring& from, const std::wstring& to) {
  return rename(utf::Encode(from).c_str(), utf::Encode(to).c_str()) == 0 || FailWithErrno();
}

bool RemoveFile(const std::wstring& path) {
  return unlink(utf::Encode(path).c_str()) == 0 || FailWithErrno();
}

bool IsUserWritableDir(const std::wstring& dir) {
  const std::string p = utf::Encode(dir);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return FailWithErrno();
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ENOTDIR);
    return false;
  }
  return faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || FailWithErrno();
}

bool IsGuardedFromOthers(const std::wstring& path) {
  struct stat st;
  if (stat(utf::Encode(path).c_str(), &st) != 0) return FailWithErrno();
  return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool UserConfigHome(std::wstring* dir) {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    *dir = utf::Decode(xdg);
    return true;
  }
  std::string home;
  const char* env = getenv("HOME");
  if (env && env[0]) {
    home = env;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0]) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) {
    SetLastError(ENOENT);
    return false;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  *dir = utf::Decode(home + (home == "/" ? ".config" : "/.config"));
  return true;
}

}  // namespace plat
