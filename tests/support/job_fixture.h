// The fixture of end-to-end job tests: each test runs its own copy of the real program in a
// temporary directory, so that its settings file, main log and file logs are created next to
// that copy and no two tests share them.
//
// Jobs should start with --force_start (they then do not wait for other runs of twk on this
// disk, such as other tests running at the same time), except where taking turns is tested.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/tree_util.h"

namespace jobtest {

// Bytes that differ from file to file (by seed), so that a misplaced piece shows.
std::string Pattern(size_t n, unsigned seed);

class JobTest : public ::testing::Test {
 protected:
  // Skips the test when TWK_BIN is not set (the test binary was not started by ctest).
  void SetUp() override;

  progrun::Outcome Twk(const std::vector<std::string>& args, progrun::RunOptions opt = {});
  bool Start(progrun::Child* child, const std::vector<std::string>& args,
             progrun::RunOptions opt = {});
  // Runs the program with fault rules (TWK_FAULTS syntax, tests/faulty/twk_faulty.cc) that
  // make chosen I/O calls inside it fail or lie; it shares the settings and logs of Twk().
  progrun::Outcome TwkFaulty(const std::string& faults, const std::vector<std::string>& args,
                             progrun::RunOptions opt = {});
  // The same, started without waiting for it to end.
  bool StartFaulty(progrun::Child* child, const std::string& faults,
                   const std::vector<std::string>& args, progrun::RunOptions opt = {});
  // Starts the program under the system-call tracer (/usr/bin/strace) with the tracer's own
  // options first. (The leak checker of sanitizer builds cannot work under a tracer; it is off
  // for such runs.)
  bool StartTraced(progrun::Child* child, const std::vector<std::string>& tracerOptions,
                   const std::vector<std::string>& args);
  static bool HaveTracer();
  // The process a tracer runs, once the tracer's log says that it was stopped by the SIGSTOP
  // the tracer injected; 0 when the tracer ends first.
  static pid_t StoppedTracee(progrun::Child& tracer, const std::string& log);

  std::string Sub(const std::string& rel) const { return dir_.Sub(rel); }
  // The main log and the names of the file logs (in Log/, sorted) of jobs run as user uid.
  std::string MainLog(uid_t uid = 0) const;
  std::vector<std::string> FileLogs(uid_t uid = 0) const;
  // Where the settings and logs of jobs run as user uid live: beside the program for the test's
  // own user, else in a per-user directory that the test gives that user.
  std::string UserDir(uid_t uid) const;
  // Writes the settings file the program reads ("[main]" section lines given whole).
  void WriteSettings(const std::string& text) const;

  treeutil::TempDir dir_{"job"};
  void PrepareUserDir(progrun::RunOptions* opt) const;
  std::string program_;
};

}  // namespace jobtest
