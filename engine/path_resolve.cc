// Source and destination resolution: the user's path texts become absolute paths in the work
// buffers, each source is classed as copied whole or by its contents, impossible jobs are
// refused, and the properties of the volumes involved are recorded.
//
// Contents or whole directory: a destination written with a trailing '/' ("/backup/"), or a
// job with several sources, receives every source directory as a subdirectory; otherwise a
// single source directory's contents go straight into the destination. "/" itself is always
// copied by its contents, but any other mount point is an ordinary directory here, so
// "/mnt/usb" copied into "/backup/" becomes "/backup/usb". A symbolic link to a directory is
// copied as the link unless links are to be followed. Deletion keeps the mount-point rule: the
// contents of a mount point are deleted, the mount point stays.
//
// Copying onto itself is refused not only when the texts are equal but also when the source
// and its destination are one object through symbolic links, bind mounts or hard links (equal
// device and inode, or equal resolved paths), since writing the destination would then
// truncate the source. Sync and Move, which remove entries, are refused the same way when the
// destination lies in the source's subtree or the source lies in the directory that receives
// it.
//
// Called from RegisterJob on the driver's thread before any job thread runs, and again by the
// read thread (InitSrcPath, for every source before it is scanned) or the delete thread
// (InitDeletePath). Errors before the job runs are fatal; later the error mode decides, except
// for the refusals of a copy onto itself and of overlapping Sync and Move jobs, which always
// stop.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "engine/job_kind.h"
#include "engine/tarnwick.h"
#include "foundation/res_strings.h"
#include "foundation/units.h"
#include "platform/debug_log.h"
#include "foundation/utf.h"
#include "platform/file_ops.h"
#include "platform/mount_table.h"
#include "platform/paths.h"
#include "platform/volume_info.h"

