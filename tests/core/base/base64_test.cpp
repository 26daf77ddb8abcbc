/*
 * Checks both base64 alphabets through known pairs and through text the decoders must refuse.
 */
#include "core/base/base64.hpp"

#include <gtest/gtest.h>

namespace vantorile::core {
namespace {

TEST(Base64, StandardRoundTripsWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, UrlSafeHasNoPaddingAndItsOwnAlphabet) {
  // The bits of fb ff split into 111110, 111111 and 1111 padded to 111100, giving 62, 63 and 60;
  // the first two are + and / in the standard alphabet, - and _ here.
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff")), "-_8");
  EXPECT_EQ(base64url_encode(std::string("f")), "Zg");
  auto back = base64url_decode("-_8");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<std::uint8_t>{0xfb, 0xff}));
}

TEST(Base64, RefusesBadInput) {
  // Non-zero bits after the last byte: each byte string has one encoding only.
  for (const std::string bad :
       {"Zg=", "Z===", "Zm9v\n", "Zm 9", "Z=g=", "-_8=", "QR==", "QUJ=", "Zh==", "Zm9=", "Zm9vYh=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // The first uses the standard alphabet, and a lone character carries six bits, too few for a
  // byte.
  for (const std::string bad : {"+/8", "Z", "Zm9v!", "-_9", "Zh"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantorile::core
