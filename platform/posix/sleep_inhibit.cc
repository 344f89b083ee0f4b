/*
 * Holds off system sleep by running systemd-inhibit around a "cat" that reads from a pipe. The
 * lock lasts while the write end kept in pipeFd_ is open, so Acquire keeps that end and Release
 * closes it.
 */
#include "platform/sleep_inhibit.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/program_spawn.h"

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
  // Close-on-exec keeps the write end out of spawned programs, where a copy would hold back the
  // end of input.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  SpawnOptions options;
  options.stdinFd = fds[0];
  options.quiet = true;
  int pid = SpawnProgram(
      helper, {helper, "--what=sleep", "--who=twk", "--why=copying files", "--mode=block", "cat"},
      options);
  close(fds[0]);
  if (pid < 0) {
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
  // Waiting before the close would block, as "cat" would still be reading.
  WaitForProgram(pid_);
  pid_ = -1;
  pipeFd_ = -1;
}

}  // namespace plat
