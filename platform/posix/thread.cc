#include "platform/thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "platform/error.h"

namespace plat {

namespace {

struct StartArgs {
  std::function<void()> fn;
  // Points to the Thread's own tid_, which reads 0 until the new thread has stored its id.
  std::atomic<int>* tid;
};

void* Trampoline(void* p) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(p));
  args->tid->store(CurrentTid());
  args->fn();
  return nullptr;
}

// The processors the process was started with, taken before any thread is pinned.
struct StartProcessors {
  cpu_set_t set;
  bool known;
};
StartProcessors TakeStartProcessors() {
  StartProcessors p;
  CPU_ZERO(&p.set);
  p.known = sched_getaffinity(0, sizeof p.set, &p.set) == 0;
  return p;
}
const StartProcessors kStartProcessors = TakeStartProcessors();

constexpr int kIoprioWhoProcess = 1;  // with who = 0: the calling thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

thread_local bool savedIoprioValid = false;
thread_local int savedIoprio = 0;
thread_local bool niceRaised = false;
thread_local int savedNice = 0;

// Lowering nice again needs CAP_SYS_NICE or a sufficient RLIMIT_NICE; raising it without that
// would leave the thread slow for good once background mode ends.
bool CanRestoreNice(int nice) {
  if (geteuid() == 0) return true;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NICE, &rl) != 0) return false;
  // The limit counts as 20 - nice: returning to nice 0 needs at least 20, to nice 5 at least 15.
  return rl.rlim_cur != RLIM_INFINITY ? static_cast<int>(rl.rlim_cur) >= 20 - nice : true;
}

}  // namespace

int CurrentTid() { return static_cast<int>(syscall(SYS_gettid)); }

Thread::~Thread() {
  if (started_) pthread_detach(static_cast<pthread_t>(handle_));
}

bool Thread::Start(std::function<void()> fn, size_t stackSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize) pthread_attr_setstacksize(&attr, stackSize);
  // A new thread would take its creator's binding to one processor along (a job's read thread
  // is pinned): the listing, opening and digest helpers would then all share that processor.
  if (kStartProcessors.known) {
    pthread_attr_setaffinity_np(&attr, sizeof kStartProcessors.set, &kStartProcessors.set);
  }
  tid_ = 0;
  auto* args = new StartArgs{std::move(fn), &tid_};
  pthread_t t;
  int rc = pthread_create(&t, &attr, Trampoline, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    SetLastError(static_cast<Error>(rc));
    return false;
  }
  handle_ = static_cast<unsigned long>(t);
  started_ = true;
  return true;
}

bool Thread::TimedJoin(int timeoutMs) {
  if (!started_) return true;
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
  // Carries into seconds: 700000000 ns plus 500 ms gives 1200000000, so one second more and
  // 200000000 ns.
  if (deadline.tv_nsec >= 1000000000) deadline.tv_sec++, deadline.tv_nsec -= 1000000000;
  int rc = pthread_timedjoin_np(static_cast<pthread_t>(handle_), nullptr, &deadline);
  // The thread is still joinable, so TimedJoin can be called again.
  if (rc == ETIMEDOUT) return false;
  started_ = false;
  handle_ = 0;
  return true;
}

bool SetThreadBackgroundMode(bool background) {
  pid_t tid = static_cast<pid_t>(CurrentTid());
  bool ok = true;
  if (background) {
    // A repeated call with true must not save the idle class as the value to return to.
    if (!savedIoprioValid) {
      long cur = syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
      savedIoprio = cur < 0 ? 0 : static_cast<int>(cur);
      savedIoprioValid = true;
    }
    if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) != 0)
      ok = FailWithErrno();
    // -1 is also a valid nice value, so only errno, cleared first, shows a failure. The raise
    // stops at 19: from 12, 22 becomes 19.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (!niceRaised && errno == 0 && CanRestoreNice(nice) &&
        setpriority(PRIO_PROCESS, tid, nice + 10 > 19 ? 19 : nice + 10) == 0) {
      savedNice = nice;
      niceRaised = true;
    }
    return ok;
  }
  if (savedIoprioValid) {
    if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, savedIoprio) != 0) ok = FailWithErrno();
    savedIoprioValid = false;
  }
  if (niceRaised) {
    if (setpriority(PRIO_PROCESS, tid, savedNice) != 0) ok = FailWithErrno();
    niceRaised = false;
  }
  return ok;
}

}  // namespace plat