namespace {

constexpr uint32_t kAccessSystemSecurity = 0x1000000;
constexpr int64_t kIoSizeStep = 256 * 1024;
constexpr int64_t kMinTimeGrace = 10000;         // 1 ms in 100-ns units
constexpr int64_t kWholeSecondGrace = 10000000;  // 1 s

constexpr uint32_t kFineTimeKinds = VT_NTFS | VT_REFS | VT_POSIX;

constexpr const wchar_t* kDstInsideSrc = L"Can not sync a directory into its own subdirectory";
constexpr const wchar_t* kMoveThroughLink =
    L"Not moved: the source is a link to a directory (name the directory itself to move it)";
constexpr const wchar_t* kSrcInsideDst =
    L"Source is inside the destination directory it would be synced or moved to";

// Drops trailing separators except that of "/" itself: "/data/src/" names the same directory
// as "/data/src". Returns the new length.
int TrimTrailingSeparators(wchar_t* path) {
  size_t len = wcslen(path);
  while (len > 1 && path[len - 1] == L'/') path[--len] = 0;
  return static_cast<int>(len);
}

// The directory part of a full path whose last component begins at nameOffset, without its
// trailing separator ("/a/b/c" with the offset of "c" gives "/a/b"; "/c" gives "/").
std::wstring DirPart(const wchar_t* path, size_t nameOffset) {
  std::wstring dir(path, nameOffset);
  if (dir.size() > 1 && dir.back() == L'/') dir.pop_back();
  return dir;
}

bool SameIdentity(const std::wstring& a, bool followA, const std::wstring& b, bool followB) {
  plat::FileIdentity ia, ib;
  return plat::GetFileIdentity(a.c_str(), followA, &ia) &&
         plat::GetFileIdentity(b.c_str(), followB, &ib) && ia == ib;
}

bool SameRealPath(const std::wstring& a, const std::wstring& b) {
  std::wstring ra, rb;
  return plat::GetRealPath(a.c_str(), &ra) && plat::GetRealPath(b.c_str(), &rb) && ra == rb;
}

// Whether the source (its directory srcDir and last component name) and the destination
// (dstDir, the same name) are one object although their texts differ. A name of "*" stands for
// a directory's contents: then the two directories are compared. followSrc is false when the
// source is a link that is copied as a link.
bool SameObjectByIdentity(const std::wstring& srcDir, const std::wstring& dstDir,
                          const std::wstring& name, bool followSrc) {
  if (SameIdentity(srcDir, true, dstDir, true) || SameRealPath(srcDir, dstDir)) return true;
  if (name == L"*") return false;
  const auto join = [](const std::wstring& dir, const std::wstring& n) {
    return dir == L"/" ? dir + n : dir + L"/" + n;
  };
  // A hard link, or a link in the destination that leads to the source.
  return SameIdentity(join(srcDir, name), followSrc, join(dstDir, name), true);
}

// Whether the directory `inner` lies inside the directory `outer` (or is it), judged by the
// objects along inner's resolved path, so that links and bind mounts are seen through. False
// when either does not exist.
bool InsideByIdentity(const std::wstring& outer, const std::wstring& inner) {
  plat::FileIdentity target;
  if (!plat::GetFileIdentity(outer.c_str(), true, &target)) return false;
  std::wstring cur;
  if (!plat::GetRealPath(inner.c_str(), &cur)) return false;
  for (;;) {
    plat::FileIdentity id;
    if (plat::GetFileIdentity(cur.c_str(), true, &id) && id == target) return true;
    if (cur == L"/" || cur.empty()) return false;
    std::wstring up;
    if (!ParentDir(cur, &up) || up == cur) return false;
    cur = std::move(up);
  }
}

// Where path lies within its file system: the mounted directory of the mount that holds it
// (or its nearest existing parent) and the rest of the path below the mount point. False when
// no mount is found.
bool FileSystemPlace(const std::wstring& path, uint32_t* major, uint32_t* minor,
                     std::wstring* inside) {
  std::wstring cur;
  if (!plat::GetRealPath(path.c_str(), &cur)) return false;
  std::wstring rest;
  plat::MountEntry mount;
  while (!plat::MountOfPath(cur.c_str(), &mount)) {
    std::wstring up;
    if (!plat::IsNotFound(plat::LastError()) || !ParentDir(cur, &up) || up == cur) return false;
    rest = cur.substr(up.size() == 1 ? 1 : up.size() + 1) + (rest.empty() ? L"" : L"/" + rest);
    cur = std::move(up);
  }
  const std::wstring point = utf::Decode(mount.mountPoint);
  std::wstring below = cur.size() > point.size() ? cur.substr(point.size()) : L"";
  if (!rest.empty()) below += L"/" + rest;
  *inside = utf::Decode(mount.root) + below;
  while (inside->size() > 1 && inside->back() == L'/') inside->pop_back();
  *major = mount.major;
  *minor = mount.minor;
  return true;
}

// "path lies in the directory dir or is it" for paths inside one file system.
bool WithinPlace(const std::wstring& path, const std::wstring& dir) {
  return dir == L"/" || path == dir || path.compare(0, dir.size() + 1, dir + L"/") == 0;
}

// Whether the directory `inner` lies inside the directory `outer` (or is it) within one file
// system, whatever mounts show them where: a bind mount of a source's subdirectory is inside
// that source, though no path or parent leads from one to the other.
bool InsideByFileSystem(const std::wstring& outer, const std::wstring& inner) {
  uint32_t outerMajor, outerMinor, innerMajor, innerMinor;
  std::wstring outerPlace, innerPlace;
  if (!FileSystemPlace(outer, &outerMajor, &outerMinor, &outerPlace) ||
      !FileSystemPlace(inner, &innerMajor, &innerMinor, &innerPlace)) {
    return false;
  }
  if (outerMajor != innerMajor || outerMinor != innerMinor) return false;
  return WithinPlace(innerPlace, outerPlace);
}

// Whether a mount below the directory `outer` shows a part of the file system holding `inner`
// that holds `inner` or lies inside it: the tree below `outer` then reaches `inner` through
// that mount (a destination bind-mounted inside its own source).
bool ReachedThroughMountBelow(const std::wstring& outer, const std::wstring& inner) {
  std::wstring outerReal;
  uint32_t major = 0, minor = 0;
  std::wstring place;
  std::vector<plat::MountEntry> mounts;
  if (!plat::GetRealPath(outer.c_str(), &outerReal) ||
      !FileSystemPlace(inner, &major, &minor, &place) || !plat::ReadMountTable(&mounts)) {
    return false;
  }
  const std::wstring below = outerReal == L"/" ? outerReal : outerReal + L"/";
  for (const plat::MountEntry& mount : mounts) {
    const std::wstring point = utf::Decode(mount.mountPoint);
    if (point.size() <= below.size() || point.compare(0, below.size(), below) != 0) continue;
    if (mount.major != major || mount.minor != minor) continue;
    std::wstring root = utf::Decode(mount.root);
    while (root.size() > 1 && root.back() == L'/') root.pop_back();
    if (WithinPlace(place, root) || WithinPlace(root, place)) return true;
  }
  return false;
}

// The root of the volume holding what path leads to: a final link is followed.
bool RootThrough(const wchar_t* path, std::wstring* root) {
  std::wstring real;
  if (plat::GetRealPath(path, &real)) return PathRoot(real, root);
  return PathRoot(std::wstring_view(path), root);
}

// "text begins with the directory dir, followed by the end or a separator".
bool BeginsWithDir(const wchar_t* text, const std::wstring& dir) {
  if (wcsncmp(text, dir.c_str(), dir.size()) != 0) return false;
  const wchar_t next = text[dir.size()];
  return next == 0 || next == L'/' || (!dir.empty() && dir.back() == L'/');
}

}  // namespace

