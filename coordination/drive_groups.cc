/*
 * Turns paths into drive bits and keeps, for each bit, the group of bits that stand for the same
 * device. DriveSlotOf reduces a path to a text (device id, network name or the unknown marker),
 * hashes it to a key, obtains a bit for the key from the registry or locally, and hands both to
 * SetIdentity, which joins the groups. SameDevice, Flags and GroupMask then only read the entries.
 * Reset has to precede a job's paths, because its network mode shapes their texts.
 */
#include "coordination/drive_groups.h"

#include <cstring>

#include "coordination/instance_registry.h"
#include "foundation/case_map.h"
#include "foundation/make_hash.h"
#include "foundation/utf.h"
#include "platform/block_device.h"

namespace {

// The key of every path whose device cannot be found: such paths form one group.
constexpr char kUnknownIdentity[] = "unknown:";

}  // namespace

std::wstring NetworkIdentityText(const std::wstring& fsType, const std::wstring& source,
                                 int netDrvMode) {
  if (netDrvMode == NETDRV_COMMON) return L"#COMMON#";
  std::wstring s = source;
  for (wchar_t& c : s) {
    if (c == L'\\') c = L'/';
  }
  // A URL (WebDAV) names its server like a share does: "https://host/path" -> "//host/path".
  const size_t scheme = s.find(L"://");
  if (scheme != std::wstring::npos && scheme > 0 && s.find(L'/') == scheme + 1) {
    s.erase(0, scheme + 1);
  }

  std::wstring server, share;
  if (s.compare(0, 2, L"//") == 0) {
    // "//server/share/subdir": the share is the first two components.
    const size_t end1 = s.find(L'/', 2);
    server = s.substr(2, end1 == std::wstring::npos ? std::wstring::npos : end1 - 2);
    // For "//srv/share/sub", end1 is 5 and end2 is 11, which leaves "//srv/share". With fewer
    // components end2 is npos and the whole text is kept.
    const size_t end2 = end1 == std::wstring::npos ? end1 : s.find(L'/', end1 + 1);
    share = s.substr(0, end2);
    while (share.size() > 2 && share.back() == L'/') share.pop_back();
  } else {
    // "server:/export", "user@host:dir", "[fe80::1]:/export", or a tag without a server.
    size_t hostEnd;
    // A bracketed IPv6 address contains colons itself, so the host ends at the bracket, not at the
    // first colon.
    if (!s.empty() && s[0] == L'[') {
      hostEnd = s.find(L']');
      hostEnd = hostEnd == std::wstring::npos ? s.size() : hostEnd + 1;
    } else {
      hostEnd = s.find(L':');
      if (hostEnd == std::wstring::npos) hostEnd = s.size();
    }
    server = s.substr(0, hostEnd);
    // "user@host:dir" gives the server "host", while the share text keeps the user and the
    // directory.
    const size_t at = server.rfind(L'@');
    if (at != std::wstring::npos) server.erase(0, at + 1);
    // The trim below stops at hostEnd + 2, so the root export "srv:/" keeps its slash.
    share = s;
    while (share.size() > hostEnd + 2 && share.back() == L'/') share.pop_back();
  }
  std::wstring text = netDrvMode == NETDRV_SERVER ? server : share;
  UpperCaseInPlace(text.data(), text.size());
  return text;
}

void DriveGroupTable::Reset(int netDrvMode) {
  // Zeroing sets identityLen to 0 in each entry, which marks it unresolved. The registry pointer
  // stays.
  std::memset(entries_, 0, sizeof entries_);
  driveMapCopy_[0] = 0;
  raidMapCopy_[0] = 0;
  netDrvMode_ = netDrvMode;
}

void DriveGroupTable::ApplyMaps(const wchar_t* driveMap, const wchar_t* raidMap) {
  size_t n = 0;
  // A null map yields an empty string, and stopping at 63 leaves room for the terminator.
  for (; driveMap && driveMap[n] && n < 63; ++n) driveMapCopy_[n] = driveMap[n];
  driveMapCopy_[n] = 0;
  n = 0;
  for (; raidMap && raidMap[n] && n < 31; ++n) raidMapCopy_[n] = UpperChar(raidMap[n]);
  raidMapCopy_[n] = 0;
}

