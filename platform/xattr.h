// Extended attributes of files, directories and links: listing, reading, writing and removing
// them, on an open handle or on a path.
//
// Two forms of every call: the handle form (an open descriptor of a file or directory) and the
// path form, where followLink says whether a final symbolic link is followed or the link itself
// is meant. Paths are wide text encoded with utf::Encode and may be longer than the system's
// per-call limit. Names are the system's byte strings ("user.comment", "system.posix_acl_access");
// values are bytes.
//
// Sizes: a value or a name list is read by asking for its size first; when it grows between the
// size query and the read (ERANGE) the read is repeated with the new size, so a caller never sees
// a cut value.
//
// Every call is safe from any thread. A call returns a success flag and leaves plat::LastError()
// on failure: ERROR_FILE_NOT_FOUND for a missing attribute (ENODATA), ERROR_NOT_SUPPORTED where
// the file system keeps no attributes of that namespace (EOPNOTSUPP), ERROR_ACCESS_DENIED for a
// namespace the caller may not touch, ERROR_DISK_FULL when the attribute block is full.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_ops.h"

namespace plat {

// SetXattr flags.
enum XattrSetMode : int {
  XATTR_SET_ANY = 0,      // create or replace
  XATTR_SET_CREATE = 1,   // fail with ERROR_ALREADY_EXISTS when the attribute exists
  XATTR_SET_REPLACE = 2,  // fail with ERROR_FILE_NOT_FOUND when it does not
};

// The names of every attribute, in the system's order.
bool ListXattrs(FileHandle handle, std::vector<std::string>* names);
bool ListXattrs(const wchar_t* path, bool followLink, std::vector<std::string>* names);

// The whole value of one attribute.
bool GetXattr(FileHandle handle, const char* name, std::string* value);
bool GetXattr(const wchar_t* path, bool followLink, const char* name, std::string* value);

bool SetXattr(FileHandle handle, const char* name, const void* value, size_t size,
              XattrSetMode mode = XATTR_SET_ANY);
bool SetXattr(const wchar_t* path, bool followLink, const char* name, const void* value,
              size_t size, XattrSetMode mode = XATTR_SET_ANY);

bool RemoveXattr(FileHandle handle, const char* name);
bool RemoveXattr(const wchar_t* path, bool followLink, const char* name);

}  // namespace plat
