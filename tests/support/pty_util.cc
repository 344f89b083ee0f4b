#include "tests/support/pty_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

namespace ptyutil {

namespace {

// One end for the child to write to and, for pipes and terminals, one for us to read from.
struct Stream {
  int childFd = -1;
  int readFd = -1;  // pipe read end or terminal master
  int fileFd = -1;  // for files: read back after the child ends
  std::string data;
  bool open = false;
};

bool Make(Sink sink, Stream* s) {
  switch (sink) {
    case Sink::Pipe: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return false;
      s->readFd = p[0];
      s->childFd = p[1];
      return true;
    }
    case Sink::File: {
      char name[] = "/tmp/twk-out-XXXXXX";
      int fd = mkostemp(name, O_CLOEXEC);
      if (fd < 0) return false;
      unlink(name);
      s->fileFd = fd;
      s->childFd = fd;
      return true;
    }
    case Sink::Terminal: {
      // posix_openpt needs no extra library.
      int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[128];
      if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
          ptsname_r(master, name, sizeof name) != 0) {
        if (master >= 0) close(master);
        return false;
      }
      int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (slave < 0) {
        close(master);
        return false;
      }
      struct termios t;
      tcgetattr(slave, &t);
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
      s->readFd = master;
      s->childFd = slave;
      return true;
    }
  }
  return false;
}

}  // namespace

const char* SinkName(Sink sink) {
  switch (sink) {
    case Sink::Pipe: return "pipe";
    case Sink::File: return "file";
    case Sink::Terminal: return "terminal";
  }
  return "?";
}

bool RunWithStreams(Sink out, Sink err, const std::function<int()>& fn, ChildResult* result) {
  Stream streams[2];
  if (!Make(out, &streams[0]) || !Make(err, &streams[1])) return false;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (dup2(streams[0].childFd, 1) < 0 || dup2(streams[1].childFd, 2) < 0) _exit(255);
    _exit(fn() & 0xFF);
  }
  // Our copies of the child's ends go, so that the read ends see the end of the output once
  // the child has gone. A file's single descriptor is kept to read it back.
  for (Stream& s : streams) {
    if (s.readFd >= 0) {
      close(s.childFd);
      s.open = true;
    }
  }
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Stream*> which;
    for (Stream& s : streams) {
      if (s.open) {
        fds.push_back({s.readFd, POLLIN, 0});
        which.push_back(&s);
      }
    }
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); i++) {
      if (!fds[i].revents) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        which[i]->data.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        which[i]->open = false;  // end of a pipe; EIO from a terminal whose last user left
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  result->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (Stream& s : streams) {
    if (s.fileFd >= 0) {
      char buf[4096];
      ssize_t n;
      off_t off = 0;
      while ((n = pread(s.fileFd, buf, sizeof buf, off)) > 0) {
        s.data.append(buf, static_cast<size_t>(n));
        off += n;
      }
      close(s.fileFd);
    }
    if (s.readFd >= 0) close(s.readFd);
  }
  result->out = streams[0].data;
  result->err = streams[1].data;
  return true;
}

}  // namespace ptyutil