// Arguments out of range are ignored. Two bits can share a key: one numbered locally as bit 0 and
// later given shared bit 26 ends with bits 0 and 26 in both masks.
void DriveGroupTable::SetIdentity(int bit, const void* bytes, size_t length) {
  if (bit < 0 || bit >= kBits || length == 0 || length > sizeof(Entry::identity)) return;
  Entry& e = entries_[bit];
  // Returning here keeps the flags already collected for the same device.
  if (e.identityLen == length && std::memcmp(e.identity, bytes, length) == 0) return;
  const uint64_t own = uint64_t{1} << bit;
  // The bit leaves the group of its former identity.
  for (Entry& other : entries_) other.groupMask &= ~own;
  std::memcpy(e.identity, bytes, length);
  e.identityLen = static_cast<uint32_t>(length);
  e.groupMask = own;
  // The old flags described the former device.
  e.flags = 0;
  for (int i = 0; i < kBits; ++i) {
    Entry& other = entries_[i];
    if (i == bit || other.identityLen != length ||
        std::memcmp(other.identity, bytes, length) != 0) {
      continue;
    }
    other.groupMask |= e.groupMask;
    e.groupMask |= other.groupMask;
  }
  // Members met before the new bit had accumulated everything need the final union too.
  for (int i = 0; i < kBits; ++i) {
    if (e.groupMask & (uint64_t{1} << i)) entries_[i].groupMask = e.groupMask;
  }
}

// Looks through all local bits before settling for the first free one, since the key may sit
// behind a gap. Nothing is reserved here: the bit counts as taken once SetIdentity fills it.
int DriveGroupTable::LocalBit(uint64_t key) const {
  int free = -1;
  for (int i = 0; i < kLocalBits; ++i) {
    const Entry& e = entries_[i];
    if (e.identityLen == sizeof key && std::memcmp(e.identity, &key, sizeof key) == 0) return i;
    if (e.identityLen == 0 && free < 0) free = i;
  }
  return free;
}

int DriveGroupTable::DriveSlotOf(const wchar_t* path) {
  if (!path || !*path) return -1;
  plat::PhysicalDevice dev;
  std::string text;
  if (!plat::IdentifyPhysicalDevice(path, &dev)) {
    text = kUnknownIdentity;
  } else if (dev.kind == plat::DeviceKind::kRemote) {
    text = utf::Encode(NetworkIdentityText(dev.fsType, dev.source, netDrvMode_));
  } else {
    text = dev.id;
  }
  uint64_t key = MakeHash64(text.data(), text.size());
  if (key == 0) key = 1;  // 0 marks a free slot in the shared table

  int bit = registry_ ? registry_->ClaimDriveSlot(key) : -1;
  // An open registry without a free slot leads to -1, not to a local number, because bits 0-25
  // mean nothing to the other processes that read the drive masks.
  if (bit < 0 && !(registry_ && registry_->IsOpen())) bit = LocalBit(key);
  if (bit < 0) return -1;
  SetIdentity(bit, &key, sizeof key);
  // Flags are added after SetIdentity, which clears them when the bit changes its identity.
  if (dev.noSeekPenalty) entries_[bit].flags |= DF_NO_SEEK_PENALTY;
  if (dev.webdav) entries_[bit].flags |= DF_WEBDAV;
  if (dev.virtualDisk) entries_[bit].flags |= DF_VIRTUAL_DISK;
  return bit;
}

bool DriveGroupTable::SameDevice(int bitA, int bitB) const {
  if (bitA == bitB) return true;
  if (bitA < 0 || bitB < 0 || bitA >= kBits || bitB >= kBits) return false;
  const Entry& a = entries_[bitA];
  const Entry& b = entries_[bitB];
  // Unresolved entries all have length 0, so without the first test any two of them would compare
  // equal.
  return a.identityLen != 0 && a.identityLen == b.identityLen &&
         std::memcmp(a.identity, b.identity, a.identityLen) == 0;
}

uint64_t DriveGroupTable::Flags(int bit) const {
  return bit >= 0 && bit < kBits ? entries_[bit].flags : 0;
}

// A resolved bit's mask includes the bit itself. InstanceRegistry::Scan uses these masks to widen
// a drive mask to whole groups.
uint64_t DriveGroupTable::GroupMask(int bit) const {
  return bit >= 0 && bit < kBits ? entries_[bit].groupMask : 0;
}
