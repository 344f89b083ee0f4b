// Starting other programs for the finish actions: the user's commands, a sound player, the
// service manager. Always an argument list, never a shell.
//
// A started program inherits only the standard streams (no other descriptor, such as the
// instance's liveness lock, which would keep this run "alive" for the other instances) and gets
// the default action for every signal and an empty signal mask. Driver thread only.
#pragma once

#include <string>
#include <vector>

namespace plat {

// The program that name stands for: name itself when it holds a '/', else the first match in
// the directories of PATH. False (ERROR_FILE_NOT_FOUND) when it is not an executable file.
bool FindProgram(const std::string& name, std::string* path);

// Whether path (relative to the working directory when it does not begin with '/') names a
// regular file: a document that a command may name instead of a program.
bool IsDocumentFile(const std::string& path);

struct SpawnOptions {
  int stdinFd = -1;    // standard input comes from this descriptor (else it is inherited)
  bool quiet = false;  // standard output and error go to /dev/null (else they are inherited)
  // The program gets the open-file limit this program started with, not the raised one. The
  // limit is lowered for the moment of the start: only when no other thread of this program
  // runs, since a thread opening a file then could be refused.
  bool startupFileLimit = false;
};

// Starts the program at path (as FindProgram found it) with argv (argv[0] included). The
// process id, or -1 with the reason as the last error.
int SpawnProgram(const std::string& path, const std::vector<std::string>& argv,
                 const SpawnOptions& options = {});

// Waits for a started program to end. Its exit code, 128 + the signal that ended it, or -1
// when it cannot be waited for.
int WaitForProgram(int pid);

}  // namespace plat
