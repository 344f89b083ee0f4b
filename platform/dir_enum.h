// Directory listing for the scan: the entries of one directory with the type the listing
// itself gives, and the full status of an entry only when the caller asks for it, so that
// entries a filter leaves out by name are never examined further.
//
// Names are the file system's bytes decoded with utf::Decode, so every name (also one that is
// not UTF-8) encodes back to the same bytes. "." and ".." are never returned. A directory path
// may be longer than one system call takes. Entries are examined as themselves (a link as a
// link) unless the caller asks to follow links.
//
// A DirEnum belongs to one thread at a time; it keeps a 1 MiB listing buffer for its whole life,
// so one object should be reused for many directories. Calls return a success flag and leave
// plat::LastError(); the end of a listing is the pseudo error kErrNoMoreFiles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_ops.h"

namespace plat {

// What the system says about one object.
struct EntryStat {
  uint32_t mode = 0;  // type and permission bits
  uint32_t uid = 0, gid = 0;
  uint32_t nlink = 0;
  uint64_t size = 0;
  uint64_t blocks = 0;  // 512-byte units allocated
  uint64_t dev = 0, ino = 0;
  uint64_t rdev = 0;  // the device a character or block device node stands for
  int64_t atimeSec = 0, mtimeSec = 0, btimeSec = 0;
  uint32_t atimeNsec = 0, mtimeNsec = 0, btimeNsec = 0;
  bool hasBtime = false;  // the file system reported a birth time
};

// The type bits of EntryStat::mode.
bool ModeIsDir(uint32_t mode);
bool ModeIsRegular(uint32_t mode);
bool ModeIsLink(uint32_t mode);

// The type a listing reports without examining the entry.
enum class EntryType : uint8_t { Unknown, File, Dir, Link, Special };

class DirEnum {
 public:
  DirEnum();
  ~DirEnum();
  DirEnum(const DirEnum&) = delete;
  DirEnum& operator=(const DirEnum&) = delete;

  // Opens the directory at path (a final link to a directory is followed, as the kernel
  // resolves paths). Closes any directory opened before.
  bool Open(const wchar_t* path);
  // Opens the directory rel (relative; "" is base itself) below the directory handle base,
  // following no symbolic link on the way and never leaving base: a directory on the way that
  // was swapped for a link fails (ERROR_CANT_RESOLVE_FILENAME or ERROR_PATH_NOT_FOUND) rather
  // than listing another one.
  bool OpenBeneath(FileHandle base, const wchar_t* rel);
  // Lists the directory already open as dir (the caller keeps its handle), from its start.
  bool OpenHandle(FileHandle dir);
  // Moves to the next entry. False at the end (LastError() = kErrNoMoreFiles) or on a failed
  // read of the directory.
  bool Next();
  // The current entry.
  const std::wstring& Name() const { return name_; }
  EntryType Type() const { return type_; }
  // Examines the current entry: the entry itself, or with followLink what a link leads to.
  // Fails with ERROR_FILE_NOT_FOUND when the entry has gone since it was listed.
  bool Stat(EntryStat* st, bool followLink);
  void Close();

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  long len_ = 0;
  long pos_ = 0;
  const char* rawName_ = nullptr;
  std::wstring name_;
  EntryType type_ = EntryType::Unknown;
};

// Examines the object at path (any length): the object itself, or what a link leads to.
bool StatPath(const wchar_t* path, bool followLink, EntryStat* st);
// Examines the entry `name` of the open directory dir itself (a link as a link).
bool StatEntryAt(FileHandle dir, const wchar_t* name, EntryStat* st);

}  // namespace plat