int Tarnwick::FullPathOf(const wchar_t* given, wchar_t* buf, uint32_t stopFlag) {
  int len = FullPathName(given, buf, kMaxLongPath + 1, nullptr);
  if (len <= 0 || len > kMaxLongPath) {
    if (len > kMaxLongPath) plat::SetLastError(ENAMETOOLONG);
    buf[0] = 0;
    ConfirmErr(L"GetFullPathName", given, stopFlag);
    return 0;
  }
  FromLongPath(buf, buf);
  return len;
}

bool Tarnwick::InitDstPath() {
  const uint32_t stop = mainThread.Exists() ? 0 : CEF_STOP;
  const wchar_t* given = dstList.Path(0);
  if (!given) given = L"";
  wchar_t* buf = dstPath.get();

  int len = FullPathOf(given, buf, stop);
  if (len == 0) return false;
  // Everything is written below the directory the destination leads to, also through a link.
  if (!RootThrough(buf, &dstRoot)) {
    ConfirmErr(L"GetFullPathName", buf, stop);
    return false;
  }
  dstPrefixLen = ToLongPath(buf, buf);

  // The attributes of the object itself: "/dst/" with a trailing separator must not slip past
  // a file named dst as "not found".
  std::wstring object(buf);
  while (object.size() > 1 && object.back() == L'/') object.pop_back();
  const uint32_t attr = plat::GetFileAttributesW(object.c_str());
  if (attr == plat::INVALID_FILE_ATTRIBUTES) {
    // Nothing can exist in a destination that does not exist: no comparison is needed, except
    // by a job whose comparison is its work, which then finds every copy missing.
    if (plat::IsNotFound(plat::LastError()) && !JobKindOf(state.job.mode).verifies) {
      state.job.overwrite = OW_ALWAYS;
    }
  } else if (!(attr & plat::FILE_ATTRIBUTE_DIRECTORY)) {
    ConfirmErr(L"Not a directory", buf + dstPrefixLen, CEF_STOP | CEF_NOSYSMSG);
    return false;
  }

  const bool hadSeparator = buf[len - 1] == L'/';
  len = JoinPath(buf, nullptr, L"", kPathBufLen);
  copyIntoDst = hadSeparator || srcList.Count() > 1;
  dstBaseLen = len;

  dstTraits = GetVolumeTraits(dstRoot);
  // Where the destination ignores case, two names that differ only in case are one file there:
  // the destination (or its nearest existing directory while it does not exist) is asked.
  std::wstring asked;
  const bool askable = LongestExistingPart(object, &asked);
  if (askable && plat::IgnoresNameCase(asked.c_str())) dstTraits |= VT_CASE_INSENSITIVE;
  // A destination that refuses second names gets each name of a linked file as a copy of its
  // own, rather than a failed link and a missing file.
  if (askable && (state.job.flags & JF_RESTORE_HARDLINK) && (dstTraits & VT_HARDLINK) &&
      !plat::KeepsHardLinks(asked.c_str())) {
    dstTraits &= ~VT_HARDLINK;
  }
  dstAllocUnit = GetAllocUnit(dstRoot, &dstSectorSize);

  const JobSpec& job = state.job;
  if (dstTraits & VT_REMOTE) {
    nbMinSize = INT64_MAX;
  } else {
    nbMinSize = (dstTraits & kFineTimeKinds) ? job.nbMinSizeNtfs : job.nbMinSizeFat;
  }
  DebugPrintW(L"minSize = %lld (ntfs=%lld fat=%lld)\n", static_cast<long long>(nbMinSize),
              static_cast<long long>(job.nbMinSizeNtfs), static_cast<long long>(job.nbMinSizeFat));

  wmemcpy(confirmPath.get(), buf, static_cast<size_t>(len) + 1);
  if (filters.filterFlags()) filters.ResetDepth(buf, static_cast<uint32_t>(dstBaseLen));
  return true;
}

