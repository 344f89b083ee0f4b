/*
 * Finds programs and runs them as child processes. FindProgram turns a name into a path,
 * SpawnProgram starts it with default signal handling and no stray descriptors, and WaitForProgram
 * collects its exit code. A child that is never waited for stays behind as a zombie.
 */
#include "platform/program_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/process_setup.h"

extern char** environ;

namespace plat {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // The type check is needed because directories usually pass X_OK as well.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Lowers the soft open-file limit to the one the program started with while it lives, so that
// a program started meanwhile inherits that.
class StartupFileLimit {
 public:
  StartupFileLimit() {
    const unsigned long long startup = StartupOpenFileSoftLimit();
    // With lowered_ still false the destructor changes nothing.
    if (startup == 0 || getrlimit(RLIMIT_NOFILE, &saved_) != 0 || saved_.rlim_cur == startup)
      return;
    struct rlimit lowered = saved_;
    lowered.rlim_cur = startup;
    // The limit belongs to the whole process, so other threads run under the lowered one too until
    // the destructor puts it back.
    lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~StartupFileLimit() {
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  StartupFileLimit(const StartupFileLimit&) = delete;
  StartupFileLimit& operator=(const StartupFileLimit&) = delete;

 private:
  struct rlimit saved_ = {};
  bool lowered_ = false;
};

}  // namespace

bool FindProgram(const std::string& name, std::string* path) {
  if (name.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  // A name with a slash is taken as a path and not looked up in PATH.
  if (name.find('/') != std::string::npos) {
    if (!IsExecutableFile(name)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    *path = name;
    return true;
  }
  const char* env = getenv("PATH");
  std::string dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // start steps past each colon, and past the end of dirs after the last entry, which ends the
  // loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty entry means the current directory, which a finish action must not depend on.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) {
        *path = candidate;
        return true;
      }
    }
    start = end + 1;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

bool IsDocumentFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int SpawnProgram(const std::string& path, const std::vector<std::string>& argv,
                 const SpawnOptions& options) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until posix_spawn
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs these actions in the order added, so stdinFd has to be copied to 0 before the
  // close of everything from 3 up.
  if (options.stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdinFd, 0);
  if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Ignored and blocked signals survive exec. Without the reset a child would inherit the SIGPIPE
  // setting made by IgnoreBrokenPipe and the calling thread's mask.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc;
  if (options.startupFileLimit) {
    // Lives just for this block, so the raised limit is back as soon as the child has been
    // started.
    StartupFileLimit limit;
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  } else {
    rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns the error number itself, so errno is not consulted.
    SetLastError(static_cast<Error>(rc));
    return -1;
  }
  return pid;
}

int WaitForProgram(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by signal 9 gives 137. An exit code of 137
  // looks the same to the caller.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace plat
