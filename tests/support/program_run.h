// Runs a program as a child process with its standard streams on pipes, for end-to-end tests:
// what it printed, how it ended.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace progrun {

struct Outcome {
  int exitCode = -1;  // -1: did not exit normally
  int signal = 0;
  std::string out, err;
};

struct RunOptions {
  std::string stdinData;
  std::string cwd;
  bool closedStdout = false;     // standard output is a pipe nobody reads
  rlim_t openFileSoft = 0;       // lowers the soft open-file limit when not 0
  std::vector<std::string> env;  // NAME=value entries set in the child
  uid_t uid = 0;                 // runs as this user when not 0 (the caller is root)
};

class Child {
 public:
  // Starts program with args (program name first is added) and the given options.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const RunOptions& opt);
  // Whether the child has ended, without waiting.
  bool Ended();
  // Reads what the child prints until it ends, and waits for it. The outcome holds everything
  // printed, also what WaitForText saw before.
  Outcome Finish();
  // Reads until standard output (or error) holds text, or timeoutMs pass; true when it does.
  bool WaitForText(bool fromErr, const std::string& text, int timeoutMs);
  // Sends a signal to the child.
  void Signal(int sig);
  int Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  // Reads what is there (waiting up to timeoutMs for anything); false when both are closed.
  bool Pump(int timeoutMs);
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool done_ = false;
  int status_ = 0;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadAll(const std::string& path);

}  // namespace progrun