bool Tarnwick::InitSrcPath(int index, bool* sameDriveOut) {
  if (sameDriveOut) *sameDriveOut = isSameDrive;
  const uint32_t stop = mainThread.Exists() ? 0 : CEF_STOP;
  const JobSpec& job = state.job;
  const uint64_t flags = job.flags;
  const wchar_t* given = srcList.Path(index);
  if (!given) given = L"";
  wchar_t* buf = srcPath.get();

  // 1. The full path and its volume root.
  int len = FullPathOf(given, buf, stop);
  if (len == 0) return false;
  const bool namedAsDir = len > 1 && buf[len - 1] == L'/';
  len = TrimTrailingSeparators(buf);
  const uint32_t attr = plat::GetFileAttributesW(buf);
  const bool exists = attr != plat::INVALID_FILE_ATTRIBUTES;
  const bool isDir = exists && (attr & plat::FILE_ATTRIBUTE_DIRECTORY);
  // "link/" names the directory the link leads to, as everywhere on this system: the copy is
  // of that directory (under the link's name), not of the link.
  const bool followsLink = namedAsDir && isDir && (attr & plat::FILE_ATTRIBUTE_REPARSE_POINT);
  const bool isLink = exists && (attr & plat::FILE_ATTRIBUTE_REPARSE_POINT) && !followsLink;
  if (followsLink && job.mode == JOB_MOVE) {
    // A move removes what it copied without following links: it would remove nothing here.
    ConfirmErr(kMoveThroughLink, buf + srcPrefixLen, stop | CEF_NOSYSMSG);
    return false;
  }
  const bool linkAsLink = isLink && !(flags & JF_FOLLOW_REPARSE);
  // The volume that is read: a link copied as a link lives on its own directory's volume, a
  // followed one leads to its target's.
  std::wstring root;
  if (!(linkAsLink ? PathRoot(std::wstring_view(buf), &root) : RootThrough(buf, &root))) {
    ConfirmErr(L"GetFullPathName", buf, stop);
    return false;
  }
  srcPrefixLen = ToLongPath(buf, buf);

  // 2. Whole directory or contents. Only "/" counts as a volume root here.
  bool wholeDir = false;
  if (isDir) {
    const bool volumeRoot = len == 1 && buf[0] == L'/';
    if (!volumeRoot && (copyIntoDst || linkAsLink)) {
      wholeDir = true;
    } else {
      len = JoinPath(buf, nullptr, L"*", kPathBufLen);
    }
  }

  // 3. The last component.
  std::vector<wchar_t> tmp(kPathBufLen);
  wchar_t* filePart = nullptr;
  const int tmpLen = FullPathName(buf, tmp.data(), kPathBufLen, &filePart);
  if (tmpLen <= 0 || tmpLen >= kPathBufLen || !filePart) {
    ConfirmErr(L"GetFullPathName2", buf + srcPrefixLen,
               stop | (tmpLen > 0 && tmpLen < kPathBufLen ? CEF_NOSYSMSG : 0));
    return false;
  }
  const size_t nameOffset = static_cast<size_t>(filePart - tmp.data());
  const std::wstring name(filePart);

  // 4. Copy onto itself.
  std::wstring dstBase(dstPath.get(), static_cast<size_t>(std::max(dstBaseLen, 0)));
  if (job.mode != JOB_VERIFY_INFO_READ && job.mode != JOB_VERIFY_INFO_CHECK) {
    wchar_t* confirm = confirmPath.get();
    wmemcpy(confirm, dstBase.c_str(), dstBase.size() + 1);
    JoinPath(confirm, nullptr, filePart, kPathBufLen);
    const std::wstring srcDir = DirPart(tmp.data(), nameOffset);
    const std::wstring dstDir = DirPart(dstBase.c_str(), dstBase.size());
    const bool identical =
        wcscmp(tmp.data(), confirm) == 0 ||
        (!dstBase.empty() && SameObjectByIdentity(srcDir, dstDir, name, !linkAsLink));
    if (identical) {
      if (job.mode == JOB_COPY && (flags & JF_SAMEDIR_RENAME)) {
        wmemcpy(confirm, dstBase.c_str(), dstBase.size() + 1);
        JoinPath(confirm, nullptr, L"*", kPathBufLen);
        isRenameCopy = true;
      } else {
        ConfirmErr(LoadResString(47), dstBase.c_str() + dstPrefixLen, CEF_STOP | CEF_NOSYSMSG);
        return false;
      }
    } else {
      isRenameCopy = false;
    }

    // 5. Jobs that remove what the destination holds beyond the source (Sync) or the source
    // itself (Move) must not overlap with it either way: a destination inside the source is
    // read while it is written, and a source inside the directory that mirrors it is an extra
    // destination entry, deleted while it is being read.
    if ((job.mode == JOB_MOVE || job.mode == JOB_SYNC) && isDir && !isLink) {
      std::wstring srcDirText(tmp.data(), static_cast<size_t>(tmpLen));
      if (name == L"*") srcDirText.resize(nameOffset > 0 ? nameOffset - 1 : 0);
      if (srcDirText.empty()) srcDirText = L"/";
      if (BeginsWithDir(confirm, srcDirText) || InsideByIdentity(srcDirText, dstDir) ||
          InsideByFileSystem(srcDirText, dstDir) || ReachedThroughMountBelow(srcDirText, dstDir)) {
        if (job.mode == JOB_MOVE) {
          ConfirmErr(LoadResString(48), buf + srcPrefixLen, CEF_STOP | CEF_NOSYSMSG);
        } else {
          ConfirmErr(kDstInsideSrc, srcDirText.c_str() + srcPrefixLen, CEF_STOP | CEF_NOSYSMSG);
        }
        return false;
      }
      const std::wstring mirror = name == L"*" ? dstDir : std::wstring(confirm);
      if (BeginsWithDir(srcDirText.c_str(), mirror) || InsideByIdentity(mirror, srcDirText) ||
          InsideByFileSystem(mirror, srcDirText)) {
        ConfirmErr(kSrcInsideDst, srcDirText.c_str() + srcPrefixLen, CEF_STOP | CEF_NOSYSMSG);
        return false;
      }
    }
  }

  // 6. The base directory and the source's filters.
  if (!wholeDir) tmp[nameOffset] = 0;
  if (!filters.RegisterRegFilter(std::wstring_view(tmp.data()), wholeDir ? 1 : 0, index)) {
    return false;
  }
  tmp[nameOffset] = 0;
  srcBaseLen = static_cast<int>(nameOffset);
  if (sources.size() <= static_cast<size_t>(index)) sources.resize(static_cast<size_t>(index) + 1);
  SourceRecord& record = sources[static_cast<size_t>(index)];
  record.base.assign(tmp.data(), nameOffset);
  record.prefixLen = srcPrefixLen;
  record.wholeDir = wholeDir;
  record.allEntries = isDir && !wholeDir;
  record.root = root;
  record.dstName = name;
  record.followsLink = followsLink;

  // 7. The source volume's properties, when it is another volume than last time.
  if (root != srcPropRoot) {
    srcPropRoot = root;
    srcTraits = GetVolumeTraits(root);
    srcAllocUnit = GetAllocUnit(root, &srcSectorSize);
    ioAlignUnit = std::max(srcAllocUnit, dstAllocUnit);
    memAlign = std::max({srcSectorSize, dstSectorSize, 4096u});

    if (flags & JF_FIX_SAMEDISK) {
      isSameDrive = true;
    } else if (flags & JF_FIX_DIFFDISK) {
      isSameDrive = false;
    } else {
      const int srcSlot = drives.DriveSlotOf(root.c_str());
      const int dstSlot = drives.DriveSlotOf(dstRoot.c_str());
      const bool oneDisk = srcSlot == dstSlot ||
                           (srcSlot >= 0 && dstSlot >= 0 && drives.SameDevice(srcSlot, dstSlot));
      // Taking turns saves a disk's head from moving between the two places. A disk without
      // seek penalty, or a hypervisor's disk (measured: its reads and writes overlap well
      // whatever it says of itself), does better with both at once.
      const uint64_t seekFree = DF_NO_SEEK_PENALTY | DF_VIRTUAL_DISK;
      isSameDrive = oneDisk && !(srcSlot >= 0 && (drives.Flags(srcSlot) & seekFree));
    }

    enableAcl = (flags & JF_WITH_ACL) && (srcTraits & VT_ACL) && (dstTraits & VT_ACL);
    // Attributes are read wherever the source keeps them: a destination that cannot hold
    // them refuses each one, and the copy that lost them is reported rather than passed.
    enableStream = (flags & JF_WITH_ALTSTREAM) && (srcTraits & VT_STREAMS);
    const bool anyRemote = ((srcTraits | dstTraits) & VT_REMOTE) != 0;
    sysSecurityAccess = (hasSecurityPriv && enableAcl && !(flags & JF_NO_SACL) && !anyRemote &&
                         (srcTraits & VT_REPARSE) && (dstTraits & VT_REPARSE))
                            ? kAccessSystemSecurity
                            : 0;

    // Reading and writing one disk take turns, so each may use the whole buffer; on two disks
    // they run side by side and each piece is kept smaller.
    const int64_t limit = isSameDrive ? job.bufSize : job.bufSize / 4;
    maxReadSize = RoundDown(std::max(std::min(limit, maxReadSize), kIoSizeStep), kIoSizeStep);
    maxWriteSize = std::min(maxWriteSize, maxReadSize);
    maxDigestReadSize = std::min(maxDigestReadSize, maxReadSize);

    // Times compare exactly only between volumes that keep fine UTC times locally; a
    // destination that keeps whole seconds would otherwise make every file with a fraction
    // look changed on every run.
    timeGrace = job.timeGrace;
    if (!(srcTraits & kFineTimeKinds) || !(dstTraits & kFineTimeKinds) || anyRemote) {
      timeGrace = std::max(timeGrace, kMinTimeGrace);
    } else if ((srcTraits & VT_POSIX) && (dstTraits & VT_POSIX) &&
               plat::KeepsWholeSecondTimes(dstRoot.c_str()) &&
               !plat::KeepsWholeSecondTimes(root.c_str())) {
      timeGrace = std::max(timeGrace, kWholeSecondGrace);
    }
    if (sameDriveOut) *sameDriveOut = isSameDrive;
  }

  if (filters.filterFlags()) {
    filters.ResetDepth(buf, static_cast<uint32_t>(srcBaseLen));
    filters.ResetDepth(dstPath.get(), static_cast<uint32_t>(dstBaseLen));
  }
  DebugPrintW(L"srcSector=%d/%d, dstSector=%d/%d memAlign=%d, wtrunc=%d\n", srcAllocUnit,
              srcSectorSize, dstAllocUnit, dstSectorSize, memAlign,
              (flags & JF_WRITE_TRUNCATE) ? 1 : 0);
  return true;
}

