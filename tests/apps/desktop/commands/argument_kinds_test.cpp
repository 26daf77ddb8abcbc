// Arguments are taken by key with their declared kinds before any body runs. The table's real
// declarations are kept; every body is replaced by one that counts its runs and answers what it
// was given.

#include <atomic>

#include <gtest/gtest.h>

#include "apps/desktop/commands/command_table.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"

namespace vantorile::desktop::commands {
namespace {

using testing::CommandsFixture;

nlohmann::json taken(const Command& c, const Args& a) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& spec : c.args) {
    const std::string key(spec.key);
    switch (spec.kind) {
      case ArgKind::Text:
        out[key] = a.text(spec.key);
        break;
      case ArgKind::TextOrNull:
        out[key] = a.text_or_null(spec.key) ? nlohmann::json(*a.text_or_null(spec.key)) : nullptr;
        break;
      case ArgKind::Boolean:
        out[key] = a.boolean(spec.key);
        break;
      case ArgKind::U32:
        out[key] = a.u32(spec.key);
        break;
      case ArgKind::U16OrNull:
        out[key] = a.u16_or_null(spec.key) ? nlohmann::json(*a.u16_or_null(spec.key)) : nullptr;
        break;
      case ArgKind::U32OrNull:
        out[key] = a.u32_or_null(spec.key) ? nlohmann::json(*a.u32_or_null(spec.key)) : nullptr;
        break;
      case ArgKind::Texts:
        out[key] = a.texts(spec.key);
        break;
      case ArgKind::Value:
        out[key] = {{"value", a.value(spec.key)}};
        break;
      case ArgKind::ValueOrNull:
        out[key] = a.value_or_null(spec.key) ? nlohmann::json{{"value", *a.value_or_null(spec.key)}} : nullptr;
        break;
      case ArgKind::ConnectDevice:
        out[key] = a.device(spec.key).ip;
        break;
    }
  }
  return out;
}

class ArgumentKinds : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    auto all = all_commands();
    for (auto& c : all) {
      const Command shape = c;  // the declarations, for the answer
      if (c.mode == Mode::Sync) {
        c.sync_body = [this, shape](const Args& a, State&) -> Reply {
          ++runs;
          return taken(shape, a).dump();
        };
      } else {
        c.async_body = [this, shape](Args a, State) -> asio::awaitable<Reply> {
          ++runs;
          co_return taken(shape, a).dump();
        };
      }
    }
    index.emplace(std::move(all));
  }

  std::atomic<int> runs{0};
  std::optional<CommandIndex> index;
};

struct Case {
  std::string command;
  nlohmann::json args;
  std::optional<std::string> error;  // none: the body runs
  nlohmann::json body_saw = nullptr;
};

