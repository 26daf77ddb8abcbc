/*
 * Checks how the store keeps device rows: what a repeated upsert may replace, how flags, remark
 * and bind address are set, how rows are read and listed, and what deleting a device takes with
 * it. Tests write through db() and use raw() for states they want to force or to look at the
 * tables directly. The setters change existing rows and do not insert any, so a device is upserted
 * before they are used. Deletion has a fixture of its own, with two devices whose rows show what
 * must go and what must stay.
 */
#include "core/db/devices.hpp"

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "tests/core/db/conversations_fixture.hpp"

namespace vantorile::core {
namespace {

using testdb::count_of;
using testdb::exec;
using testdb::text_of;

// The baseline announcement, with nickname and avatar absent. Tests change single fields of it, or
// just the id when they need several devices.
DeviceUpsert peer(std::string id = "device_a") {
  return DeviceUpsert{std::move(id), "laptop", "windows", "192.168.1.10", 42425, "fp-1", std::nullopt, std::nullopt};
}

class Devices : public testdb::StoreTest {
 protected:
  // Reports a failed read and a missing row as separate failures, then returns an empty record so
  // the calling test can go on without dereferencing nothing.
  DeviceRecord get(const std::string& id) {
    auto d = db().get_device(id);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(d) << d.error().display();
    EXPECT_TRUE(d && *d) << "no row for " << id;
    return d && *d ? **d : DeviceRecord{};
  }
};

TEST_F(Devices, UpsertFromAPeerRecordStoresThePlatformWireText) {
  // This overload takes the platform as an enum, while the row and DeviceRecord hold it as
  // lower-case text.
  DeviceInfo info{"device_b", "phone", Platform::Android, "10.0.0.7", 5000, "fp-b", "Bo", std::nullopt};
  ASSERT_TRUE(db().upsert_device(info));
  const DeviceRecord r = get("device_b");
  EXPECT_EQ(r.platform, "android");
  EXPECT_EQ(r.nickname, "Bo");
  EXPECT_EQ(r.last_ip, "10.0.0.7");
}

TEST_F(Devices, FirstUpsertStoresTheAnnouncedFieldsAndDefaults) {
  DeviceUpsert d = peer();
  d.nickname = "Ann";
  d.avatar = "data:image/png;base64,AA";
  ASSERT_TRUE(db().upsert_device(d));
  const DeviceRecord r = get("device_a");
  EXPECT_EQ(r.name, "laptop");
  EXPECT_EQ(r.platform, "windows");
  EXPECT_EQ(r.last_ip, "192.168.1.10");
  EXPECT_EQ(r.port, 42425);
  EXPECT_EQ(r.fingerprint, "fp-1");
  EXPECT_EQ(r.nickname, "Ann");
  EXPECT_EQ(r.avatar, "data:image/png;base64,AA");
  // The flags are joined with ||, so a single one that starts as true fails the check.
  EXPECT_FALSE(r.is_favorite || r.is_pinned || r.is_muted || r.is_hidden);
  EXPECT_EQ(r.remark, std::nullopt);
  EXPECT_EQ(r.preferred_bind_ip, std::nullopt);
  ASSERT_TRUE(r.last_seen_at);
  // SQLite's own UTC date-time text: "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(r.last_seen_at->size(), 19u);
  // The date part takes ten characters, so index 10 is the separator: a space here, where ISO text
  // would have a T.
  EXPECT_EQ((*r.last_seen_at)[10], ' ');
  // An unknown id is a successful read with no record, not an error.
  auto none = db().get_device("device_none");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(Devices, SecondUpsertReplacesOnlyWhatTheRulesAllow) {
  struct Case {
    const char* label;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar;
    std::string name, expected_nickname, expected_avatar;
  };
  // A nickname or avatar replaces the stored one only when it is present and not empty. The name
  // follows the nickname: with "Bob" the row becomes "renamed", while an absent or empty nickname
  // leaves "laptop" although the same upsert changes the address and port.
  const Case cases[] = {
      {"absent nickname and avatar", std::nullopt, std::nullopt, "laptop", "Ann", "av-1"},
      {"empty nickname and avatar", "", "", "laptop", "Ann", "av-1"},
      {"new nickname, empty avatar", "Bob", "", "renamed", "Bob", "av-1"},
      {"absent nickname, new avatar", std::nullopt, "av-2", "laptop", "Ann", "av-2"},
      {"new nickname and avatar", "Bob", "av-2", "renamed", "Bob", "av-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh row; otherwise "Bob" or "av-2" from an earlier case would be
    // the stored value of the next.
    exec(raw(), "DELETE FROM devices");
    DeviceUpsert first = peer();
    first.nickname = "Ann";
    first.avatar = "av-1";
    ASSERT_TRUE(db().upsert_device(first));
    // From here on, the fields an upsert must leave alone get values other than their defaults, so
    // a reset would be noticed.
    ASSERT_TRUE(db().set_device_pinned("device_a", true));
    ASSERT_TRUE(db().set_device_muted("device_a", true));
    ASSERT_TRUE(db().set_device_hidden("device_a", true));
    ASSERT_TRUE(db().update_device_remark("device_a", "desk"));
    ASSERT_TRUE(db().set_device_preferred_bind_ip("device_a", "192.168.1.2"));
    // The stored time has a resolution of one second, so two upserts in a row could carry the same
    // text. An old date makes the refresh visible.
    exec(raw(), "UPDATE devices SET last_seen_at = '2000-01-01 00:00:00', is_favorite = 1");

    // Every field but the id differs from the first upsert, the platform too, so an unchanged
    // value means it was kept and not written again.
    DeviceUpsert second{"device_a", "renamed", "linux", "10.0.0.7", 5000, "fp-2", c.nickname, c.avatar};
    ASSERT_TRUE(db().upsert_device(second));
    const DeviceRecord r = get("device_a");
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.nickname, c.expected_nickname);
    EXPECT_EQ(r.avatar, c.expected_avatar);
    EXPECT_EQ(r.last_ip, "10.0.0.7");
    EXPECT_EQ(r.port, 5000);
    EXPECT_EQ(r.fingerprint, "fp-2");
    EXPECT_NE(r.last_seen_at, "2000-01-01 00:00:00");
    // Never touched by an upsert.
    EXPECT_EQ(r.platform, "windows");
    EXPECT_TRUE(r.is_favorite && r.is_pinned && r.is_muted && r.is_hidden);
    EXPECT_EQ(r.remark, "desk");
    EXPECT_EQ(r.preferred_bind_ip, "192.168.1.2");
  }
}

TEST_F(Devices, RemarkIsTrimmedAndBlankStoresNull) {
  ASSERT_TRUE(db().upsert_device(peer()));
  struct Case {
    std::optional<std::string> remark;
    std::optional<std::string> stored;
  };
  // U+3000, U+00A0 and U+2003 show that the trimming covers Unicode blanks beyond ASCII, while the
  // space between the two words stays. Blank, empty and absent remarks all end as null.
  const Case cases[] = {
      {"  office pc \t", "office pc"}, {"\u3000\u00a0中文 备注\u2003\n", "中文 备注"},
      {"   ", std::nullopt},           {"", std::nullopt},
      {std::nullopt, std::nullopt},    {"x", "x"},
  };
  // The cases run in order on one row, so the blank remark has to clear the text left by the case
  // before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remark.value_or("<absent>"));
    auto changed = db().update_device_remark("device_a", c.remark);
    ASSERT_TRUE(changed) << changed.error().display();
    // True means that a row was found, not that its value changed: the empty and the absent remark
    // both write null over null.
    EXPECT_TRUE(*changed);
    EXPECT_EQ(get("device_a").remark, c.stored);
  }
  // An unknown device is no error; the call succeeds and reports false.
  auto missing = db().update_device_remark("device_missing", "x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(Devices, TrimLeavesInnerAndBrokenBytesAlone) {
  EXPECT_EQ(trim_unicode_whitespace(" a  b "), "a  b");
  // Line and paragraph separators count as blank, and text made of blanks alone becomes empty.
  EXPECT_EQ(trim_unicode_whitespace("\u2028\u2029"), "");
  // U+3000 is E3 80 80 in UTF-8. Here the third byte is a plain space, so the first two must stay,
  // and so must the space after them.
  EXPECT_EQ(trim_unicode_whitespace("\xe3\x80 x"), "\xe3\x80 x");  // a cut sequence is not blank
  // The same cut sequence at the end: trimming from the back must not take its bytes for a blank
  // or drop part of them.
  EXPECT_EQ(trim_unicode_whitespace("x \xe3\x80"), "x \xe3\x80");
  EXPECT_EQ(trim_unicode_whitespace("\u200b x"), "\u200b x");  // zero-width space is not White_Space
}

TEST_F(Devices, FlagSettersBindAddressAndUnhide) {
  ASSERT_TRUE(db().upsert_device(peer()));
  ASSERT_TRUE(db().set_device_hidden("device_a", true));
  EXPECT_TRUE(get("device_a").is_hidden);
  ASSERT_TRUE(db().unhide_device("device_a"));
  EXPECT_FALSE(get("device_a").is_hidden);
  ASSERT_TRUE(db().unhide_device("device_a"));  // not hidden: nothing to do
  EXPECT_FALSE(get("device_a").is_hidden);

  ASSERT_TRUE(db().set_device_preferred_bind_ip("device_a", "192.168.1.5"));
  EXPECT_EQ(get("device_a").preferred_bind_ip, "192.168.1.5");
  // The list has to carry the bind address as well, not just the lookup of a single device.
  auto listed = db().list_recent_devices(10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].preferred_bind_ip, "192.168.1.5");
  ASSERT_TRUE(db().set_device_preferred_bind_ip("device_a", std::nullopt));
  EXPECT_EQ(get("device_a").preferred_bind_ip, std::nullopt);
  // Looks at the column itself to confirm that clearing the address stores NULL and not empty
  // text.
  EXPECT_EQ(count_of(raw(), "SELECT COUNT(*) FROM devices WHERE preferred_bind_ip IS NULL"), 1);

  // Setters on an unknown id succeed without a row appearing.
  EXPECT_TRUE(db().set_device_muted("device_x", true));
  EXPECT_TRUE(db().set_device_pinned("device_x", true));
  EXPECT_TRUE(db().set_device_preferred_bind_ip("device_x", "1.2.3.4"));
  EXPECT_TRUE(db().unhide_device("device_x"));
  EXPECT_EQ(count_of(raw(), "SELECT COUNT(*) FROM devices"), 1);
}

TEST_F(Devices, RecentDevicesNewestFirstWithinTheLimit) {
  for (const char* id : {"device_1", "device_2", "device_3", "device_4"}) ASSERT_TRUE(db().upsert_device(peer(id)));
  // The times are out of step with the ids and the insert order, so neither of those orders can
  // pass for newest first. The date text sorts correctly as plain text because its parts run from
  // year to second with fixed widths.
  exec(raw(), "UPDATE devices SET last_seen_at = '2024-01-02 00:00:00' WHERE id = 'device_1'");
  exec(raw(), "UPDATE devices SET last_seen_at = '2024-03-01 00:00:00' WHERE id = 'device_2'");
  // SQLite ranks NULL below every other value, so in descending order a device without a time
  // comes last.
  exec(raw(), "UPDATE devices SET last_seen_at = NULL WHERE id = 'device_3'");
  exec(raw(), "UPDATE devices SET last_seen_at = '2024-02-10 12:00:00' WHERE id = 'device_4'");
  struct Case {
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  // Limit 0 means no rows, not no limit. Limit 3 drops device_3, the one without a time, and 50
  // exceeds the four rows and returns them all.
  const Case cases[] = {
      {0, {}},
      {1, {"device_2"}},
      {3, {"device_2", "device_4", "device_1"}},
      {50, {"device_2", "device_4", "device_1", "device_3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    auto list = db().list_recent_devices(c.limit);
    ASSERT_TRUE(list) << list.error().display();
    std::vector<std::string> ids;
    for (const auto& d : *list) ids.push_back(d.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Devices, LaterColumnsReadLenientlyTheOriginalOnesStrictly) {
  ASSERT_TRUE(db().upsert_device(peer()));
  // SQLite lets a column hold values of another type than declared. In these four columns such a
  // value reads as false or absent and does not fail the row.
  exec(raw(), "UPDATE devices SET is_pinned = 'yes', is_muted = x'01', nickname = x'07', remark = x'00'");
  DeviceRecord r = get("device_a");
  EXPECT_FALSE(r.is_pinned);
  EXPECT_FALSE(r.is_muted);
  EXPECT_EQ(r.nickname, std::nullopt);
  EXPECT_EQ(r.remark, std::nullopt);

  // The port is read strictly: text that is no number makes the whole read fail.
  exec(raw(), "UPDATE devices SET port = 'many'");
  auto one = db().get_device("device_a");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().is(CoreErrorKind::Database));
  // device_b is readable, yet the list must still fail because of device_a; dropping the bad row
  // would hide the damage.
  ASSERT_TRUE(db().upsert_device(peer("device_b")));
  auto list = db().list_recent_devices(10);
  ASSERT_FALSE(list);  // no partial list
  EXPECT_TRUE(list.error().is(CoreErrorKind::Database));

  // 70000 fits in 32 bits but is no valid port. Cut to 16 bits it would pass as 70000 - 65536 =
  // 4464.
  exec(raw(), "UPDATE devices SET port = 70000 WHERE id = 'device_a'");
  EXPECT_EQ(get("device_a").port, std::nullopt);  // no port rather than one cut to 16 bits
  // 5000000000 is above the 32-bit maximum of 2147483647, so the integer read itself fails and the
  // result is an error, not an absent port.
  exec(raw(), "UPDATE devices SET port = 5000000000 WHERE id = 'device_a'");
  EXPECT_FALSE(db().get_device("device_a"));
}

TEST_F(Devices, OnlyPortsFrom1To65535AreStoredOrRead) {
  // On writing, port 0 is not refused: the upsert succeeds and stores NULL in its place.
  DeviceUpsert zero = peer();
  zero.port = 0;
  ASSERT_TRUE(db().upsert_device(zero));
  EXPECT_EQ(count_of(raw(), "SELECT COUNT(*) FROM devices WHERE port IS NULL"), 1);
  EXPECT_EQ(get("device_a").port, std::nullopt);
  // Raw SQL goes around the check made on writing, so this covers the one made on reading. 1 and
  // 65535 are the outermost valid ports; 0 and 65536 lie just outside them.
  const std::pair<const char*, std::optional<std::int32_t>> stored[] = {{"1", 1},
                                                                        {"65535", 65535},
                                                                        {"0", std::nullopt},
                                                                        {"-1", std::nullopt},
                                                                        {"65536", std::nullopt},
                                                                        {"70000", std::nullopt},
                                                                        {"NULL", std::nullopt}};
  for (const auto& [value, read] : stored) {
    // The value is pasted in as SQL, so NULL is the keyword here and not a text.
    exec(raw(), std::string("UPDATE devices SET port = ") + value);
    EXPECT_EQ(get("device_a").port, read) << value;
    // The single lookup and the list must agree on every value.
    auto recent = db().list_recent_devices(10);
    ASSERT_TRUE(recent && recent->size() == 1) << value;
    EXPECT_EQ((*recent)[0].port, read) << value;
  }
}

TEST_F(Devices, MapReadsAMissingLaterColumnAsItsFallback) {
  ASSERT_TRUE(db().upsert_device(peer()));
  // The query leaves out is_pinned and preferred_bind_ip, among others. The mapper has to fill
  // these with false or null and not fail on the missing columns.
  auto r = raw().query_optional(
      "SELECT id, name, platform, last_ip, port, fingerprint, is_favorite, last_seen_at FROM devices", map_device_row);
  ASSERT_TRUE(r && *r) << (r ? "no row" : r.error().display());
  EXPECT_EQ((*r)->id, "device_a");
  EXPECT_FALSE((*r)->is_pinned);
  EXPECT_EQ((*r)->preferred_bind_ip, std::nullopt);
}

class DeleteDevice : public testdb::StoreTest {
 protected:
  // device_a has two conversations with messages, a folder manifest with child index rows and a
  // paused message; device_b has one conversation that must survive.
  void SetUp() override {
    // The base set-up comes first because the lines after it already use db() and the tables.
    StoreTest::SetUp();
    ASSERT_TRUE(db().upsert_device(peer("device_a")));
    ASSERT_TRUE(db().upsert_device(peer("device_b")));
    // A pinned fingerprint for device_a, which deleting the device must leave in place.
    ASSERT_TRUE(db().save_trusted_device("device_a", "fp-1"));
    insert_session("sess_a1", "device_a");
    insert_session("sess_a2", "device_a");
    insert_session("sess_b", "device_b");
    insert_message("m1", "sess_a1", "text", R"({"text":"hi"})", "completed", "2024-01-01T00:00:00+08:00", "incoming");
    // m2 is the paused message; its pause row and the manifest t_f, both inserted below, must
    // vanish with its conversation.
    insert_message("m2", "sess_a2", "file", R"({"task_id":"t_f"})", "paused_peer", "2024-01-02T00:00:00+08:00",
                   "outgoing");
    insert_message("m3", "sess_b", "text", R"({"text":"yo"})", "completed", "2024-01-03T00:00:00+08:00", "incoming");
    // Child rows name only their parent task, not a session, so they are reached through the
    // manifest: c1 and c2 belong to t_f and must go, c3 belongs to t_b and must stay.
    exec(raw(),
         "INSERT INTO folder_manifests (task_id, session_id, encrypted_manifest, created_at) VALUES "
         "('t_f', 'sess_a2', '{}', datetime('now')), ('t_b', 'sess_b', '{}', datetime('now'));"
         "INSERT INTO folder_child_index (child_task_id, parent_task_id) VALUES "
         "('c1', 't_f'), ('c2', 't_f'), ('c3', 't_b');"
         "INSERT INTO transfer_pause_metadata (message_id, paused_at, pause_reason) VALUES ('m2', 1, 'ScreenLocked');"
         "INSERT INTO favorites (id, message_id, session_id, peer_device_id, msg_type, favorited_at) VALUES "
         "('f1', 'm1', 'sess_a1', 'device_a', 'text', '2024');");
  }
};

TEST_F(DeleteDevice, RemovesTheDeviceWithItsConversationsOnly) {
  ASSERT_TRUE(db().delete_device("device_a"));
  SqlConnection& c = raw();
  // group_concat joins all remaining ids into one text, so a single comparison shows both that the
  // right row survived and that no other did.
  EXPECT_EQ(text_of(c, "SELECT group_concat(id) FROM devices"), "device_b");
  EXPECT_EQ(text_of(c, "SELECT group_concat(id) FROM sessions"), "sess_b");
  EXPECT_EQ(text_of(c, "SELECT group_concat(id) FROM messages"), "m3");
  EXPECT_EQ(text_of(c, "SELECT group_concat(task_id) FROM folder_manifests"), "t_b");
  EXPECT_EQ(text_of(c, "SELECT group_concat(child_task_id) FROM folder_child_index"), "c3");
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM transfer_pause_metadata"), 0);  // through the foreign key
  // The favorite stays although its message m1 and its conversation are gone.
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM favorites"), 1);
  // Deleting a device does not undo its pin: the fingerprint can still be read afterwards.
  auto pin = db().get_trusted_fingerprint("device_a");
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, "fp-1");
}

TEST_F(DeleteDevice, AnIdWithoutADeviceRowStillLosesItsConversations) {
  // With the device row gone beforehand, the conversations can be found only by the peer id they
  // carry, so the deletion must not depend on that row.
  exec(raw(), "DELETE FROM devices WHERE id = 'device_a'");
  ASSERT_TRUE(db().delete_device("device_a"));
  EXPECT_EQ(text_of(raw(), "SELECT group_concat(id) FROM sessions"), "sess_b");
  EXPECT_EQ(text_of(raw(), "SELECT group_concat(id) FROM messages"), "m3");
  // An id that matches nothing succeeds and removes nothing; the one row counted is device_b.
  ASSERT_TRUE(db().delete_device("device_nobody"));
  EXPECT_EQ(count_of(raw(), "SELECT COUNT(*) FROM devices"), 1);
}

TEST_F(DeleteDevice, AFailingStepLeavesNothingDeleted) {
  // The trigger makes the step that deletes conversations fail. ABORT undoes just the statement
  // that hit it, so rows removed by earlier steps come back only if delete_device rolls back its
  // whole transaction.
  exec(raw(), "CREATE TRIGGER refuse BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = db().delete_device("device_a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreErrorKind::Database));
  EXPECT_NE(r.error().display().find("refused"), std::string::npos);
  SqlConnection& c = raw();
  // These are the counts from SetUp: two devices, three messages, two manifests, three child rows
  // and one pause row. A lower number would mean a half-finished deletion.
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM devices"), 2);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM folder_manifests"), 2);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM folder_child_index"), 3);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM transfer_pause_metadata"), 1);
  // The store stays usable: the connection went back without an open transaction.
  exec(c, "DROP TRIGGER refuse");
  EXPECT_TRUE(db().delete_device("device_a"));
}

TEST_F(DeleteDevice, UnreadableIdsAreSkippedNotFatal) {
  // A manifest task id that is not text is left out of the list; its session's rows still go.
  exec(raw(),
       "INSERT INTO folder_manifests (task_id, session_id, encrypted_manifest, created_at) VALUES "
       "(x'00', 'sess_a1', '{}', '2024')");
  ASSERT_TRUE(db().delete_device("device_a"));
  // Only t_b is left, so the row with the unreadable id is gone as well as t_f.
  EXPECT_EQ(text_of(raw(), "SELECT group_concat(task_id) FROM folder_manifests"), "t_b");
}

}  // namespace
}  // namespace vantorile::core
