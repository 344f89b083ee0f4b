// Faults on purpose, for tests: chosen calls of the platform's own I/O fail, move fewer bytes
// than asked, or leave one wrong byte on the disk, so that the program's answer to each can be
// checked end to end.
//
// A rule names a kind of call, a file (a part or the end of its path) and which of the calls
// that match it fire (the nth and, with `times`, the following ones). The platform's I/O
// functions ask Armed() first, one relaxed load; only when rules are installed do they ask
// Fire() with the path of the file concerned. The twk program never installs rules: only the
// test program twk_faulty does, from its environment, before anything else runs. Once
// installed, the rules stay for the life of the process.
//
// Fire is safe from any thread; Install is called once, before any other thread exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace plat::fault {

enum class Call : uint8_t {
  kRead,      // one read of a file's bytes (a system call, or one completion of the ring)
  kWrite,     // one write of a file's bytes, likewise
  kAllocate,  // reserving a file's blocks before it is written
  kOpen,      // opening or creating a file
  kRename,    // a finished copy taking its name, or any rename
  kSetTime,   // setting a file's times
  kCopy,      // one piece of a copy made inside the kernel, by the copy's path. Such copies are
              // made under rules only when a rule for them is installed: the other rules would
              // not see their reads and writes.
};

enum class Action : uint8_t {
  kFail,   // the call fails with `error` and does nothing
  kShort,  // a read, write or copy moves only the first half of what was asked (whole 4 KiB
           // pages when that is at least one)
  kFlip,   // a write or copy succeeds, then one byte of what it wrote (its first) is changed on
           // disk
  kHold,   // the call waits, then goes ahead as usual: it opens the FIFO `hold` for reading
           // (the test's open of it for writing returns then: the call has been reached) and
           // reads it to its end (the test closes it: the call goes on)
};

struct Rule {
  Call call = Call::kRead;
  std::string path;     // matched as a part of the file's path (UTF-8 bytes) ...
  bool suffix = false;  // ... or only as its end
  uint64_t nth = 1;     // the first matching call that fires, counted from 1
  uint64_t times = 1;   // how many matching calls fire from there on; 0 = all of them
  Action action = Action::kFail;
  int error = 0;  // the errno value of kFail
  std::string hold;  // the FIFO of kHold
};

namespace detail {
extern std::atomic<bool> armed;
}

// Whether any rules are installed: the one check the I/O functions make on every call.
inline bool Armed() { return detail::armed.load(std::memory_order_relaxed); }

// Installs the rules for the rest of the process.
void Install(std::vector<Rule> rules);

// Whether a rule for `call` is installed.
bool Covers(Call call);

// Counts this call against every rule for `call` whose path matches; the first rule whose turn
// it is fires and is returned, nullptr when none does.
const Rule* Fire(Call call, const std::string& path);

}  // namespace plat::fault
