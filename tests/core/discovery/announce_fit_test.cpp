// Announcements that would not fit in one datagram even without the avatar.

#include <gtest/gtest.h>

#include "core/discovery/discovery.hpp"

namespace vantorile::core {
namespace {

// The count is in characters, not bytes, so the text takes chars * ch.size() bytes, and it is used
// for both name and nickname. The avatar adds another 907 bytes.
AnnouncePacket long_named(std::size_t chars, std::string_view ch) {
  AnnouncePacket p;
  p.id = "device_0123456789abcdef";
  p.platform = "linux";
  p.port = 42425;
  p.fingerprint = std::string(64, 'a');
  std::string name;
  for (std::size_t i = 0; i < chars; ++i) name += ch;
  p.name = name;
  p.nickname = name;
  p.avatar = "custom:" + std::string(900, 'x');
  return p;
}

// The datagram fits, reads back, and carries a character-boundary prefix of the texts.
void expect_fitted(const std::string& bytes, const AnnouncePacket& full) {
  EXPECT_LE(bytes.size(), kMaxAnnounceBytes);
  auto read = decode_announce_packet(bytes);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->avatar.has_value());
  ASSERT_TRUE(read->nickname.has_value());
  EXPECT_FALSE(read->nickname->empty());
  EXPECT_TRUE(full.nickname->starts_with(*read->nickname));
  EXPECT_TRUE(full.name.starts_with(read->name));
  // A strictly shorter nickname proves that the text was cut, which the prefix checks alone would
  // not, as a whole string is a prefix of itself.
  EXPECT_LT(read->nickname->size(), full.nickname->size());
  EXPECT_EQ(read->id, full.id);
  EXPECT_EQ(read->fingerprint, full.fingerprint);
}

TEST(AnnounceFit, ANameTooLongEvenWithoutTheAvatarIsShortenedAtACharacterBoundary) {
  for (std::string_view ch : {std::string_view("a"), std::string_view("名"), std::string_view("😀")}) {
    // The division gives each alphabet just over 2048 bytes: 2049 for "a", 683 * 3 = 2049 for the
    // three-byte character and 513 * 4 = 2052 for the four-byte one.
    const auto p = long_named(2048 / ch.size() + 1, ch);
    auto built = build_announce_packet(p);
    ASSERT_TRUE(built);
    expect_fitted(*built, p);
    auto read = decode_announce_packet(*built).value();
    EXPECT_EQ(read.nickname->size() % ch.size(), 0u);

    // The same for a profile change over a current announcement.
    AnnouncePacket small = p;
    small.name = "alpha";
    small.nickname.reset();
    small.avatar.reset();
    // The new nickname also becomes the name, so both texts are too long again, and the result can
    // be compared with p although the current announcement was short.
    auto next = reannounced_payload(serialize_announce_packet(small).value(), p.nickname, p.avatar);
    ASSERT_TRUE(next);
    expect_fitted(*next, p);
  }
}

TEST(AnnounceFit, ANameThatFitsWithoutTheAvatarIsKeptWhole) {
  // Name and nickname take 600 bytes together. With the 907-byte avatar the packet is too long,
  // but without it there is room to spare, so neither text may be touched.
  auto p = long_named(300, "a");
  auto built = build_announce_packet(p);
  ASSERT_TRUE(built);
  auto read = decode_announce_packet(*built).value();
  EXPECT_EQ(read.nickname, p.nickname);
  EXPECT_EQ(read.name, p.name);
  EXPECT_FALSE(read.avatar.has_value());
}

}  // namespace
}  // namespace vantorile::core
