// Process-wide settings the program makes once at start-up, before any thread starts.
#pragma once

namespace plat {

// A reader that goes away (twk ... | head) must not kill the program in the middle of a job:
// writes to a closed pipe then fail with an error instead of raising a signal. The ignored
// disposition is inherited by programs started later: their spawn must set it back to the
// default (POSIX_SPAWN_SETSIGDEF with SIGPIPE).
void IgnoreBrokenPipe();

// Raises the soft limit of open files to the hard limit, so that a job's many open files and
// the descriptors of its threads fit. False (and the limit unchanged) when the system refuses.
bool RaiseOpenFileLimit();

// The soft limit of open files before RaiseOpenFileLimit raised it (programs the finish
// actions start get it back); 0 when it was not raised.
unsigned long long StartupOpenFileSoftLimit();

// The soft and hard limits of open files (for tests and diagnostics); false when unknown.
bool OpenFileLimits(unsigned long long* soft, unsigned long long* hard);

}  // namespace plat
