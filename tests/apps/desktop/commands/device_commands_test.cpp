// The device and profile commands through the dispatcher against a real store (one instance,
// not started: nothing is sent anywhere).

#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/base64.hpp"
#include "core/db/database.hpp"
#include "core/discovery/discovery.hpp"
#include "core/wire/pairing.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/message_rows.hpp"

namespace vantorile::desktop::commands {
namespace {

using testing::CommandsFixture;

// Runs the device, remark, flag, nickname and address commands by name and compares their JSON
// text with what the fixture's store holds. Tests put rows in place with direct SQL or store
// calls, call a command, then read the result back through another command or the store. The two
// derived fixtures replace the interface list, so the address answers do not depend on the
// adapters of the machine running the tests.
class DeviceCommands : public CommandsFixture {
 protected:
  // Folds success and failure into one string, so a single comparison covers both. Successful
  // answers are JSON text: a command without a result reads null, and a string keeps its quotes.
  std::string answer(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto a = call_text(name, std::move(args));
    if (!a) return "<error> " + a.error();
    return *a;
  }
  // Returns void because the ASSERT macros leave the function with a plain return. A failure here
  // therefore ends this helper, not the test that called it. Arguments bind in order to ?1, ?2 and
  // so on.
  template <class... A>
  void sql(const char* statement, const A&... args) {
    auto conn = store().get_conn();
    ASSERT_TRUE(conn) << conn.error().display();
    auto r = (*conn)->execute(statement, args...);
    ASSERT_TRUE(r) << r.error().display();
  }
  // Flags, remark and last_seen_at are not set here, so they start from the table's defaults.
  void add_device(const std::string& id, const std::string& name) {
    sql("INSERT INTO devices (id, name, platform, last_ip, port, fingerprint) VALUES (?1, ?2, 'linux', "
        "'127.0.0.9', 42500, 'ff')",
        id, name);
  }
  std::string detail(const std::string& id) { return answer("get_device_detail", {{"deviceId", id}}); }
};

TEST_F(DeviceCommands, StoredDevicesAreWrittenFromTheirRows) {
  // NULL address, port, fingerprint and remark; a platform text as stored.
  sql("INSERT INTO devices (id, name, platform) VALUES ('device_n', 'Bare', 'Plan9')");
  // NULL address and fingerprint come out as empty strings and a NULL port as 42425. Nickname and
  // avatar stay as null keys, but a NULL remark drops its key altogether. The platform text is
  // passed through without mapping.
  EXPECT_EQ(detail("device_n"),
            R"({"id":"device_n","name":"Bare","platform":"Plan9","ip":"","port":42425,"fingerprint":"",)"
            R"("nickname":null,"avatar":null,"is_pinned":false,"is_muted":false,"is_hidden":false})");
  // A stored empty remark keeps its key.
  sql("INSERT INTO devices (id, name, platform, last_ip, port, fingerprint, nickname, avatar, remark, is_muted) "
      "VALUES ('device_r', 'Full', 'android', '127.0.0.5', 42600, 'ab', 'Nick', 'builtin:2', '', 1)");
  // The empty remark had to be written with SQL, since update_device_remark clears blank text. It
  // shows that the key depends on NULL, not on emptiness.
  EXPECT_EQ(detail("device_r"),
            R"({"id":"device_r","name":"Full","platform":"android","ip":"127.0.0.5","port":42600,)"
            R"("fingerprint":"ab","nickname":"Nick","avatar":"builtin:2","remark":"","is_pinned":false,)"
            R"("is_muted":true,"is_hidden":false})");
  // An unknown id is answered with null, not with an error.
  EXPECT_EQ(detail("device_unknown"), "null");
}

TEST_F(DeviceCommands, RecentDevicesAreTheMostRecentlySeenFirst) {
  for (int i = 0; i < 12; ++i) {
    const auto id = fmt::format("device_{:02}", i);
    add_device(id, id);
    // The seconds are padded to two digits, so the timestamps sort the same way as text and as
    // times.
    sql("UPDATE devices SET last_seen_at = ?1 WHERE id = ?2", fmt::format("2026-01-01 10:00:{:02}", i), id);
  }
  // A limit of zero means no rows, not an unlimited list.
  EXPECT_EQ(answer("list_recent_devices", {{"limit", 0}}), "[]");
  auto listed = nlohmann::json::parse(answer("list_recent_devices", {{"limit", 10}}));
  ASSERT_EQ(listed.size(), 10u);
  // Of the twelve rows, i = 0 expects device_11 and i = 9 expects device_02. The two oldest,
  // device_00 and device_01, fall outside the limit.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(listed[i].at("id"), fmt::format("device_{:02}", 11 - i));
  EXPECT_EQ(
      answer("list_recent_devices", {{"limit", -1}}),
      "<error> invalid args `limit` for command `list_recent_devices`: invalid value: integer `-1`, expected u32");
}

TEST_F(DeviceCommands, RemarksAreTrimmedAndBlankOnesCleared) {
  add_device("device_a", "A");
  // Values and blanks alternate, so each blank or null has a stored remark to clear: "   " has to
  // remove "word", and the final null has to remove "y".
  const std::vector<std::pair<nlohmann::json, std::optional<std::string>>> cases = {
      {" word ", "word"}, {"   ", std::nullopt}, {"x", "x"}, {"", std::nullopt}, {"y", "y"}, {nullptr, std::nullopt}};
  for (const auto& [remark, stored] : cases) {
    EXPECT_EQ(answer("update_device_remark", {{"deviceId", "device_a"}, {"remark", remark}}), "null");
    auto item = nlohmann::json::parse(detail("device_a"));
    if (stored) {
      EXPECT_EQ(item.at("remark"), *stored) << remark.dump();
    } else {
      EXPECT_FALSE(item.contains("remark")) << remark.dump();
    }
  }
  // An absent remark counts as none.
  EXPECT_EQ(answer("update_device_remark", {{"deviceId", "device_a"}}), "null");
}

TEST_F(DeviceCommands, TheThreeFlagsAreIndependent) {
  add_device("device_a", "A");
  ASSERT_EQ(answer("update_device_remark", {{"deviceId", "device_a"}, {"remark", "desk"}}), "null");
  // Renders the row as pinned, muted, hidden and remark, for example "P-H desk". Comparing the
  // whole text after each change also catches a command that overwrites a neighbouring column.
  auto flags = [&] {
    auto item = nlohmann::json::parse(detail("device_a"));
    return fmt::format("{}{}{} {}", item.at("is_pinned").get<bool>() ? 'P' : '-',
                       item.at("is_muted").get<bool>() ? 'M' : '-', item.at("is_hidden").get<bool>() ? 'H' : '-',
                       item.value("remark", "<none>"));
  };
  EXPECT_EQ(answer("set_device_pinned", {{"deviceId", "device_a"}, {"pinned", true}}), "null");
  EXPECT_EQ(flags(), "P-- desk");
  EXPECT_EQ(answer("set_device_hidden", {{"deviceId", "device_a"}, {"hidden", true}}), "null");
  EXPECT_EQ(flags(), "P-H desk");
  EXPECT_EQ(answer("set_device_muted", {{"deviceId", "device_a"}, {"muted", true}}), "null");
  EXPECT_EQ(flags(), "PMH desk");
  EXPECT_EQ(answer("set_device_hidden", {{"deviceId", "device_a"}, {"hidden", false}}), "null");
  EXPECT_EQ(flags(), "PM- desk");
  EXPECT_EQ(answer("set_device_pinned", {{"deviceId", "device_a"}, {"pinned", false}}), "null");
  EXPECT_EQ(flags(), "-M- desk");
}

TEST_F(DeviceCommands, AnUnknownDeviceStoresNothing) {
  test::LogCapture logs;
  // A flag command answers null even when there is no row to update, whereas the remark command
  // below reports an error. The empty list after it shows that no row was made for the unknown id.
  EXPECT_EQ(answer("set_device_muted", {{"deviceId", "device_ghost"}, {"muted", true}}), "null");
  EXPECT_EQ(answer("list_recent_devices", {{"limit", 10}}), "[]");
  EXPECT_EQ(answer("update_device_remark", {{"deviceId", "device_ghost"}, {"remark", "desk"}}),
            "<error> device device_ghost not found in DB or discovery — cannot save remark");
  EXPECT_EQ(detail("device_ghost"), "null");
  // Each of the two calls looked in both places.
  EXPECT_EQ(logs.count("[warning] [vantorile_desktop_lib::commands] ensure_device_row[device_ghost]: no DB row, "
                       "looking up in discovery"),
            2u);
  EXPECT_EQ(logs.count("[warning] [vantorile_desktop_lib::commands] ensure_device_row[device_ghost]: device not in "
                       "discovery either — UPDATE will no-op"),
            2u);
}

TEST_F(DeviceCommands, EnsureDeviceRowLogsWhatItFindsAndCopiesADiscoveredDevice) {
  add_device("device_a", "Alpha");
  test::LogCapture logs;
  // The order sets the counts below. The pin call and the remark call both log remark=None,
  // because the remark call logs the row before it writes. The mute call is the first to see the
  // new remark.
  ASSERT_EQ(answer("set_device_pinned", {{"deviceId", "device_a"}, {"pinned", true}}), "null");
  ASSERT_EQ(answer("update_device_remark", {{"deviceId", "device_a"}, {"remark", "a \"desk\""}}), "null");
  ASSERT_EQ(answer("set_device_muted", {{"deviceId", "device_a"}, {"muted", true}}), "null");
  EXPECT_EQ(logs.count("[info] [vantorile_desktop_lib::commands] ensure_device_row[device_a]: row exists, name=Alpha, "
                       "remark=None"),
            2u);
  // The remark is logged in quoted form, so its own quotation marks appear escaped.
  EXPECT_EQ(logs.count("[info] [vantorile_desktop_lib::commands] ensure_device_row[device_a]: row exists, name=Alpha, "
                       "remark=Some(\"a \\\"desk\\\"\")"),
            1u);

  // Only in discovery: the flag command writes the row from the discovered record first.
  core::DeviceInfo heard{"device_d", "Heard", core::Platform::Macos, "127.0.0.7", 42700, "cd", "Nick", std::nullopt};
  // Puts the device into discovery while the store has no row for it, which is the state the next
  // command has to handle.
  threads_.run(service().discovery_service()->register_device_via_tcp(heard));
  ASSERT_EQ(answer("set_device_hidden", {{"deviceId", "device_d"}, {"hidden", true}}), "null");
  EXPECT_EQ(logs.count("[warning] [vantorile_desktop_lib::commands] ensure_device_row[device_d]: no DB row, looking up "
                       "in discovery"),
            1u);
  EXPECT_EQ(logs.count("[info] [vantorile_desktop_lib::commands] ensure_device_row[device_d]: upserted from discovery"),
            1u);
  // The address, fingerprint and nickname come from the discovered record. The hidden flag is
  // already true, so the update ran after the row was inserted.
  EXPECT_EQ(detail("device_d"),
            R"({"id":"device_d","name":"Heard","platform":"macos","ip":"127.0.0.7","port":42700,"fingerprint":"cd",)"
            R"("nickname":"Nick","avatar":null,"is_pinned":false,"is_muted":false,"is_hidden":true})");
}

TEST_F(DeviceCommands, DeleteDeviceRemovesItsConversationsAndNothingElse) {
  add_device("device_a", "A");
  add_device("device_b", "B");
  // device_a gets two sessions, so the deletion has to cover more than one conversation. device_b
  // is the control that must survive.
  for (const auto& [session, peer] : std::vector<std::pair<std::string, std::string>>{
           {"sess_a1", "device_a"}, {"sess_a2", "device_a"}, {"sess_b", "device_b"}}) {
    ASSERT_TRUE(store().upsert_session(core::SessionRecord{session, peer, std::nullopt, std::nullopt, false}));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(store().insert_message(
          test::new_message(core::MessageRecord{fmt::format("{}_m{}", session, i), session, "text", R"({"text":"hi"})",
                                                "received", "2026-01-01T10:00:00+01:00", "incoming"})));
    }
    // Each session also owns a folder manifest. For sess_a1 it is stored under task_sess_a1 and
    // lists one file, task_sess_a1_c.
    nlohmann::json manifest = {
        {"files", {{{"task_id", "task_" + session + "_c"}, {"relative_path", "a"}, {"size", 1}}}}};
    ASSERT_TRUE(store().store_folder_manifest("task_" + session, session, manifest.dump()));
  }

