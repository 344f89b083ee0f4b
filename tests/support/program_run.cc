/*
 * Starts a program with its standard streams on pipes and collects its output and how it ended.
 * Start forks and keeps the read ends; Pump alone reads them, adding to out_ and err_ for both
 * WaitForText and Finish. Ended and Finish share done_ and status_, because a child can be reaped
 * only once. done_ is not reset, so a Child serves one run.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/tree_util.h"

namespace progrun {

bool Child::Start(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& opt) {
  int in[2], out[2], err[2];
  // dup2 clears the close-on-exec flag on descriptors 0 to 2 only. The originals vanish at execv,
  // so the program does not hold the write end of its own input, which would keep it from seeing
  // the end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Failures after the fork show up as exit codes (120 directory, 121 exec, 122 user), while
    // Start has already returned true.
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(120);
    for (const std::string& e : opt.env) putenv(const_cast<char*>(e.c_str()));
    // The group goes first: after setuid the process may no longer change it.
    if (opt.uid != 0 && (setgid(opt.uid) != 0 || setuid(opt.uid) != 0)) _exit(122);
    if (opt.openFileSoft) {
      struct rlimit rl;
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = opt.openFileSoft;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(121);
  }
  // With the parent's write ends left open, Pump would never see the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!opt.stdinData.empty()) {
    // Small inputs fit the pipe; the program reads them to the end.
    ssize_t n = write(in[1], opt.stdinData.data(), opt.stdinData.size());
    (void)n;
  }
  close(in[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (opt.closedStdout) {
    close(outFd_);
    outFd_ = -1;
  }
  return true;
}

bool Child::Ended() {
  if (done_) return true;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    done_ = true;
    status_ = status;
  }
  return done_;
}

bool Child::Pump(int timeoutMs) {
  std::vector<pollfd> fds;
  if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
  if (errFd_ >= 0) fds.push_back({errFd_, POLLIN, 0});
  if (fds.empty()) return false;
  if (poll(fds.data(), fds.size(), timeoutMs) <= 0) return true;
  for (pollfd& p : fds) {
    // POLLHUP counts too, as a closed and empty pipe may report nothing else; the read then
    // returns 0 and the descriptor is closed.
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t n = read(p.fd, buf, sizeof buf);
    std::string& dst = p.fd == outFd_ ? out_ : err_;
    if (n > 0) {
      dst.append(buf, static_cast<size_t>(n));
    } else {
      close(p.fd);
      (p.fd == outFd_ ? outFd_ : errFd_) = -1;
    }
  }
  return true;
}

bool Child::WaitForText(bool fromErr, const std::string& text, int timeoutMs) {
  const std::string& seen = fromErr ? err_ : out_;
  for (int waited = 0; seen.find(text) == std::string::npos; waited += 50) {
    if (waited >= timeoutMs || !Pump(50)) return seen.find(text) != std::string::npos;
  }
  return true;
}

void Child::Signal(int sig) { kill(pid_, sig); }

Outcome Child::Finish() {
  // Output is drained before waiting, since a child blocked on a full pipe would never end.
  while (Pump(60000)) {}
  if (!done_) {
    waitpid(pid_, &status_, 0);
    done_ = true;
  }
  Outcome run;
  run.out = out_;
  run.err = err_;
  if (WIFEXITED(status_)) run.exitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) run.signal = WTERMSIG(status_);
  return run;
}

std::string ReadAll(const std::string& path) {
  std::string data;
  treeutil::ReadFile(path, &data);
  return data;
}

}  // namespace progrun
