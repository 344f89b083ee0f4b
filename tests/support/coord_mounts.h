// Second volumes for drive-identity tests: file images attached to loop devices and mounted,
// and tmpfs mounts. Everything made is undone by the destructors, also when a test fails.
// Needs root; callers skip when Usable() says no.
#pragma once

#include <string>
#include <vector>

// Runs a tool (argv[0] is looked up in PATH) with stderr discarded; returns its exit code
// (-1 when it could not run) and its standard output in *out when out is given.
int RunTool(const std::vector<std::string>& argv, std::string* out = nullptr);

bool RunningAsRoot();

// A directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& under = "");
  ~ScratchDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A mount that is undone on destruction.
class ScopedMount {
 public:
  ScopedMount() = default;
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  // tmpfs at dir (created when missing), with the given mount options.
  bool MountTmpfs(const std::string& dir, const std::string& options = "size=16m");
  // A fresh image file of sizeMiB with one file system (mkfs.<fsType>) on a loop device,
  // mounted at dir.
  bool MountImage(const std::string& image, int sizeMiB, const std::string& fsType,
                  const std::string& dir);
  // A bind mount of the file or directory `from` onto the entry `at`, which exists and is of
  // the same kind.
  bool MountBind(const std::string& from, const std::string& at);
  // Mounts an existing block device (a partition, a device-mapper node) at dir.
  bool MountDevice(const std::string& device, const std::string& fsType, const std::string& dir);
  // An exFAT file system (a volume that ignores letter case) through FUSE on device at dir;
  // the device gets a fresh file system first. False when the tools are missing.
  bool MountExfatFuse(const std::string& device, const std::string& dir);

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// A loop device attached to an image file, detached on destruction.
class ScopedLoop {
 public:
  ScopedLoop() = default;
  ~ScopedLoop();
  ScopedLoop(const ScopedLoop&) = delete;
  ScopedLoop& operator=(const ScopedLoop&) = delete;

  // Attaches image; withPartitions asks the kernel to scan its partition table.
  bool Attach(const std::string& image, bool withPartitions);
  const std::string& Device() const { return device_; }

 private:
  std::string device_;
};
