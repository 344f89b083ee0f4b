/*
 * Keeps a last error for each thread and translates between platform-neutral conditions and errno
 * values. Failing calls store a code through FailWithErrno or SetLastError, and callers read it
 * with LastError and test it with Is. The two directions differ: ErrorFor picks a single code for
 * a condition, while Is accepts each code that counts as that condition. A code from ErrorFor
 * always passes Is for the condition it was made from.
 */
#include "platform/error.h"

#include <errno.h>
#include <string.h>

namespace plat {

namespace {

// Starts at 0 in each thread, and a failure must be read on the thread where it happened. Nothing
// here clears it on success, so it means something only after a call has failed.
thread_local Error lastError = 0;

}  // namespace

Error LastError() { return lastError; }

void SetLastError(Error err) { lastError = err; }

// The condition itself is not kept: after ERROR_ALREADY_EXISTS, LastError gives EEXIST, to be
// tested with Is.
void SetLastError(Condition cond) { lastError = ErrorFor(cond); }

// Cannot be reversed, since conditions share codes: ERROR_INVALID_PARAMETER and ERROR_INVALID_NAME
// both become EINVAL.
Error ErrorFor(Condition cond) {
  switch (cond) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND: return ENOENT;
    case ERROR_PATH_NOT_FOUND: return ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_NO_MORE_FILES: return kErrNoMoreFiles;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_SHARING_VIOLATION: return ETXTBSY;
    case ERROR_NOT_SUPPORTED: return EOPNOTSUPP;
    case ERROR_NETNAME_DELETED: return ESTALE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_BUSY: return EBUSY;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    case ERROR_OPERATION_ABORTED: return ECANCELED;
    case ERROR_IO_PENDING: return kErrIoPending;
    case ERROR_IO_DEVICE: return EIO;
    case ERROR_NO_SYSTEM_RESOURCES: return ENOBUFS;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
  }
  return EINVAL;
}

// Must run before another call can change errno. The constant false lets a caller fail in one
// statement, "return FailWithErrno();".
bool FailWithErrno() {
  lastError = static_cast<Error>(errno);
  return false;
}

// One code may match several conditions, so the order of a caller's tests matters: ENOMEM is both
// ERROR_NOT_ENOUGH_MEMORY and ERROR_NO_SYSTEM_RESOURCES.
bool Is(Error err, Condition cond) {
  switch (cond) {
    case ERROR_SUCCESS: return err == 0;
    case ERROR_FILE_NOT_FOUND: return err == ENOENT || err == ENODATA;
    case ERROR_PATH_NOT_FOUND: return err == ENOTDIR;
    case ERROR_TOO_MANY_OPEN_FILES: return err == EMFILE || err == ENFILE;
    // EISDIR is what Linux reports for unlink on a directory, so that case counts as denied access
    // too.
    case ERROR_ACCESS_DENIED: return err == EACCES || err == EPERM || err == EISDIR;
    case ERROR_NOT_ENOUGH_MEMORY: return err == ENOMEM;
    case ERROR_NOT_SAME_DEVICE: return err == EXDEV;
    case ERROR_NO_MORE_FILES: return err == kErrNoMoreFiles;
    case ERROR_WRITE_PROTECT: return err == EROFS;
    case ERROR_SHARING_VIOLATION: return err == ETXTBSY;
    case ERROR_NOT_SUPPORTED: return err == EOPNOTSUPP || err == ENOTTY;
    case ERROR_NETNAME_DELETED: return err == ESTALE || err == ETIMEDOUT || err == EHOSTDOWN;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return err == EEXIST;
    case ERROR_INVALID_PARAMETER: return err == EINVAL;
    case ERROR_DISK_FULL: return err == ENOSPC || err == EDQUOT;
    case ERROR_INVALID_NAME: return err == EINVAL || err == EILSEQ;
    // POSIX lets rmdir report a directory with entries as either code. EEXIST therefore also
    // matches ERROR_ALREADY_EXISTS.
    case ERROR_DIR_NOT_EMPTY: return err == ENOTEMPTY || err == EEXIST;
    case ERROR_BUSY: return err == EBUSY;
    case ERROR_FILENAME_EXCED_RANGE: return err == ENAMETOOLONG;
    case ERROR_FILE_TOO_LARGE: return err == EFBIG;
    case ERROR_OPERATION_ABORTED: return err == ECANCELED;
    case ERROR_IO_PENDING: return err == kErrIoPending;
    case ERROR_IO_DEVICE: return err == EIO;
    case ERROR_NO_SYSTEM_RESOURCES: return err == ENOMEM || err == ENOBUFS;
    case ERROR_CANT_RESOLVE_FILENAME: return err == ELOOP;
  }
  return false;
}

// Covers a missing name (ENOENT) and a path that goes through something other than a directory
// (ENOTDIR), such as "/a/file/x" where "file" is a regular file.
bool IsNotFound(Error err) {
  return Is(err, ERROR_FILE_NOT_FOUND) || Is(err, ERROR_PATH_NOT_FOUND);
}

std::string ErrorText(Error err) {
  // The program's own two codes are answered first, as strerror_r has no text for them.
  if (err == kErrNoMoreFiles) return "There are no more files.";
  if (err == kErrIoPending) return "Overlapped I/O operation is in progress.";
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in buf.
  const char* text = strerror_r(static_cast<int>(err), buf, sizeof buf);
  std::string out = text ? text : "Unknown error";
  out += '.';
  return out;
}

}  // namespace plat
