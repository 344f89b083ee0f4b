/*
 * Packs an object's owner and security attributes into one byte block, unpacks such a block, and
 * picks out the attributes that count as streams. CollectSecurityData lists the names, keeps those
 * that IsSecurityAttr accepts, reads their values and hands them to EncodeSecurityData.
 * DecodeSecurityData walks the same layout through a Reader, so the field order and widths of the
 * two must change together. ListStreams selects by IsStreamAttr and reads no values.
 */
#include "engine/ext_data.h"

#include <cstring>

#include "platform/error.h"
#include "platform/xattr.h"

namespace {

void PutU16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Reader {
  const uint8_t* p;
  size_t left;
  // The other reads all go through this bounds check; when too few bytes are left it fails and
  // moves nothing, so p never passes the end.
  bool Take(size_t n, const uint8_t** at) {
    if (n > left) return false;
    *at = p;
    p += n;
    left -= n;
    return true;
  }
  bool U16(uint32_t* v) {
    const uint8_t* b;
    if (!Take(2, &b)) return false;
    *v = b[0] | (uint32_t{b[1]} << 8);
    return true;
  }
  bool U32(uint32_t* v) {
    const uint8_t* b;
    if (!Take(4, &b)) return false;
    *v = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    return true;
  }
  bool U64(uint64_t* v) {
    uint32_t lo, hi;
    if (!U32(&lo) || !U32(&hi)) return false;
    *v = lo | (uint64_t{hi} << 32);
    return true;
  }
};

bool NoAttributesHere(plat::Error err) { return plat::Is(err, plat::ERROR_NOT_SUPPORTED); }

}  // namespace

void EncodeSecurityData(const SecurityData& data, std::string* out) {
  // The body is built first because the header, written ahead of it, holds its size. Without
  // attributes it has 4 + 4 * 4 = 20 bytes, which makes a block of 40; each attribute adds 6 bytes
  // plus its name and value.
  std::string body = "TWKS";
  PutU32(&body, kSecurityBlobVersion);
  PutU32(&body, data.uid);
  PutU32(&body, data.gid);
  PutU32(&body, static_cast<uint32_t>(data.attrs.size()));
  for (const ExtAttr& a : data.attrs) {
    PutU16(&body, static_cast<uint32_t>(a.name.size()));
    PutU32(&body, static_cast<uint32_t>(a.value.size()));
    body += a.name;
    body += a.value;
  }
  PutU32(out, kExtKindSecurity);
  PutU32(out, 0);
  PutU64(out, body.size());
  PutU32(out, 0);
  *out += body;
}

bool DecodeSecurityData(const uint8_t* block, size_t size, SecurityData* out) {
  Reader r{block, size};
  uint32_t kind, attributes, nameSize, version, count;
  uint64_t bodySize;
  if (!r.U32(&kind) || !r.U32(&attributes) || !r.U64(&bodySize) || !r.U32(&nameSize)) return false;
  // The 20 header bytes are already taken here, so left is the body alone: a 40-byte block must
  // state 20.
  if (kind != kExtKindSecurity || nameSize != 0 || bodySize != r.left) return false;
  const uint8_t* magic;
  if (!r.Take(4, &magic) || std::memcmp(magic, "TWKS", 4) != 0) return false;
  if (!r.U32(&version) || version != kSecurityBlobVersion) return false;
  if (!r.U32(&out->uid) || !r.U32(&out->gid) || !r.U32(&count)) return false;
  out->attrs.clear();
  // The count is not used to reserve memory: one too large for the data ends at a failed read.
  for (uint32_t i = 0; i < count; i++) {
    uint32_t nameLen, valueLen;
    const uint8_t *name, *value;
    if (!r.U16(&nameLen) || !r.U32(&valueLen)) return false;
    if (nameLen == 0 || !r.Take(nameLen, &name) || !r.Take(valueLen, &value)) return false;
    out->attrs.push_back(ExtAttr{std::string(reinterpret_cast<const char*>(name), nameLen),
                                 std::string(reinterpret_cast<const char*>(value), valueLen)});
  }
  // Bytes left after the last attribute mean that the count and the sizes disagree.
  return r.left == 0;
}

bool IsSecurityAttr(std::string_view name, bool withSecurityLabels) {
  if (name == "system.posix_acl_access" || name == "system.posix_acl_default") return true;
  return withSecurityLabels && name.starts_with("security.");
}

bool IsStreamAttr(std::string_view name, bool superUser) {
  return name.starts_with("user.") || (superUser && name.starts_with("trusted."));
}

bool CollectSecurityData(const wchar_t* path, uint32_t uid, uint32_t gid, bool withSecurityLabels,
                         std::string* block) {
  SecurityData data;
  data.uid = uid;
  data.gid = gid;
  std::vector<std::string> names;
  if (!plat::ListXattrs(path, false, &names)) {
    // Not supported counts as having no attributes, so the block still carries the owner; other
    // errors fail the call and leave the caller's block as it was.
    if (!NoAttributesHere(plat::LastError())) return false;
    names.clear();
  }
  for (const std::string& name : names) {
    if (!IsSecurityAttr(name, withSecurityLabels)) continue;
    std::string value;
    if (!plat::GetXattr(path, false, name.c_str(), &value)) {
      if (plat::Is(plat::LastError(), plat::ERROR_FILE_NOT_FOUND)) continue;  // removed meanwhile
      return false;
    }
    data.attrs.push_back(ExtAttr{name, std::move(value)});
  }
  block->clear();
  EncodeSecurityData(data, block);
  return true;
}

bool ListStreams(const wchar_t* path, bool superUser, std::vector<std::string>* names) {
  std::vector<std::string> all;
  names->clear();
  if (!plat::ListXattrs(path, false, &all)) return NoAttributesHere(plat::LastError());
  for (std::string& name : all) {
    if (IsStreamAttr(name, superUser)) names->push_back(std::move(name));
  }
  return true;
}