  EXPECT_EQ(answer("delete_device", {{"deviceId", "device_a"}}), "null");
  EXPECT_EQ(detail("device_a"), "null");
  // Reads the store directly, because rows left behind by a partial deletion would not show in the
  // device's own answer.
  for (const auto& s : {"sess_a1", "sess_a2"}) {
    EXPECT_EQ(store().get_session_record(s).value(), std::nullopt);
    EXPECT_TRUE(store().list_messages(s, 10, 0).value().empty());
    EXPECT_EQ(store().get_folder_manifest(std::string("task_") + s).value(), std::nullopt);
  }
  EXPECT_NE(detail("device_b"), "null");
  EXPECT_TRUE(store().get_session_record("sess_b").value().has_value());
  EXPECT_EQ(store().list_messages("sess_b", 10, 0).value().size(), 2u);
  EXPECT_TRUE(store().get_folder_manifest("task_sess_b").value().has_value());

  // Deleting a device that is already gone still succeeds.
  EXPECT_EQ(answer("delete_device", {{"deviceId", "device_a"}}), "null");
}

TEST_F(DeviceCommands, TheNicknameIsStoredAsGivenAndNamesTheDevice) {
  EXPECT_EQ(answer("get_nickname"), R"("")");
  auto info = nlohmann::json::parse(answer("get_device_info"));
  // Without a nickname the configured device name is used, and the nickname key is present but
  // null.
  EXPECT_EQ(info.at("name"), "alpha");
  EXPECT_TRUE(info.at("nickname").is_null());
  EXPECT_EQ(info.at("ip"), "");
  EXPECT_EQ(info.at("platform"), "linux");
  EXPECT_FALSE(info.contains("remark"));

  // Unlike remarks, a nickname keeps its surrounding spaces, and it replaces the device name in
  // the record.
  EXPECT_EQ(answer("set_nickname", {{"nickname", "  Word  "}}), "null");
  EXPECT_EQ(answer("get_nickname"), R"("  Word  ")");
  info = nlohmann::json::parse(answer("get_device_info"));
  EXPECT_EQ(info.at("name"), "  Word  ");
  EXPECT_EQ(info.at("nickname"), "  Word  ");

  // Clearing is done with an empty string. get_nickname then answers an empty string, while the
  // device record shows null and falls back to "alpha".
  EXPECT_EQ(answer("set_nickname", {{"nickname", ""}}), "null");
  EXPECT_EQ(answer("get_nickname"), R"("")");
  info = nlohmann::json::parse(answer("get_device_info"));
  EXPECT_EQ(info.at("name"), "alpha");
  EXPECT_TRUE(info.at("nickname").is_null());
}

// The pairing link's record, keys as written.
nlohmann::ordered_json qr_record(const std::string& link) {
  // EXPECT is used because the ASSERT macros do not compile in a function that returns a value.
  const std::string prefix = "vantorile://connect/v1?data=";
  EXPECT_TRUE(link.starts_with(prefix)) << link;
  auto bytes = core::base64url_decode(link.substr(prefix.size()));
  // Undecodable data gives a null record, which has no keys and so fails the caller's key
  // comparison.
  if (!bytes) return {};
  // The ordered type keeps the keys in the order they were written; a plain json object would sort
  // them by name.
  return nlohmann::ordered_json::parse(std::string(bytes->begin(), bytes->end()));
}

// Reports loopback interfaces only, one IPv4 and one IPv6, to exercise the link when there is no
// other address to offer.
class PairingLink : public DeviceCommands {
 protected:
  void adjust_config(service::AppServiceConfig& c) override {
    c.discovery_options->interfaces = [] {
      return core::Result<std::vector<core::InterfaceAddress>>(std::vector<core::InterfaceAddress>{
          core::InterfaceAddress::v4("lo", core::Ipv4Addr::parse("127.0.0.1").value(),
                                     core::Ipv4Addr::parse("255.0.0.0").value(), std::nullopt),
          core::InterfaceAddress::v6("lo", "::1")});
    };
  }
};

TEST_F(PairingLink, OnlyLoopbackAdaptersGiveTheLoopbackAddressAndTheDeviceName) {
  // The nickname is set so that the name check below can tell the two apart: the link carries
  // "alpha", not "Nick".
  ASSERT_EQ(answer("set_nickname", {{"nickname", "Nick"}}), "null");
  EXPECT_EQ(answer("get_local_ips"), "[]");
  auto first = nlohmann::json::parse(answer("qr_payload_for_self")).get<std::string>();
  // Wait for the clock's second to turn, so the second link is issued a second later.
  const auto issued = std::time(nullptr);
  // The clock was read after the first link was made. If that reading is 100, the first link was
  // issued at 100 or earlier, and the second is not requested until the clock shows at least 101.
  ASSERT_TRUE(test::wait_until([&] { return std::time(nullptr) > issued; }, std::chrono::seconds(3)));
  auto second = nlohmann::json::parse(answer("qr_payload_for_self")).get<std::string>();

  auto parsed = core::parse_qr_payload_uri(first);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->ip, "127.0.0.1");
  EXPECT_EQ(parsed->name, "alpha");
  EXPECT_EQ(parsed->port, service().config().port);
  // The link puts "sha256:" in front of the fingerprint, which the device identity holds without
  // it.
  EXPECT_EQ(parsed->fingerprint, "sha256:" + service().device_identity().fingerprint);

