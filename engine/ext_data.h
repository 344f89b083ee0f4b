// The extended data that travels with a file or directory: its security data (owner, group,
// access lists and security labels) as one block, and its streams (user extended attributes).
//
// Security block, as it sits in a request or in the stat buffers: the 20-byte stream header
// {u32 kind = 3, u32 attributes = 0, u64 size of what follows, u32 name size = 0}, then
//   "TWKS", u32 version (1), u32 uid, u32 gid, u32 count,
//   count × {u16 name length, u32 value length, name bytes, value bytes}
// all little-endian and unaligned. The attributes are "system.posix_acl_access",
// "system.posix_acl_default" and, when the job may carry them, "security.*". A record's
// aclSize is the whole block, header included. The read side encodes it (CollectSecurityData);
// the write side decodes it (DecodeSecurityData) and applies it.
//
// Streams: every "user.*" attribute (and "trusted.*" when running as the super-user) is a
// stream of its own, named by the attribute's full name and holding its value; the read side
// sends each as REQ_ALTSTREAM.
//
// Pure functions and stateless file-system reads; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr uint32_t kExtKindSecurity = 3;
constexpr size_t kExtHeaderSize = 20;
constexpr uint32_t kSecurityBlobVersion = 1;

struct ExtAttr {
  std::string name;
  std::string value;
};

struct SecurityData {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<ExtAttr> attrs;
};

// Appends the header and the block to *out.
void EncodeSecurityData(const SecurityData& data, std::string* out);

// Reads a block that starts with its header (size bytes in all). False when it is cut short,
// of another kind or version, or its lengths do not add up; *out is then unspecified.
bool DecodeSecurityData(const uint8_t* block, size_t size, SecurityData* out);

// Whether an attribute belongs to the security block, or is a stream.
bool IsSecurityAttr(std::string_view name, bool withSecurityLabels);
bool IsStreamAttr(std::string_view name, bool superUser);

// The security block of the object at path (a link is examined itself and has no access
// lists). uid and gid come from the listing. False when the attributes cannot be listed or
// read (plat::LastError() says why); a file system without attributes gives a block with the
// owner only.
bool CollectSecurityData(const wchar_t* path, uint32_t uid, uint32_t gid, bool withSecurityLabels,
                         std::string* block);

// The names of the object's streams, in the system's order. A file system without
// attributes has none.
bool ListStreams(const wchar_t* path, bool superUser, std::vector<std::string>* names);
