#include "tests/support/resolve_mounts.h"

#include <filesystem>
#include <fstream>

#include "foundation/utf.h"
#include "platform/block_device.h"
#include "tests/support/coord_mounts.h"

namespace fs = std::filesystem;

ResolveMount::~ResolveMount() {
  if (dir_.empty()) return;
  // A plain unmount first; a lazy one only if something still holds the volume.
  if (RunTool({"umount", dir_}) != 0) RunTool({"umount", "-l", dir_});
}

bool HaveTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (fs::exists(std::string(dir) + name)) return true;
  }
  return false;
}

// Whether the running kernel lists the file-system type (modules already loaded count; a type
// whose module is not loaded yet is tried anyway when modules can be loaded at all).
static bool KernelKnows(const std::string& fsType) {
  std::ifstream list("/proc/filesystems");
  std::string line;
  while (std::getline(list, line)) {
    const size_t tab = line.rfind('\t');
    if (line.substr(tab == std::string::npos ? 0 : tab + 1) == fsType) return true;
  }
  return fs::exists("/lib/modules") || !list.is_open();
}

bool ResolveMount::Image(const std::string& image, int sizeMiB, const std::string& fsType,
                         const std::vector<std::string>& mkfsArgs, const std::string& dir,
                         std::string* why) {
  why->clear();
  const std::string mkfs = "mkfs." + fsType;
  if (!HaveTool(mkfs)) return false;
  if (!KernelKnows(fsType)) {
    *why = "the kernel has no " + fsType + " driver";
    return false;
  }
  std::ofstream(image).flush();
  std::error_code ec;
  fs::resize_file(image, static_cast<uintmax_t>(sizeMiB) << 20, ec);
  if (ec) {
    *why = "cannot size " + image + ": " + ec.message();
    return false;
  }
  std::vector<std::string> argv = {mkfs};
  argv.insert(argv.end(), mkfsArgs.begin(), mkfsArgs.end());
  argv.push_back(image);
  if (RunTool(argv) != 0) {
    *why = mkfs + " failed";
    return false;
  }
  fs::create_directories(dir);
  // "-o loop" attaches a loop device that the kernel detaches again at unmount.
  if (RunTool({"mount", "-o", "loop", "-t", fsType, image, dir}) != 0) {
    *why = "cannot mount a " + fsType + " image (no loop devices or no driver)";
    return false;
  }
  dir_ = dir;
  return true;
}

bool ResolveMount::Tmpfs(const std::string& dir) {
  fs::create_directories(dir);
  if (RunTool({"mount", "-t", "tmpfs", "-o", "size=16m", "twk-resolve", dir}) != 0) return false;
  dir_ = dir;
  return true;
}

bool ResolveMount::Bind(const std::string& from, const std::string& dir) {
  fs::create_directories(dir);
  if (RunTool({"mount", "--bind", from, dir}) != 0) return false;
  dir_ = dir;
  return true;
}

bool DiskTakesTurns(const std::string& path) {
  plat::PhysicalDevice dev;
  return plat::IdentifyPhysicalDevice(utf::Decode(path), &dev) && !dev.noSeekPenalty &&
         !dev.virtualDisk;
}
