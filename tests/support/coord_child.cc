/*
 * Forks a process that serves one-byte commands from one pipe and answers each with a fixed-size
 * Reply on another. The child sends one unrequested Reply first, to report whether its registry
 * opened, and the constructor consumes it before any Exchange. After that, requests and replies
 * alternate strictly. End of file on the command pipe ends the child, while Kill ends it by
 * signal.
 */
#include "tests/support/coord_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

// Travels through the pipe as raw bytes, which works because both ends are the same program image
// after fork; its members must stay plain data without pointers.
struct CoordChild::Reply {
  char kind;  // 'O' opened, 'E' open failed, 'R' runs, 'W' waits, 'D' unregistered
  int32_t cpu[2];
  RegistryStats stats;
};

namespace {

constexpr int kReplyTimeoutMs = 15000;

bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The timeout applies to each wait for data, not to the whole transfer, and -1 waits without
// limit. A closed peer makes poll return and read give 0, which counts as failure.
bool ReadAll(int fd, void* p, size_t n, int timeoutMs) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    struct pollfd pfd = {fd, POLLIN, 0};
    const int rc = poll(&pfd, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    const ssize_t r = read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

CoordChild::CoordChild(const RegistryPlace& place, uint64_t driveMask, int cpuCount, int maxRunNum,
                       int forceMode) {
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0) return;
  if (pipe2(up, O_CLOEXEC) != 0) {
    close(down[0]);
    close(down[1]);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // If the child kept its own copy of this write end, its read would not see end of file when
    // the parent goes away.
    close(down[1]);
    close(up[0]);
    InstanceRegistry registry;
    Reply reply = {};
    reply.kind = registry.Open(place) ? 'O' : 'E';
    WriteAll(up[1], &reply, sizeof reply);
    char command;
    while (ReadAll(down[0], &command, 1, -1)) {
      reply = Reply();
      if (command == 'A') {
        reply.kind =
            registry.Register(driveMask, cpuCount, maxRunNum, forceMode, &reply.stats) ? 'R' : 'W';
      } else if (command == 'F') {
        if (registry.Lock()) {
          registry.Unregister();
          registry.Unlock();
          reply.kind = 'D';
        } else {
          reply.kind = 'E';
        }
      }
      reply.cpu[0] = registry.AssignedCpu(0);
      reply.cpu[1] = registry.AssignedCpu(1);
      if (!WriteAll(up[1], &reply, sizeof reply)) break;
    }
    // The parent went away: end like a crash, without unregistering.
    _exit(0);
  }
  close(down[0]);
  // With the parent's copy closed, a dead child shows up as end of file at once instead of after
  // the full timeout.
  close(up[1]);
  toChild_ = down[1];
  fromChild_ = up[0];
  if (pid < 0) {
    Kill();
    return;
  }
  pid_ = pid;
  Reply reply;
  ready_ = ReadAll(fromChild_, &reply, sizeof reply, kReplyTimeoutMs) && reply.kind == 'O';
}

CoordChild::~CoordChild() { Kill(); }

bool CoordChild::Exchange(char command, Reply* reply) {
  if (pid_ < 0 || !WriteAll(toChild_, &command, 1)) return false;
  if (!ReadAll(fromChild_, reply, sizeof *reply, kReplyTimeoutMs)) return false;
  cpu_[0] = reply->cpu[0];
  cpu_[1] = reply->cpu[1];
  return true;
}

int CoordChild::AskToRun(RegistryStats* stats) {
  Reply reply;
  if (!Exchange('A', &reply)) return -1;
  if (stats) *stats = reply.stats;
  return reply.kind == 'R' ? 1 : reply.kind == 'W' ? 0 : -1;
}

// Only the pauses count towards the limit: timeoutMs = 100 asks at 0, 50 and 100, three times in
// all. An answer of -1 ends the loop at once.
bool CoordChild::AskUntilRunning(int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 50) {
    const int answer = AskToRun();
    if (answer != 0) return answer == 1;
    struct timespec ts = {0, 50 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return false;
}

bool CoordChild::Finish() {
  Reply reply;
  return Exchange('F', &reply) && reply.kind == 'D';
}

void CoordChild::Kill() {
  // The guard matters because kill with pid -1 would signal every process the caller may signal.
  // Resetting pid_ and both descriptors lets the destructor run after an explicit Kill.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
  }
  if (toChild_ >= 0) close(toChild_);
  if (fromChild_ >= 0) close(fromChild_);
  toChild_ = fromChild_ = -1;
}
