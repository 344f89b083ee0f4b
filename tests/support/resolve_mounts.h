// Volumes for the resolution and volume-property tests: file images with a chosen file system
// and mkfs options on loop devices, bind mounts and tmpfs, each undone on destruction (also
// when a test fails). Needs root; callers skip when RunningAsRoot() says no.
#pragma once

#include <string>
#include <vector>

class ResolveMount {
 public:
  ResolveMount() = default;
  ~ResolveMount();
  ResolveMount(const ResolveMount&) = delete;
  ResolveMount& operator=(const ResolveMount&) = delete;

  // A fresh image of sizeMiB with mkfs.<fsType> and the extra mkfs arguments, loop-mounted at
  // dir (created when missing). An empty *why on failure means the tool is missing.
  bool Image(const std::string& image, int sizeMiB, const std::string& fsType,
             const std::vector<std::string>& mkfsArgs, const std::string& dir, std::string* why);
  bool Tmpfs(const std::string& dir);
  bool Bind(const std::string& from, const std::string& dir);

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// Whether a program can be found in PATH (or the system directories root uses).
bool HaveTool(const std::string& name);

// Whether a copy within the disk that holds path takes turns between reading and writing: a
// disk with seek penalty that no hypervisor serves. For tests whose expected outcome depends on
// the machine's own disk.
bool DiskTakesTurns(const std::string& path);
