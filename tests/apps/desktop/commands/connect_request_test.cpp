// The connect record as connect_to_device takes it: both JSON forms, the refusals wrapped by the
// dispatcher, and the record handed to the connect with its platform mapped.

#include <gtest/gtest.h>

#include "apps/desktop/commands/command_table.hpp"
#include "core/wire/device_info.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"

namespace vantorile::desktop::commands {
namespace {

// Swaps the body of connect_to_device for one that answers with the parsed record as JSON, then
// sends device arguments through the dispatcher, so parsing and platform mapping run without a
// connection. SetUp builds the index that the test calls into. Each case compares either the whole
// handed record or the refusal text behind its common prefix.
class ConnectRequest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    auto all = all_commands();
    for (auto& c : all) {
      if (c.name != "connect_to_device") continue;
      // What the command hands to the connect, instead of connecting.
      c.async_body = [](Args a, State) -> asio::awaitable<Reply> {
        // Both steps under test run in this line: reading the argument and mapping it to the
        // device record. Serializing the result makes their outcome comparable as text.
        co_return core::serialize_device_info(core::device_info_from_request(a.device("device")));
      };
    }
    // The replacement has to come first, because the table is moved into the index here.
    index.emplace(std::move(all));
  }
  std::optional<CommandIndex> index;
};

TEST_F(ConnectRequest, BothFormsAreReadAndEveryRefusalIsWrapped) {
  using J = nlohmann::json;
  const J object = {{"id", "device_b"},  {"name", "Beta"}, {"platform", "android"},
                    {"ip", "127.0.0.2"}, {"port", 42425},  {"fingerprint", "ff"}};
  const std::string handed =
      R"({"id":"device_b","name":"Beta","platform":"android","ip":"127.0.0.2","port":42425,"fingerprint":"ff"})";
  const std::string prefix = "invalid args `device` for command `connect_to_device`: ";
  auto with = [&](const char* key, J v) {
    // Works on a copy, so each case differs from the valid object in one key.
    J o = object;
    o[key] = std::move(v);
    return o;
  };
  J missing = object;
  missing.erase("fingerprint");
  // Ends with a null nickname and has no avatar. An object may leave both out, but the array form
  // needs all eight positions.
  const J seven = J::array({"device_b", "Beta", "android", "127.0.0.2", 42425, "ff", nullptr});
  J nine = seven;
  nine.push_back(nullptr);
  nine.push_back("extra");
  J eight = seven;
  eight.push_back("builtin:1");

  struct Case {
    J device;
    std::string answer;  // the handed record, or the refusal after the prefix
    bool refused;
  };
  // Unknown keys are ignored and a null nickname counts as absent. The platform text "Windows" is
  // handed on as linux, while "macos" stays as it is.
  const std::vector<Case> cases = {
      {object, handed, false},
      {with("unknown_key", 5), handed, false},
      {with("nickname", nullptr), handed, false},
      {eight,
       R"({"id":"device_b","name":"Beta","platform":"android","ip":"127.0.0.2","port":42425,"fingerprint":"ff","avatar":"builtin:1"})",
       false},
      {seven, "invalid length 7, expected struct ConnectDeviceRequest with 8 elements", true},
      {nine, "invalid length 9, expected fewer elements in array", true},
      {J("device_b"), R"(invalid type: string "device_b", expected struct ConnectDeviceRequest)", true},
      {missing, "missing field `fingerprint`", true},
      {with("port", "42425"), R"(invalid type: string "42425", expected u16)", true},
      {with("platform", "Windows"),
       R"({"id":"device_b","name":"Beta","platform":"linux","ip":"127.0.0.2","port":42425,"fingerprint":"ff"})", false},
      {with("platform", "macos"),
       R"({"id":"device_b","name":"Beta","platform":"macos","ip":"127.0.0.2","port":42425,"fingerprint":"ff"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.dump());
    auto a = call_in(*index, "connect_to_device", {{"device", c.device}});
    if (c.refused) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), prefix + c.answer);
    } else {
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(*a, c.answer);
    }
  }
}

}  // namespace
}  // namespace vantorile::desktop::commands
