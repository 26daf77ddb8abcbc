/*
 * Checks UUID parsing, printing and random creation. The forms that parse accepts must all print
 * as the one lower-case hyphenated text.
 */
#include "core/base/uuid.hpp"

#include <gtest/gtest.h>

namespace vantorile::core {
namespace {

TEST(Uuid, ReadsTheFourTextFormsInEitherCase) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string form :
       {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = Uuid::parse(form);
    ASSERT_TRUE(u) << form << ": " << u.error();
    EXPECT_EQ(u->to_string(), canonical);
  }
}

TEST(Uuid, RefusesMalformedText) {
  // Several of these have an accepted length but a wrong character or a misplaced hyphen, so a
  // check on length alone would let them through.
  for (const std::string bad :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1_426f_9247_bb680e5fe0c8",
        "g7e5504410b1426f9247bb680e5fe0c8", "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
        "urn:uid::67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1426f-9247-bb680e5fe0c8-"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Uuid, NewV4HasVersionAndVariantAndIsUnique) {
  auto a = Uuid::new_v4();
  auto b = Uuid::new_v4();
  EXPECT_NE(a, b);
  // Byte 6 carries the version in its high four bits, and byte 8 starts with the variant bits 10.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
  const auto s = a.to_string();
  EXPECT_EQ(s.size(), 36u);
  EXPECT_EQ(s, Uuid::parse(s)->to_string());
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace vantorile::core