TEST_F(ArgumentKinds, RefusedArgumentsNeverReachTheBody) {
  using J = nlohmann::json;
  const Case cases[] = {
      // u32
      {"list_messages",
       {{"sessionId", "s"}, {"limit", 30}, {"offset", 0}},
       {},
       {{"sessionId", "s"}, {"limit", 30}, {"offset", 0}}},
      {"list_messages",
       {{"sessionId", "s"}, {"limit", 4294967295u}, {"offset", 0}},
       {},
       {{"sessionId", "s"}, {"limit", 4294967295u}, {"offset", 0}}},
      {"list_messages",
       {{"sessionId", "s"}, {"limit", -1}, {"offset", 0}},
       "invalid args `limit` for command `list_messages`: invalid value: integer `-1`, expected u32"},
      {"list_messages",
       {{"sessionId", "s"}, {"limit", 1.5}, {"offset", 0}},
       "invalid args `limit` for command `list_messages`: invalid type: floating point `1.5`, expected u32"},
      {"list_messages",
       {{"sessionId", "s"}, {"limit", 4294967296u}, {"offset", 0}},
       "invalid args `limit` for command `list_messages`: invalid value: integer `4294967296`, expected u32"},
      {"list_messages",
       {{"sessionId", "s"}, {"limit", "30"}, {"offset", 0}},
       "invalid args `limit` for command `list_messages`: invalid type: string \"30\", expected u32"},
      {"list_messages",
       {{"sessionId", "s"}, {"limit", nullptr}, {"offset", 0}},
       "invalid args `limit` for command `list_messages`: invalid type: null, expected u32"},
      {"list_messages",
       {{"sessionId", "s"}, {"limit", 30}},
       "invalid args `offset` for command `list_messages`: command list_messages missing required key offset"},
      // the first failing argument in declaration order is the one answered
      {"list_messages",
       {{"offset", -5}, {"limit", 1.5}, {"sessionId", 7}},
       "invalid args `sessionId` for command `list_messages`: invalid type: integer `7`, expected a string"},
      // text
      {"mark_read",
       {{"peerDeviceId", nullptr}},
       "invalid args `peerDeviceId` for command `mark_read`: invalid type: null, expected a string"},
      {"mark_read",
       {{"peerDeviceId", true}},
       "invalid args `peerDeviceId` for command `mark_read`: invalid type: boolean `true`, expected a string"},
      {"mark_read",
       {{"peerDeviceId", J::object()}},
       "invalid args `peerDeviceId` for command `mark_read`: invalid type: map, expected a string"},
      {"mark_read", J::object(),
       "invalid args `peerDeviceId` for command `mark_read`: command mark_read missing required key peerDeviceId"},
      {"mark_read", {{"peerDeviceId", ""}, {"unknown", 1}}, {}, {{"peerDeviceId", ""}}},
      // u16 or null
      {"connect_by_ip", {{"ip", "127.0.0.2"}}, {}, {{"ip", "127.0.0.2"}, {"port", nullptr}}},
      {"connect_by_ip", {{"ip", "127.0.0.2"}, {"port", nullptr}}, {}, {{"ip", "127.0.0.2"}, {"port", nullptr}}},
      {"connect_by_ip", {{"ip", "127.0.0.2"}, {"port", 65535}}, {}, {{"ip", "127.0.0.2"}, {"port", 65535}}},
      {"connect_by_ip",
       {{"ip", "127.0.0.2"}, {"port", 70000}},
       "invalid args `port` for command `connect_by_ip`: invalid value: integer `70000`, expected u16"},
      {"connect_by_ip",
       {{"ip", "127.0.0.2"}, {"port", "42425"}},
       "invalid args `port` for command `connect_by_ip`: invalid type: string \"42425\", expected u16"},
      // boolean, text or null
      {"respond_to_file",
       {{"sessionId", "s"}, {"taskId", "t"}, {"accept", "true"}},
       "invalid args `accept` for command `respond_to_file`: invalid type: string \"true\", expected a boolean"},
      {"respond_to_file",
       {{"sessionId", "s"}, {"taskId", "t"}, {"accept", 1}},
       "invalid args `accept` for command `respond_to_file`: invalid type: integer `1`, expected a boolean"},
      {"respond_to_file",
       {{"sessionId", "s"}, {"taskId", "t"}, {"accept", true}, {"targetDir", nullptr}},
       {},
       {{"sessionId", "s"}, {"taskId", "t"}, {"accept", true}, {"targetDir", nullptr}}},
      {"respond_to_file",
       {{"sessionId", "s"}, {"taskId", "t"}, {"accept", false}, {"targetDir", "/tmp/in"}},
       {},
       {{"sessionId", "s"}, {"taskId", "t"}, {"accept", false}, {"targetDir", "/tmp/in"}}},
      {"respond_to_file",
       {{"sessionId", "s"}, {"taskId", "t"}, {"accept", true}, {"targetDir", 3}},
       "invalid args `targetDir` for command `respond_to_file`: invalid type: integer `3`, expected a string"},
      {"cancel_transfer",
       {{"taskId", "t"}},
       "invalid args `sessionId` for command `cancel_transfer`: command cancel_transfer missing required key "
       "sessionId"},
      // JSON value or null: absent and null are both no value
      {"send_text", {{"sessionId", "s"}, {"text", "hi"}}, {}, {{"sessionId", "s"}, {"text", "hi"}, {"quote", nullptr}}},
      {"send_text",
       {{"sessionId", "s"}, {"text", "hi"}, {"quote", nullptr}},
       {},
       {{"sessionId", "s"}, {"text", "hi"}, {"quote", nullptr}}},
      {"send_text",
       {{"sessionId", "s"}, {"text", "hi"}, {"quote", {{"id", "m1"}}}},
       {},
       {{"sessionId", "s"}, {"text", "hi"}, {"quote", {{"value", {{"id", "m1"}}}}}}},
      // JSON value: null is a value, absence is refused
      {"ui_log", {{"tag", "t"}, {"payload", nullptr}}, {}, {{"tag", "t"}, {"payload", {{"value", nullptr}}}}},
      {"ui_log",
       {{"tag", "t"}},
       "invalid args `payload` for command `ui_log`: command ui_log missing required key payload"},
      // list of texts
      {"add_file_favorite", {{"filePaths", {"a", "b"}}}, {}, {{"filePaths", {"a", "b"}}, {"name", nullptr}}},
      {"add_file_favorite",
       {{"filePaths", {"a", 1}}},
       "invalid args `filePaths` for command `add_file_favorite`: invalid type: integer `1`, expected a string"},
      {"add_file_favorite",
       {{"filePaths", "a"}},
       "invalid args `filePaths` for command `add_file_favorite`: invalid type: string \"a\", expected a sequence"},
      // u32 or null
      {"get_file_thumbnail",
       {{"fileName", "a.jpg"}, {"maxSize", -2}},
       "invalid args `maxSize` for command `get_file_thumbnail`: invalid value: integer `-2`, expected u32"},
      // synchronous commands take their arguments the same way
      {"log_diag",
       {{"tag", "t"}},
       "invalid args `payload` for command `log_diag`: command log_diag missing required key payload"},
      {"log_diag",
       {{"tag", "t"}, {"payload", 5}},
       "invalid args `payload` for command `log_diag`: invalid type: integer `5`, expected a string"},
      {"log_diag", {{"tag", "t"}, {"payload", "x"}}, {}, {{"tag", "t"}, {"payload", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    runs = 0;
    auto a = call_in(*index, c.command, c.args);
    if (c.error) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), *c.error);
      EXPECT_EQ(runs, 0);
    } else {
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(nlohmann::json::parse(*a), c.body_saw);
      EXPECT_EQ(runs, 1);
    }
  }
}

TEST_F(ArgumentKinds, TheConnectRecordIsTakenByTheStrictReader) {
  const nlohmann::json device = {{"id", "d"},         {"name", "n"},   {"platform", "Windows"},
                                 {"ip", "127.0.0.2"}, {"port", 42425}, {"fingerprint", "f"}};
  auto ok = call_in(*index, "connect_to_device", {{"device", device}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, R"({"device":"127.0.0.2"})");

  auto missing = device;
  missing.erase("fingerprint");
  runs = 0;
  auto refused = call_in(*index, "connect_to_device", {{"device", missing}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid args `device` for command `connect_to_device`: missing field `fingerprint`");
  auto absent = call_in(*index, "connect_to_device", nlohmann::json::object());
  ASSERT_FALSE(absent);
  EXPECT_EQ(
      absent.error(),
      "invalid args `device` for command `connect_to_device`: command connect_to_device missing required key device");
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace vantorile::desktop::commands
