/*
 * Checks that the id reported for a machine is derived from the system's machine id and does not
 * reveal it. The main test computes the expected value itself with OpenSSL: an HMAC-SHA256 of the
 * application id, keyed by the decoded machine id and cut to 16 bytes. The others cover text that
 * must be refused and reading the id from a file.
 */
#include "platform/machine_id.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tests/support/tls_pair.hpp"

namespace vantorile::platform {
namespace {

bool is_lower_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

TEST(MachineId, IsAnHmacOfTheApplicationIdKeyedByTheMachineId) {
  const std::string machine = "0f3a9b2c4d5e6f708192a3b4c5d6e7f8";
  const auto id = app_specific_machine_id(machine + "\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_TRUE(is_lower_hex(*id));
  EXPECT_NE(*id, machine) << "the raw machine id never leaves the machine";

  unsigned char key[16];
  // The key is the 16 decoded bytes, not the 32 characters: "0f" gives 15, "3a" gives 58, and so
  // on.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(std::stoi(machine.substr(2 * i, 2), nullptr, 16));
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, 16, reinterpret_cast<const unsigned char*>(kMachineIdApplicationId.data()),
       kMachineIdApplicationId.size(), mac, &len);
  std::string expected;
  // Only the first half of the 32-byte MAC is used, which gives the 32 hex digits.
  for (int i = 0; i < 16; ++i) expected += fmt::format("{:02x}", mac[i]);
  EXPECT_EQ(*id, expected);

  // Upper-case digits decode to the same key bytes, whereas changing just the last digit, as
  // below, changes the id.
  EXPECT_EQ(app_specific_machine_id("0F3A9B2C4D5E6F708192A3B4C5D6E7F8"), id) << "same machine, same id";
  EXPECT_NE(app_specific_machine_id("0f3a9b2c4d5e6f708192a3b4c5d6e7f9"), id);
}

TEST(MachineId, RefusesWhatIsNotAMachineId) {
  // Among these are an id one digit short, one written with dashes and one whose first character
  // is not a hex digit.
  for (const std::string_view bad :
       {"", "\n", "uninitialized\n", "00000000000000000000000000000000", "0f3a9b2c4d5e6f708192a3b4c5d6e7f",
        "0f3a9b2c-4d5e-6f70-8192-a3b4c5d6e7f8", "zf3a9b2c4d5e6f708192a3b4c5d6e7f8"}) {
    EXPECT_FALSE(app_specific_machine_id(bad)) << bad;
  }
}

TEST(MachineId, ReadsTheFileAndFallsBackToNothing) {
  test::ScratchFolder dir;
  std::ofstream(dir.path() / "machine-id") << "0f3a9b2c4d5e6f708192a3b4c5d6e7f8\n";
  EXPECT_EQ(machine_uuid_from_file(dir.path() / "machine-id"),
            app_specific_machine_id("0f3a9b2c4d5e6f708192a3b4c5d6e7f8"));
  EXPECT_FALSE(machine_uuid_from_file(dir.path() / "missing"));

  // This machine's answer, when it has one, has the same form.
  if (auto here = machine_uuid()) {
    EXPECT_EQ(here->size(), 32u);
    EXPECT_TRUE(is_lower_hex(*here));
  }
}

}  // namespace
}  // namespace vantorile::platform
