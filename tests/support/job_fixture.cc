#include "tests/support/job_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace jobtest {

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
  // A directory everybody may use, so that a job can also run as another user.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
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
  return child->Start(program_, args, opt);
}

progrun::Outcome JobTest::TwkFaulty(const std::string& faults, const std::vector<std::string>& args,
                                    progrun::RunOptions opt) {
  const std::string faulty = dir_.Sub("twk_faulty");
  if (access(faulty.c_str(), X_OK) != 0) {
    EXPECT_TRUE(treeutil::WriteFile(faulty, progrun::ReadAll(TWK_FAULTY_BIN), 0755));
  }
  if (opt.cwd.empty()) opt.cwd = dir_.path();
  opt.env.push_back("TWK_FAULTS=" + faults);
  progrun::Child child;
  EXPECT_TRUE(child.Start(faulty, args, opt));
  return child.Finish();
}

bool JobTest::StartTraced(progrun::Child* child, const std::vector<std::string>& tracerOptions,
                          const std::vector<std::string>& args) {
  std::vector<std::string> all = tracerOptions;
  all.push_back(program_);
  all.insert(all.end(), args.begin(), args.end());
  progrun::RunOptions opt;
  opt.cwd = dir_.path();
  opt.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  return child->Start("/usr/bin/strace", all, opt);
}

bool JobTest::HaveTracer() { return access("/usr/bin/strace", X_OK) == 0; }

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

std::string JobTest::MainLog() const { return progrun::ReadAll(dir_.Sub("Tarnwick.log")); }

std::vector<std::string> JobTest::FileLogs() const {
  std::vector<treeutil::Entry> entries;
  treeutil::Read(dir_.Sub("Log"), &entries);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    if (!e.path.empty()) names.push_back(e.path);
  }
  return names;
}

void JobTest::WriteSettings(const std::string& text) const {
  ASSERT_TRUE(treeutil::WriteFile(dir_.Sub("Tarnwick2.ini"), text, 0600));
}

}  // namespace jobtest
