// The security block's encoding and the attribute classes.
#include <gtest/gtest.h>

#include "engine/ext_data.h"

namespace {

TEST(ReadExtData, SecurityBlockRoundTripsAndRejectsDamage) {
  SecurityData in;
  in.uid = 1000;
  in.gid = 100;
  // The explicit length of 8 keeps the zero bytes, which would otherwise end the value after its
  // first byte. The empty value of the third attribute checks that zero length survives as well.
  in.attrs = {{"system.posix_acl_access", std::string("\x02\0\0\0\x01\0\x06\0", 8)},
              {"security.selinux", "label"},
              {"system.posix_acl_default", ""}};
  std::string block;
  EncodeSecurityData(in, &block);
  ASSERT_EQ(block.substr(kExtHeaderSize, 4), "TWKS");
  SecurityData out;
  ASSERT_TRUE(
      DecodeSecurityData(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &out));
  EXPECT_EQ(out.uid, 1000u);
  EXPECT_EQ(out.gid, 100u);
  ASSERT_EQ(out.attrs.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(out.attrs[i].name, in.attrs[i].name);
    EXPECT_EQ(out.attrs[i].value, in.attrs[i].value);
  }
  const auto decodes = [](std::string b) {
    SecurityData d;
    return DecodeSecurityData(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &d);
  };
  // One byte too few and one too many must both fail: the decoder has to use up the block exactly,
  // not just find enough bytes in it.
  EXPECT_FALSE(decodes(block.substr(0, block.size() - 1))) << "cut short";
  EXPECT_FALSE(decodes(block + "x")) << "trailing bytes";
  std::string kind = block;
  // The stream kind sits in the first header byte, ahead of the magic at kExtHeaderSize.
  kind[0] = 4;
  EXPECT_FALSE(decodes(kind)) << "another stream kind";
  std::string magic = block;
  magic[kExtHeaderSize] = 'X';
  EXPECT_FALSE(decodes(magic));
  EXPECT_FALSE(decodes(""));
  EXPECT_TRUE(IsStreamAttr("user.comment", false));
  EXPECT_FALSE(IsStreamAttr("trusted.x", false));
  // The flag alone changes the answer for the same trusted.* name.
  EXPECT_TRUE(IsStreamAttr("trusted.x", true));
  EXPECT_FALSE(IsSecurityAttr("security.selinux", false));
  EXPECT_TRUE(IsSecurityAttr("system.posix_acl_access", false));
}

}  // namespace
