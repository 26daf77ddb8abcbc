// The command result records, byte for byte, and the two mappings that build results.

#include "apps/desktop/commands/records.hpp"

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "tests/apps/desktop/commands/commands_fixture.hpp"

namespace vantorile::desktop::commands {
namespace {

using testing::CommandsFixture;

// The quotes in the name make the writer escape, and the optional fields stay unset so that their
// absence can be checked.
DeviceItem alpha_item() {
  DeviceItem d;
  d.id = "device_a";
  d.name = "Alpha \"A\"";
  d.platform = "macos";
  d.ip = "127.0.0.2";
  d.port = 42425;
  d.fingerprint = "ab:cd";
  return d;
}

// The expected texts are compared as bytes, not as parsed JSON, so a change in key order, spacing,
// escaping or null handling fails here.
TEST(CommandRecords, EachRecordIsWrittenCompactWithItsKeysInOrder) {
  auto with_remark = alpha_item();
  // Set but empty is different from unset: the plain item is written without any "remark" key,
  // while this one gets "remark":"". An unset nickname or avatar, by contrast, is written as null.
  with_remark.remark = "";
  with_remark.nickname = "小明";
  with_remark.avatar = "builtin:3";
  with_remark.is_pinned = true;

  // The payload is itself JSON text but is written as a string, so its quotes come out escaped
  // instead of becoming a nested object.
  core::MessageRecord message{"m1",      "sess_1", "text", R"({"text":"hi"})", "sent", "2026-01-01T10:00:00+01:00",
                              "outgoing"};
  // The last initializer has no key in the expected output: this session passes true and the next
  // one false, yet both are written with the same four keys.
  core::SessionRecord empty_session{"sess_1", "device_a", std::nullopt, std::nullopt, true};
  core::SessionRecord session{"sess_2", "device_b", "2026-01-01T10:00:00+01:00", "hi\nthere", false};

  // Fields not assigned here show how unset optionals are written: content_preview,
  // peer_device_name, tags and the others appear as null and are not dropped.
  core::FavoriteRecord favorite;
  favorite.id = "fav_1";
  favorite.message_id = "m1";
  favorite.session_id = "sess_1";
  favorite.peer_device_id = "device_a";
  favorite.msg_type = "file";
  favorite.favorited_at = "2026-01-02 03:04:05";
  favorite.file_path = "/data/favorites/a.txt";
  // A negative count must keep its sign, so the writer may not treat the number as unsigned.
  favorite.use_count = -3;
  favorite.file_exists = false;

  service::DiagnosticCheck check{"TCP Listen", false, "Cannot bind", "PORT_UNAVAILABLE"};
  service::DiagnosticCheck passed{"UDP Broadcast", true, "ok", std::nullopt};

  // The values are positional, so their order has to match the struct. Of the byte counts, 300 is
  // the total, 100 succeeded and 150 transferred; all three differ, so swapping two of them would
  // show.
  TransferSummary summary{"task_1", "incoming", "transferring", 3, 1, 1, 0, 0, 0, 300, 100, 150, 1700000000000, 0};
  FolderWorkerProgress worker{"task_1", "task_1_c2", 0, "sub/b.bin", 10, 100, 0};

  // Several numbers sit at the edge of their type: 18446744073709551615 is the largest 64-bit
  // unsigned value, 4294967295 the largest 32-bit one and 65535 the highest port. Going through a
  // double would lose digits of the first. The last two entries cover the array form, where an
  // empty vector gives [] and elements are joined by a bare comma.
  const std::pair<std::string, std::string> cases[] = {
      {to_json_text(alpha_item()),
       R"({"id":"device_a","name":"Alpha \"A\"","platform":"macos","ip":"127.0.0.2","port":42425,"fingerprint":"ab:cd","nickname":null,"avatar":null,"is_pinned":false,"is_muted":false,"is_hidden":false})"},
      {to_json_text(with_remark),
       R"({"id":"device_a","name":"Alpha \"A\"","platform":"macos","ip":"127.0.0.2","port":42425,"fingerprint":"ab:cd","nickname":"小明","avatar":"builtin:3","remark":"","is_pinned":true,"is_muted":false,"is_hidden":false})"},
      {to_json_text(LocalIpEntry{"192.168.1.5", "eth0"}), R"({"ip":"192.168.1.5","iface":"eth0"})"},
      {to_json_text(message),
       R"({"id":"m1","session_id":"sess_1","msg_type":"text","payload":"{\"text\":\"hi\"}","status":"sent","created_at":"2026-01-01T10:00:00+01:00","direction":"outgoing"})"},
      {to_json_text(empty_session),
       R"({"id":"sess_1","peer_device_id":"device_a","last_message_at":null,"last_message_preview":null})"},
      {to_json_text(session),
       R"({"id":"sess_2","peer_device_id":"device_b","last_message_at":"2026-01-01T10:00:00+01:00","last_message_preview":"hi\nthere"})"},
      {to_json_text(favorite),
       R"({"id":"fav_1","message_id":"m1","session_id":"sess_1","peer_device_id":"device_a","msg_type":"file","content_preview":null,"favorited_at":"2026-01-02 03:04:05","file_path":"/data/favorites/a.txt","peer_device_name":null,"name":null,"use_count":-3,"last_used_at":null,"is_pinned":false,"tags":null,"target_device_id":null,"target_device_name":null,"file_exists":false})"},
      {to_json_text(check),
       R"({"name":"TCP Listen","passed":false,"detail":"Cannot bind","error_code":"PORT_UNAVAILABLE"})"},
      {to_json_text(passed), R"({"name":"UDP Broadcast","passed":true,"detail":"ok","error_code":null})"},
      {to_json_text(FileQuickInfo{"photos", 18446744073709551615ull, true}),
       R"({"name":"photos","size":18446744073709551615,"is_dir":true})"},
      {to_json_text(SendResult{"msg_1", "task_1"}), R"({"message_id":"msg_1","task_id":"task_1"})"},
      {to_json_text(ConnectResult{"sess_1", "device_b", "Beta", "127.0.0.2", 65535, "unknown"}),
       R"({"session_id":"sess_1","device_id":"device_b","device_name":"Beta","device_ip":"127.0.0.2","device_port":65535,"device_platform":"unknown"})"},
      {to_json_text(StaleScanReport{4, 1, 2, 1}), R"({"scanned":4,"expired":1,"pending_resume":2,"errors":1})"},
      {to_json_text(PowerStatus{2, false}), R"({"active_count":2,"is_held":false})"},
      {to_json_text(UnreadEntry{"device_a", 4294967295u}), R"({"device_id":"device_a","count":4294967295})"},
      {to_json_text(service::RetrySourceCheck{"C:\\a\\b.txt", "b.txt", true}),
       R"({"source_path":"C:\\a\\b.txt","file_name":"b.txt","exists":true})"},
      {to_json_text(summary),
       R"({"task_id":"task_1","direction":"incoming","status":"transferring","total_files":3,"total_folders":1,"succeeded_files":1,"failed_files":0,"succeeded_folders":0,"failed_folders":0,"total_bytes":300,"bytes_succeeded":100,"bytes_transferred":150,"started_at_ms":1700000000000,"finished_at_ms":0})"},
      {to_json_text(worker),
       R"({"task_id":"task_1","child_task_id":"task_1_c2","worker_id":0,"current_file_name":"sub/b.bin","bytes_sent":10,"total_bytes":100,"bytes_per_sec":0})"},
      {to_json_array(std::vector<UnreadEntry>{}), "[]"},
      {to_json_array(std::vector<LocalIpEntry>{{"10.0.0.1", "a"}, {"10.0.0.2", "b"}}),
       R"([{"ip":"10.0.0.1","iface":"a"},{"ip":"10.0.0.2","iface":"b"}])"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each record that differs.
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(CommandRecords, UnreadEntriesComeOneAPeerInTheMapsOrder) {
  // No unread peers gives an empty list, not an entry with a count of zero.
  EXPECT_TRUE(collect_unread_counts({}).empty());
  const auto entries = collect_unread_counts({{"device_a", 2}, {"device_b", 1}});
  EXPECT_EQ(to_json_array(entries), R"([{"device_id":"device_a","count":2},{"device_id":"device_b","count":1}])");
}

TEST_F(CommandsFixture, DiscoveredDevicesTakeTheStoredFlagsButKeepTheAnnouncedFields) {
  // Each stored field differs from what is announced below, so a value taken from the wrong side
  // shows up in the result. Only the pinned and hidden flags are meant to come from here.
  core::DeviceUpsert stored;
  stored.id = "device_a";
  stored.name = "Old name";
  stored.platform = "windows";
  stored.ip = "10.0.0.9";
  stored.port = 1;
  stored.fingerprint = "old";
  ASSERT_TRUE(store().upsert_device(stored));
  ASSERT_TRUE(store().set_device_pinned("device_a", true));
  ASSERT_TRUE(store().set_device_hidden("device_a", true));

  // The nickname is announced as "Ali" and the avatar left unset, so the expected item has a null
  // avatar.
  core::DeviceInfo announced{"device_a", "Alpha", core::Platform::Linux, "127.0.0.2", 42425, "ab", "Ali", std::nullopt};
  core::DeviceInfo unknown{"device_b",   "Beta",     core::Platform::Android, "127.0.0.3", 42426, "cd",
                           std::nullopt, "builtin:1"};
  // The device without a stored row is passed first. The result keeps that order, though device_a
  // would sort before device_b, and the unknown device gets false for all three flags.
  const auto items = collect_discovered_device_items({unknown, announced}, service());
  EXPECT_EQ(
      to_json_array(items),
      R"([{"id":"device_b","name":"Beta","platform":"android","ip":"127.0.0.3","port":42426,"fingerprint":"cd","nickname":null,"avatar":"builtin:1","is_pinned":false,"is_muted":false,"is_hidden":false},)"
      R"({"id":"device_a","name":"Alpha","platform":"linux","ip":"127.0.0.2","port":42425,"fingerprint":"ab","nickname":"Ali","avatar":null,"is_pinned":true,"is_muted":false,"is_hidden":true}])");

  // The remark exists only in the store, since the announcement carries none. The second call
  // picks it up, so the row is read anew each time.
  ASSERT_TRUE(store().update_device_remark("device_a", "desk"));
  EXPECT_EQ(collect_discovered_device_items({announced}, service()).at(0).remark, "desk");
}

TEST_F(CommandsFixture, ListAnswersCarryTheRecordsOfTheStore) {
  // With nothing stored the list commands answer an empty array, not null or an error.
  auto unread = call_text("list_unread");
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_EQ(*unread, "[]");
  auto sessions = call_text("list_sessions");
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_EQ(*sessions, "[]");
  // value_or turns an error into "?", which can't equal "[]", so a failed call fails the check
  // too.
  EXPECT_EQ(call_text("list_discovered_devices").value_or("?"), "[]");

  // A conversation without messages.
  ASSERT_TRUE(store().upsert_session(core::SessionRecord{"sess_1", "device_a", std::nullopt, std::nullopt, true}));
  // The same command now has to show the row just written straight to the store. Both optional
  // fields come back as null, not as empty strings.
  sessions = call_text("list_sessions");
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_EQ(*sessions,
            R"([{"id":"sess_1","peer_device_id":"device_a","last_message_at":null,"last_message_preview":null}])");

  core::FavoriteRecord favorite;
  favorite.id = "fav_1";
  favorite.message_id = "m1";
  favorite.session_id = "sess_1";
  favorite.peer_device_id = "device_a";
  favorite.msg_type = "text";
  favorite.content_preview = "hi";
  favorite.favorited_at = "2026-01-02 03:04:05";
  favorite.use_count = -3;
  ASSERT_TRUE(store().add_favorite(favorite));
  // Both paging arguments are passed by name; a limit of 10 leaves room for the single row.
  auto favorites = call_text("list_favorites", {{"limit", 10}, {"offset", 0}});
  ASSERT_TRUE(favorites) << favorites.error();
  // The expected text comes from the same writer, whose exact bytes the first test pins. What is
  // tested here is the trip through the store: fields left unset above must come back as they
  // were.
  EXPECT_EQ(*favorites, "[" + to_json_text(favorite) + "]");
  // Looks for the literal text, so the negative count is checked without relying on the writer for
  // the expectation.
  EXPECT_NE(favorites->find(R"("use_count":-3,)"), std::string::npos);

  // The value form holds the same JSON.
  auto value = call_value("list_favorites", {{"limit", 10}, {"offset", 0}});
  ASSERT_TRUE(value) << value.error();
  // Here both sides are parsed JSON, so key order and spacing play no part in the comparison.
  EXPECT_EQ(*value, nlohmann::json::parse(*favorites));
}

}  // namespace
}  // namespace vantorile::desktop::commands
