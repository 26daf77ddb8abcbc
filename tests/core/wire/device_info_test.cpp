/*
 * Checks how device records move between JSON and C++: DeviceInfo is read from text or from a
 * parsed value and written back as text, while ConnectDeviceRequest is read from a parsed value
 * and then turned into a DeviceInfo. The two treat the platform differently: a DeviceInfo must
 * carry one of five exact names, whereas a request keeps free text that is mapped later, with
 * Linux for what is not recognised. Errors from text end in a line and column, those from a parsed
 * value do not.
 */
#include "core/wire/device_info.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/error_message.hpp"

namespace vantorile::core {
namespace {

// Shared tail of the unknown variant message; the names and their order must match the reader's
// text.
const std::string kPlatforms = "one of `windows`, `macos`, `linux`, `ios`, `android`";

// Both optional fields are empty here, so tests can see their keys left out and then set them as
// needed.
DeviceInfo sample() { return {"device_1", "Desk", Platform::Linux, "", 42425, "ab12", std::nullopt, std::nullopt}; }

using test::message;

TEST(DeviceInfo, WritesSixKeysWithoutNicknameAndAvatar) {
  EXPECT_EQ(serialize_device_info(sample()),
            R"({"id":"device_1","name":"Desk","platform":"linux","ip":"","port":42425,"fingerprint":"ab12"})");
  auto back = deserialize_device_info(serialize_device_info(sample()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
  EXPECT_FALSE(back->nickname);
  EXPECT_FALSE(back->avatar);
}

TEST(DeviceInfo, EmptyNicknameSurvivesAndNonAsciiIsWrittenRaw) {
  auto d = sample();
  d.nickname = "";
  d.avatar = "data:image/png;base64,AA==";
  // Two three-byte UTF-8 characters, then a quoted 1 and a newline: the characters stay raw, the
  // quotes and newline are escaped. The blank after \xAC also ends the hex escape, which would
  // otherwise take in a following hex digit.
  d.name = "\xE5\x8A\x9E\xE5\x85\xAC \"1\"\n";
  EXPECT_EQ(
      serialize_device_info(d),
      "{\"id\":\"device_1\",\"name\":\"\xE5\x8A\x9E\xE5\x85\xAC \\\"1\\\"\\n\",\"platform\":\"linux\",\"ip\":\"\","
      "\"port\":42425,\"fingerprint\":\"ab12\",\"nickname\":\"\",\"avatar\":\"data:image/png;base64,AA==\"}");
  auto back = deserialize_device_info(serialize_device_info(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  // An empty nickname is a value and is written; only an absent one drops the key.
  ASSERT_TRUE(back->nickname);
  EXPECT_EQ(*back->nickname, "");
}

TEST(DeviceInfo, ReadingRules) {
  // Starts after the opening brace and stops before the port, so each case adds its own ending.
  // Brace and head take 54 columns and "port": 7 more, which puts the end of 65536 at column 66
  // and of -1 at 63.
  const std::string head = R"("id":"d","name":"n","platform":"ios","ip":"10.0.0.2",)";
  const std::string ok = R"({"id":"d","name":"n","platform":"ios","ip":"10.0.0.2","port":)";
  struct Case {
    std::string in;
    std::string out;  // re-written record or the error message
  };
  // Type and range errors point at the last character of the value, except for a map as platform:
  // its brace sits at column 33 and the error names 32. A null nickname reads as none, and its key
  // is gone on rewriting. In the array form nickname and avatar may be left off the end, so 6
  // elements pass and 5 do not; a ninth is reported as trailing characters at its own column, 39,
  // because reading stops after the eighth.
  const std::vector<Case> cases = {
      {"{" + head + R"("port":65535,"fingerprint":"f"})",
       R"({"id":"d","name":"n","platform":"ios","ip":"10.0.0.2","port":65535,"fingerprint":"f"})"},
      {"{" + head + R"("port":1,"fingerprint":"f","nickname":null,"avatar":"a"})",
       R"({"id":"d","name":"n","platform":"ios","ip":"10.0.0.2","port":1,"fingerprint":"f","avatar":"a"})"},
      {"{" + head + R"("port":1,"fingerprint":"f","nickname":5})",
       "invalid type: integer `5`, expected a string at line 1 column 93"},
      {"{" + head + R"("port":65536,"fingerprint":"f"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 66"},
      {"{" + head + R"("port":-1,"fingerprint":"f"})", "invalid value: integer `-1`, expected u16 at line 1 column 63"},
      {"{" + head + R"("port":42425.0,"fingerprint":"f"})",
       "invalid type: floating point `42425.0`, expected u16 at line 1 column 68"},
      {R"({"id":"d","name":"n","platform":"Windows","ip":"","port":1,"fingerprint":"f"})",
       "unknown variant `Windows`, expected " + kPlatforms + " at line 1 column 41"},
      {R"({"id":"d","name":"n","platform":5,"ip":"","port":1,"fingerprint":"f"})",
       "invalid type: integer `5`, expected enum Platform at line 1 column 33"},
      {R"({"id":"d","name":"n","platform":{"linux":null},"ip":"","port":1,"fingerprint":"f"})",
       "invalid type: map, expected enum Platform at line 1 column 32"},
      // Unknown keys of every kind are skipped; a known key given twice is refused.
      {"{" + head + R"("x":1,"y":{"a":[1]},"z":[null],"port":2,"fingerprint":"f","w":"s"})",
       ok + "2,\"fingerprint\":\"f\"}"},
      {"{" + head + R"("port":2,"fingerprint":"f","id":"e"})", "duplicate field `id` at line 1 column 85"},
      {R"({"id":"d","name":"n","ip":""})", "missing field `platform` at line 1 column 29"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"d","name":"n","platform":"ios","ip":"","port":1})", "missing field `fingerprint` at line 1 column 55"},
      // Array form.
      {R"(["d","n","android","",7,"f"])",
       R"({"id":"d","name":"n","platform":"android","ip":"","port":7,"fingerprint":"f"})"},
      {R"(["d","n","android","",7,"f","k",null])",
       R"({"id":"d","name":"n","platform":"android","ip":"","port":7,"fingerprint":"f","nickname":"k"})"},
      {R"(["d","n","android","","7","f"])", R"(invalid type: string "7", expected u16 at line 1 column 25)"},
      {R"(["d","n","android","",7])",
       "invalid length 5, expected struct DeviceInfo with 8 elements at line 1 column 24"},
      {R"(["d","n","android","",7,"f",null,null,1])", "trailing characters at line 1 column 39"},
      {R"("d")", R"(invalid type: string "d", expected struct DeviceInfo at line 1 column 3)"},
      // A whole body: white space around, nothing else after.
      {" \n" + std::string(R"(["d","n","macos","",7,"f"])") + "\r\n\t ",
       R"({"id":"d","name":"n","platform":"macos","ip":"","port":7,"fingerprint":"f"})"},
      {R"(["d","n","macos","",7,"f"] [])", "trailing characters at line 1 column 28"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_device_info(c.in);
    // One string holds either outcome: a record read well is compared as rewritten text, a refusal
    // as its message.
    EXPECT_EQ(r ? serialize_device_info(*r) : message(r.error()), c.out) << c.in;
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreErrorKind::Json);
    }
  }
}

TEST(DeviceInfo, ReadsAParsedValue) {
  nlohmann::json v = {{"id", "d"}, {"name", "n"},        {"platform", "windows"}, {"ip", "1.2.3.4"},
                      {"port", 9}, {"fingerprint", "f"}, {"extra", {{"x", 1}}}};
  auto r = deserialize_device_info(v);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->platform, Platform::Windows);
  EXPECT_EQ(r->ip, "1.2.3.4");
  v["platform"] = "Linux";
  // A parsed value has no positions left, so the message ends without line and column.
  EXPECT_EQ(message(deserialize_device_info(v).error()), "unknown variant `Linux`, expected " + kPlatforms);
}

TEST(Platform, WireTextsAndLenientMapping) {
  const std::vector<std::pair<Platform, std::string>> wire = {{Platform::Windows, "windows"},
                                                              {Platform::Macos, "macos"},
                                                              {Platform::Linux, "linux"},
                                                              {Platform::Ios, "ios"},
                                                              {Platform::Android, "android"}};
  for (const auto& [p, text] : wire) {
    EXPECT_EQ(platform_as_str(p), text);
    EXPECT_EQ(platform_from_text(text), p);
  }
  // Case and surrounding blanks count: even "macOS" becomes Linux, not Macos.
  for (const std::string other : {"", "Windows", "ANDROID", "freebsd", "macOS", " ios"}) {
    EXPECT_EQ(platform_from_text(other), Platform::Linux) << other;
  }
}

TEST(ConnectDeviceRequest, PlatformIsFreeTextMappedLeniently) {
  nlohmann::json v = {{"id", "d"},     {"name", "n"},        {"platform", "Windows"}, {"ip", "10.0.0.9"},
                      {"port", 42425}, {"fingerprint", "f"}, {"nickname", nullptr},   {"avatar", "a"}};
  auto r = deserialize_connect_device_request(v);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->platform, "Windows");
  auto d = device_info_from_request(*r);
  // The request accepts "Windows" as text, but the mapping knows only "windows", so the device
  // comes out as Linux.
  EXPECT_EQ(d.platform, Platform::Linux);
  EXPECT_EQ(d.ip, "10.0.0.9");
  EXPECT_EQ(d.port, 42425);
  EXPECT_FALSE(d.nickname);
  EXPECT_EQ(d.avatar, "a");
  v["platform"] = "android";
  EXPECT_EQ(device_info_from_request(*deserialize_connect_device_request(v)).platform, Platform::Android);
}

TEST(ConnectDeviceRequest, Refusals) {
  using J = nlohmann::json;
  // The object with platform 1 also lacks ip, port and fingerprint, yet the type error is
  // reported: a bad value is refused before missing keys are looked for. Nine elements give a
  // length error here, where DeviceInfo read from text speaks of trailing characters.
  const std::vector<std::pair<J, std::string>> cases = {
      {J::array({"d", "n", "x", "", 1, "f", nullptr, nullptr, 9}),
       "invalid length 9, expected fewer elements in array"},
      {J::array({"d", "n", "x", "", 1}), "invalid length 5, expected struct ConnectDeviceRequest with 8 elements"},
      {J("str"), R"(invalid type: string "str", expected struct ConnectDeviceRequest)"},
      {J(5), "invalid type: integer `5`, expected struct ConnectDeviceRequest"},
      {J{{"id", "d"}, {"name", "n"}, {"platform", 1}}, "invalid type: integer `1`, expected a string"},
      {J{{"id", "d"}, {"name", "n"}, {"platform", "p"}, {"ip", ""}, {"fingerprint", "f"}}, "missing field `port`"},
      {J{{"id", "d"}, {"name", "n"}, {"platform", "p"}, {"ip", ""}, {"port", 70000}, {"fingerprint", "f"}},
       "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& [v, text] : cases) {
    auto r = deserialize_connect_device_request(v);
    ASSERT_FALSE(r) << v.dump();
    EXPECT_EQ(message(r.error()), text) << v.dump();
  }
  // The array form holds nickname and avatar too, null standing for none.
  for (const auto& short_form :
       {J::array({"d", "n", "x", "", 1, "f"}), J::array({"d", "n", "x", "", 1, "f", nullptr})}) {
    // Unlike DeviceInfo read from text, which takes 6 elements, the request needs all 8; 6 and 7
    // are both refused with their own count.
    auto r = deserialize_connect_device_request(short_form);
    ASSERT_FALSE(r) << short_form.dump();
    EXPECT_EQ(message(r.error()), fmt::format("invalid length {}, expected struct ConnectDeviceRequest with 8 elements",
                                              short_form.size()));
  }
  auto eight = deserialize_connect_device_request(J::array({"d", "n", "x", "", 1, "f", nullptr, nullptr}));
  ASSERT_TRUE(eight);
  EXPECT_FALSE(eight->nickname);
  EXPECT_FALSE(eight->avatar);
}

}  // namespace
}  // namespace vantorile::core
