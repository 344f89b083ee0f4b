/*
 * Gives each test a private copy of the program under test and starts it plain, with injected
 * faults or under strace. SetUp must have made the copy before any start. The start functions end
 * in Child::Start after PrepareUserDir has picked the child's XDG_CONFIG_HOME. The log readers
 * look in the directory UserDir names for a uid, so they need the uid the job ran with.
 */
#include "tests/support/job_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace jobtest {

// A xorshift generator that keeps the low byte of each state, so equal arguments give equal bytes.
// The + 1 gives seed 0 the state 1, since a zero state would never change; its first step yields
// 0x42021, so the first byte is 0x21.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

void JobTest::SetUp() {
  const char* bin = std::getenv("TWK_BIN");
  if (!bin || !*bin) GTEST_SKIP() << "TWK_BIN is not set (run through ctest)";
  // The program reads the settings beside it only from a directory that no other user can
  // change. Jobs run as another user keep theirs in a directory of that user (UserDir).
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  program_ = dir_.Sub("twk");
  ASSERT_TRUE(treeutil::WriteFile(program_, progrun::ReadAll(bin), 0755));
}

progrun::Outcome JobTest::Twk(const std::vector<std::string>& args, progrun::RunOptions opt) {
  progrun::Child child;
  EXPECT_TRUE(Start(&child, args, opt));
  return child.Finish();
}

bool JobTest::Start(progrun::Child* child, const std::vector<std::string>& args,
                    progrun::RunOptions opt) {
  if (opt.cwd.empty()) opt.cwd = dir_.path();
  PrepareUserDir(&opt);
  return child->Start(program_, args, opt);
}

// For uid 1000 this is config-1000/twk below the test directory; XDG_CONFIG_HOME names the parent,
// config-1000.
std::string JobTest::UserDir(uid_t uid) const {
  return uid == 0 ? dir_.path() : dir_.Sub("config-" + std::to_string(uid) + "/twk");
}

void JobTest::PrepareUserDir(progrun::RunOptions* opt) const {
  // A test that names its own per-user directory keeps it; otherwise no run of a test ever
  // reaches the real one of its user.
  for (const std::string& e : opt->env) {
    // Matches only at the start of the entry. Returning here also skips the copy of the settings.
    if (e.rfind("XDG_CONFIG_HOME=", 0) == 0) return;
  }
  if (opt->uid == 0) {
    opt->env.push_back("XDG_CONFIG_HOME=" + dir_.Sub("config-0"));
    return;
  }
  // The program cannot write beside itself as that user: it takes the per-user directory,
  // which starts with the settings of the test.
  const std::string base = dir_.Sub("config-" + std::to_string(opt->uid));
  const std::string dir = UserDir(opt->uid);
  // The parent comes first because mkdir makes one level. Its result is ignored since a second run
  // as the same user finds both directories there.
  for (const std::string& d : {base, dir}) {
    mkdir(d.c_str(), 0700);
    EXPECT_EQ(chown(d.c_str(), opt->uid, opt->uid), 0);
  }
  const std::string settings = dir_.Sub("Tarnwick2.ini");
  // Copied at every start, so settings written after a start reach that user only with the next
  // one.
  if (access(settings.c_str(), F_OK) == 0) {
    const std::string copy = dir + "/Tarnwick2.ini";
    EXPECT_TRUE(treeutil::WriteFile(copy, progrun::ReadAll(settings), 0600));
    EXPECT_EQ(chown(copy.c_str(), opt->uid, opt->uid), 0);
  }
  opt->env.push_back("XDG_CONFIG_HOME=" + base);
}

progrun::Outcome JobTest::TwkFaulty(const std::string& faults, const std::vector<std::string>& args,
                                    progrun::RunOptions opt) {
  progrun::Child child;
  EXPECT_TRUE(StartFaulty(&child, faults, args, opt));
  return child.Finish();
}

bool JobTest::StartFaulty(progrun::Child* child, const std::string& faults,
                          const std::vector<std::string>& args, progrun::RunOptions opt) {
  const std::string faulty = dir_.Sub("twk_faulty");
  // The first faulty run of a test makes the copy; later ones reuse it.
  if (access(faulty.c_str(), X_OK) != 0) {
    EXPECT_TRUE(treeutil::WriteFile(faulty, progrun::ReadAll(TWK_FAULTY_BIN), 0755));
  }
  if (opt.cwd.empty()) opt.cwd = dir_.path();
  PrepareUserDir(&opt);
  opt.env.push_back("TWK_FAULTS=" + faults);
  return child->Start(faulty, args, opt);
}

bool JobTest::StartTraced(progrun::Child* child, const std::vector<std::string>& tracerOptions,
                          const std::vector<std::string>& args) {
  std::vector<std::string> all = tracerOptions;
  // strace takes its own options up to the program name; what follows goes to the program.
  all.push_back(program_);
  all.insert(all.end(), args.begin(), args.end());
  progrun::RunOptions opt;
  opt.cwd = dir_.path();
  PrepareUserDir(&opt);
  opt.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  return child->Start("/usr/bin/strace", all, opt);
}

bool JobTest::HaveTracer() { return access("/usr/bin/strace", X_OK) == 0; }

// Polls without a time limit of its own. The children file lists the tracer's child pids, and the
// first is taken; 0 also when it lists none.
pid_t JobTest::StoppedTracee(progrun::Child& tracer, const std::string& log) {
  while (!tracer.Ended()) {
    if (progrun::ReadAll(log).find("stopped by SIGSTOP") != std::string::npos) {
      std::ifstream children("/proc/" + std::to_string(tracer.Pid()) + "/task/" +
                             std::to_string(tracer.Pid()) + "/children");
      pid_t child = 0;
      return children >> child ? child : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

std::string JobTest::MainLog(uid_t uid) const {
  return progrun::ReadAll(UserDir(uid) + "/Tarnwick.log");
}

std::vector<std::string> JobTest::FileLogs(uid_t uid) const {
  std::vector<treeutil::Entry> entries;
  treeutil::Read(UserDir(uid) + "/Log", &entries);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    // Read reports the Log directory itself as "", which is no log.
    if (!e.path.empty()) names.push_back(e.path);
  }
  return names;
}

// A failed assertion leaves only this function; the test body goes on.
void JobTest::WriteSettings(const std::string& text) const {
  ASSERT_TRUE(treeutil::WriteFile(dir_.Sub("Tarnwick2.ini"), text, 0600));
}

}  // namespace jobtest
