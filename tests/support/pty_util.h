// Runs a piece of code in a child process whose standard output and standard error are a
// pipe, a file or a pseudo-terminal, and collects the exact bytes that reach each of them.
// The terminal is put in raw mode, so that its bytes are the program's own (no LF to CR LF).
#pragma once

#include <functional>
#include <string>

namespace ptyutil {

enum class Sink { Pipe, File, Terminal };
const char* SinkName(Sink sink);

struct ChildResult {
  std::string out;    // bytes written to standard output
  std::string err;    // bytes written to standard error
  int exitCode = -1;  // fn's result, or -1 when the child did not end normally
};

// Forks, connects the streams, runs fn in the child and exits with its result (0..255).
bool RunWithStreams(Sink out, Sink err, const std::function<int()>& fn, ChildResult* result);

}  // namespace ptyutil
