/*
 * Runs system tools in child processes to set up scratch directories, mounts and loop devices, and
 * undoes them in destructors. Mounting and attaching go through RunTool, and the directory or
 * device is recorded after exit status 0, so an object whose call failed has nothing to undo.
 * Declare a mount after the ScratchDir that holds it: it is then destroyed first, and remove_all
 * does not descend into a mounted tree.
 */
#include "tests/support/coord_mounts.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

// Returns the tool's exit status, 127 when it could not be executed, or -1 when the pipe or fork
// failed or a signal ended it.
int RunTool(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The copy on descriptor 1 lacks O_CLOEXEC, so it survives the exec while both original pipe
    // ends close.
    dup2(pipefd[1], 1);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent held this end open, the read loop would never see end of file.
  close(pipefd[1]);
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  if (pid < 0) return -1;
  int status = 0;
  // Waiting comes after draining the pipe, since a tool blocked on a full pipe would never exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool RunningAsRoot() { return geteuid() == 0; }

ScratchDir::ScratchDir(const std::string& under) {
  std::random_device rd;
  const fs::path base = under.empty() ? fs::temp_directory_path() : fs::path(under);
  path_ = (base / ("twk-coord-" + std::to_string(rd()))).string();
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedMount::~ScopedMount() {
  if (!dir_.empty()) RunTool({"umount", "-l", dir_});
}

bool ScopedMount::MountTmpfs(const std::string& dir, const std::string& options) {
  fs::create_directories(dir);
  if (RunTool({"mount", "-t", "tmpfs", "-o", options, "twk-test", dir}) != 0) return false;
  dir_ = dir;
  return true;
}

bool ScopedMount::MountBind(const std::string& from, const std::string& at) {
  if (RunTool({"mount", "--bind", from, at}) != 0) return false;
  dir_ = at;
  return true;
}

bool ScopedMount::MountDevice(const std::string& device, const std::string& fsType,
                              const std::string& dir) {
  fs::create_directories(dir);
  if (RunTool({"mount", "-t", fsType, device, dir}) != 0) return false;
  dir_ = dir;
  return true;
}

bool ScopedMount::MountExfatFuse(const std::string& device, const std::string& dir) {
  if (RunTool({"mkfs.exfat", device}) != 0) return false;
  fs::create_directories(dir);
  if (RunTool({"mount.exfat-fuse", device, dir}) != 0) return false;
  dir_ = dir;
  return true;
}

bool ScopedMount::MountImage(const std::string& image, int sizeMiB, const std::string& fsType,
                             const std::string& dir) {
  if (!fs::exists(image)) std::ofstream(image).flush();
  std::error_code ec;
  // Shifting by 20 turns MiB into bytes: 64 becomes 67108864.
  fs::resize_file(image, static_cast<uintmax_t>(sizeMiB) << 20, ec);
  if (ec) return false;
  std::vector<std::string> mkfs = {"mkfs." + fsType};
  // The force flags let mkfs accept a plain file or an image that already holds a file system.
  if (fsType == "ext4") mkfs.insert(mkfs.end(), {"-q", "-F"});
  if (fsType == "btrfs" || fsType == "xfs") mkfs.insert(mkfs.end(), {"-q", "-f"});
  mkfs.push_back(image);
  if (RunTool(mkfs) != 0) return false;
  fs::create_directories(dir);
  // "-o loop" attaches a loop device that the kernel detaches again at unmount.
  if (RunTool({"mount", "-o", "loop", "-t", fsType, image, dir}) != 0) return false;
  dir_ = dir;
  return true;
}

ScopedLoop::~ScopedLoop() {
  if (!device_.empty()) RunTool({"losetup", "-d", device_});
}

bool ScopedLoop::Attach(const std::string& image, bool withPartitions) {
  std::vector<std::string> argv = {"losetup", "-f", "--show"};
  if (withPartitions) argv.push_back("-P");
  argv.push_back(image);
  std::string out;
  if (RunTool(argv, &out) != 0) return false;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // losetup prints a line such as "/dev/loop0\n"; the trimmed name is what the destructor passes
  // to "losetup -d".
  device_ = out;
  return !device_.empty();
}
