// The error model of every platform call.
//
// A platform call returns a success flag (or a count, 0 meaning failure) and leaves the reason
// as the calling thread's last error: an errno value, or one of the pseudo codes above
// kPseudoBase for conditions that have no errno (end of a directory listing, an I/O still in
// flight). Callers never compare raw numbers: they ask for a condition by its Win32 name,
// Is(err, ERROR_ACCESS_DENIED), because the engine's decisions are phrased that way and one
// condition may stand for several errno values (EACCES and EPERM are both "access denied").
#pragma once

#include <cstdint>
#include <string>

namespace plat {

using Error = uint32_t;

constexpr Error kPseudoBase = 0x10000;

// Conditions, numbered as their Win32 counterparts (the numbers are for reference only). A
// condition is not an Error: the type does not convert, so a condition can never be stored where
// an errno value belongs (its number would name another errno's text). To leave a condition as
// the last error, SetLastError(Condition) stores the errno value that stands for it.
enum class Condition : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_WRITE_PROTECT = 19,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_NETNAME_DELETED = 64,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_INVALID_NAME = 123,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_BUSY = 170,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_FILE_TOO_LARGE = 223,
  ERROR_OPERATION_ABORTED = 995,
  ERROR_IO_PENDING = 997,
  ERROR_IO_DEVICE = 1117,
  ERROR_NO_SYSTEM_RESOURCES = 1450,
  ERROR_CANT_RESOLVE_FILENAME = 1921,
};
using enum Condition;

// Pseudo codes: conditions that no errno names.
constexpr Error kErrNoMoreFiles = kPseudoBase + 1;  // a listing has no further entries
constexpr Error kErrIoPending = kPseudoBase + 2;    // an asynchronous operation was submitted

Error LastError();
void SetLastError(Error err);
// Stores ErrorFor(cond).
void SetLastError(Condition cond);
// The errno value (or pseudo code) that stands for cond; Is(ErrorFor(c), c) holds for each.
Error ErrorFor(Condition cond);

// Stores errno as the last error and returns false, for `return FailWithErrno();`.
bool FailWithErrno();

// True when err is one of the values that stand for cond.
bool Is(Error err, Condition cond);
// True when err says that nothing is at the path: ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
bool IsNotFound(Error err);

// The system's text for err, ending in "." ("Permission denied."), in UTF-8.
std::string ErrorText(Error err);

}  // namespace plat