bool Tarnwick::InitDeletePath(int index) {
  const uint32_t stop = mainThread.Exists() ? 0 : CEF_STOP;
  const JobSpec& job = state.job;
  const bool wipe = (job.flags & (JF_WIPE_DEL | JF_WIPE_DEL_NSA)) != 0;
  const wchar_t* given = srcList.Path(index);
  if (!given) given = L"";
  wchar_t* buf = dstPath.get();

  int len = FullPathOf(given, buf, stop);
  if (len == 0) return false;
  if (!PathRoot(std::wstring_view(buf), &dstRoot)) {
    ConfirmErr(L"GetFullPathName", buf, stop);
    return false;
  }
  dstPrefixLen = ToLongPath(buf, buf);
  len = TrimTrailingSeparators(buf);

  if (wipe) {
    dstTraits = GetVolumeTraits(dstRoot);
    dstAllocUnit = GetAllocUnit(dstRoot, &dstSectorSize);
    nbMinSize = (dstTraits & kFineTimeKinds) ? job.nbMinSizeNtfs : job.nbMinSizeFat;
  }

  // A mount point's contents are deleted and the mount point stays; any other directory goes
  // with its contents.
  const uint32_t attr = plat::GetFileAttributesW(buf);
  const bool isDir =
      attr != plat::INVALID_FILE_ATTRIBUTES && (attr & plat::FILE_ATTRIBUTE_DIRECTORY);
  const bool isLink =
      attr != plat::INVALID_FILE_ATTRIBUTES && (attr & plat::FILE_ATTRIBUTE_REPARSE_POINT);
  bool wholeDir = false;
  if (isDir) {
    const bool volumeRoot =
        !isLink && (std::wstring(buf) + L"/" == dstRoot || wcscmp(buf, L"/") == 0);
    if (volumeRoot) {
      len = JoinPath(buf, nullptr, L"*", kPathBufLen);
    } else {
      wholeDir = true;
    }
  }

  std::vector<wchar_t> tmp(kPathBufLen);
  wchar_t* filePart = nullptr;
  const int tmpLen = FullPathName(buf, tmp.data(), kPathBufLen, &filePart);
  if (tmpLen <= 0 || tmpLen >= kPathBufLen || !filePart) {
    ConfirmErr(L"GetFullPathName3", buf + dstPrefixLen,
               stop | (tmpLen > 0 && tmpLen < kPathBufLen ? CEF_NOSYSMSG : 0));
    return false;
  }
  const size_t nameOffset = static_cast<size_t>(filePart - tmp.data());

  // The filters' base is the directory whose entries are matched: the deleted directory
  // itself (one level down) when it goes as a whole, else the directory holding the target.
  if (!wholeDir) tmp[nameOffset] = 0;
  if (!filters.RegisterRegFilter(std::wstring_view(tmp.data()), wholeDir ? 1 : 0, index)) {
    return false;
  }
  tmp[nameOffset] = 0;
  dstBaseLen = static_cast<int>(nameOffset);
  if (sources.size() <= static_cast<size_t>(index)) sources.resize(static_cast<size_t>(index) + 1);
  SourceRecord& record = sources[static_cast<size_t>(index)];
  record.base.assign(tmp.data(), nameOffset);
  record.prefixLen = dstPrefixLen;
  record.wholeDir = wholeDir;
  record.allEntries = isDir && !wholeDir;
  record.root = dstRoot;

  if (wipe) {
    wmemcpy(confirmPath.get(), buf, static_cast<size_t>(len) + 1);
    maxWriteSize = std::max(std::min(job.bufSize, maxWriteSize), kIoSizeStep);
  }
  if (filters.filterFlags()) filters.ResetDepth(buf, static_cast<uint32_t>(dstBaseLen));
  return true;
}

void Tarnwick::RegisterDrive(const wchar_t* path) {
  std::wstring full, root;
  if (!path || !FullPath(path, &full)) return;
  if (!PathRoot(full, &root)) return;
  const int slot = drives.DriveSlotOf(root.c_str());
  if (slot >= 0) driveMask |= uint64_t{1} << (slot % 64);
}
