#include "platform/sleep_inhibit.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plat {

namespace {

const char* const kHelperPaths[] = {"/usr/bin/systemd-inhibit", "/bin/systemd-inhibit"};

const char* FindHelper() {
  for (const char* p : kHelperPaths) {
    if (access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

}  // namespace

bool SleepInhibitor::Acquire() {
  if (pid_ > 0) return true;
  const char* helper = FindHelper();
  if (!helper) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* const argv[] = {const_cast<char*>(helper),
                        const_cast<char*>("--what=sleep"),
                        const_cast<char*>("--who=twk"),
                        const_cast<char*>("--why=copying files"),
                        const_cast<char*>("--mode=block"),
                        const_cast<char*>("cat"),
                        nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, helper, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    return false;
  }
  pid_ = pid;
  pipeFd_ = fds[1];
  return true;
}

void SleepInhibitor::Release() {
  if (pid_ <= 0) return;
  // End of input ends the helper's "cat", and with it the lock.
  close(pipeFd_);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
  pipeFd_ = -1;
}

}  // namespace plat