  auto a = qr_record(first);
  auto b = qr_record(second);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  // Compares names and order together, so moving a key in the written record fails here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "ip", "port", "device_id", "name", "platform", "fingerprint",
                                            "instance_id", "issued_at"}));
  EXPECT_GT(b.at("issued_at").get<std::int64_t>(), a.at("issued_at").get<std::int64_t>());
  // With the issue time removed, the two links must be equal, so the instance id also stays the
  // same from one link to the next.
  a.erase("issued_at");
  b.erase("issued_at");
  EXPECT_EQ(a, b);
}

class LocalAddresses : public DeviceCommands {
 protected:
  void adjust_config(service::AppServiceConfig& c) override {
    auto v4 = [](const char* name, const char* ip) {
      return core::InterfaceAddress::v4(name, core::Ipv4Addr::parse(ip).value(),
                                        core::Ipv4Addr::parse("255.255.255.0").value(), std::nullopt);
    };
    std::vector<core::InterfaceAddress> list = {
        v4("lo", "127.0.0.1"),
        v4("vEthernet (WSL)", "172.20.0.1"),
        v4("docker0", "172.17.0.1"),
        v4("Docker0", "172.18.0.1"),
        v4("veth1", "172.19.0.1"),
        v4("eth0", "198.18.0.1"),
        core::InterfaceAddress::v6("eth0", "fe80::1"),
    };
    // Captures the list by value, because the function is called after this local variable is
    // gone.
    c.discovery_options->interfaces = [list] { return core::Result<std::vector<core::InterfaceAddress>>(list); };
  }
};

TEST_F(LocalAddresses, ThePrefixFilterIsCaseSensitiveAndKeepsTheAdapterOrder) {
  // The raw string needs the x delimiter: the text contains a closing parenthesis followed by a
  // quote after WSL, which would end a plain raw string early.
  EXPECT_EQ(answer("get_local_ips"),
            R"x([{"ip":"172.20.0.1","iface":"vEthernet (WSL)"},{"ip":"172.18.0.1","iface":"Docker0"}])x");
  // The first usable address is the one the pairing link offers.
  EXPECT_EQ(
      core::parse_qr_payload_uri(nlohmann::json::parse(answer("qr_payload_for_self")).get<std::string>()).value().ip,
      "172.20.0.1");
}

}  // namespace
}  // namespace vantorile::desktop::commands
