/*
 * Covers the payloads carried inside envelopes: text, file and folder offers, system actions with
 * their extra members, and payloads read back from storage. Builders are compared by exact JSON
 * text, and several results are fed to the matching reader to close the loop. Most readers are
 * lenient, dropping a field or entry of the wrong type. Those for child intents are strict and
 * refuse the whole input. When changing a reader, look first at which of the two its tests expect.
 */
#include "core/wire/payloads.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/error_message.hpp"

namespace vantorile::core {
namespace {

using test::message;

// A text that does not parse marks the test as failed and yields null, so the calling test can go
// on and report its other checks.
nlohmann::json parse(std::string_view text) {
  auto v = json::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : nlohmann::json();
}

TEST(TextPayload, BuildsWithinTheLimitAndPassesTheQuoteThrough) {
  auto plain = text_payload("hi");
  ASSERT_TRUE(plain);
  EXPECT_EQ(json::write_json(*plain), R"({"text":"hi"})");
  // The quote is passed on whole, including the member `z` that the builder has no knowledge of.
  auto quoted = text_payload("hi", parse(R"({"message_id":"msg_9","preview":"p","z":[1]})"));
  ASSERT_TRUE(quoted);
  EXPECT_EQ(json::write_json(*quoted), R"({"quote":{"message_id":"msg_9","preview":"p","z":[1]},"text":"hi"})");
  // A null quote counts as none, so the key is left out instead of being written as null.
  auto null_quote = text_payload("hi", nlohmann::json(nullptr));
  ASSERT_TRUE(null_quote);
  EXPECT_EQ(json::write_json(*null_quote), R"({"text":"hi"})");

  // The limit is inclusive: exactly `kMaxTextBytes` passes and one byte more is refused.
  EXPECT_TRUE(text_payload(std::string(kMaxTextBytes, 'a')));
  auto too_long = text_payload(std::string(kMaxTextBytes + 1, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), CoreErrorKind::TextTooLong);
  // Bytes, not characters: 6667 three-byte characters are 20001 bytes.
  std::string wide;
  for (int i = 0; i < 6666; ++i) wide += "\xE6\x96\x87";
  // 6666 characters of three bytes are 19998 bytes and still fit; the next one takes the text over
  // the limit.
  EXPECT_TRUE(text_payload(wide));
  EXPECT_EQ(text_payload(wide + "\xE6\x96\x87").error().kind(), CoreErrorKind::TextTooLong);

  const auto read = read_text_payload(parse(R"({"text":"hello","quote":{"a":1},"other":2})"));
  EXPECT_EQ(read.text, "hello");
  EXPECT_EQ(read.quote, parse(R"({"a":1})"));
  // The reader has no failure result. A missing or wrongly typed text reads as empty, a null quote
  // as absent, and a payload that is no object behaves like an empty one.
  for (const auto* in : {R"({})", R"({"text":5,"quote":null})", R"([])", "null"}) {
    const auto r = read_text_payload(parse(in));
    EXPECT_EQ(r.text, "") << in;
    EXPECT_FALSE(r.quote) << in;
  }
}

TEST(OfferPayload, WritesFileAndFolderOffers) {
  // Payload keys come out sorted, not in the order of the struct's fields. An absent thumbnail and
  // a false auto_accept leave no key at all, so a plain offer has just three members.
  EXPECT_EQ(json::write_json(file_offer_payload({"task_1", "a \"b\".txt", 5, std::nullopt, false})),
            R"({"file_name":"a \"b\".txt","file_size":5,"task_id":"task_1"})");
  // The size is 2^64 - 1, which would come out negative or rounded if it went through a signed
  // integer or a double.
  EXPECT_EQ(json::write_json(
                file_offer_payload({"task_1", "a.jpg", 18446744073709551615u, "data:image/jpeg;base64,/9j/", true})),
            R"({"auto_accept":true,"file_name":"a.jpg","file_size":18446744073709551615,"task_id":"task_1",)"
            R"("thumbnail":"data:image/jpeg;base64,/9j/"})");
  // The initializer gives task, name, total size, file count, empty directory count and
  // auto_accept. The one name is written under both file_name and folder_name, and manifest_ready
  // goes out as false.
  EXPECT_EQ(json::write_json(folder_offer_payload({"task_2", "Photos", 300, 3, 1, false})),
            R"({"empty_dir_count":1,"file_count":3,"file_name":"Photos","file_size":300,"folder_name":"Photos",)"
            R"("is_folder":true,"manifest_ready":false,"task_id":"task_2"})");
  EXPECT_EQ(json::write_json(folder_offer_payload({"task_2", "Photos", 300, 3, 1, true})),
            R"({"auto_accept":true,"empty_dir_count":1,"file_count":3,"file_name":"Photos","file_size":300,)"
            R"("folder_name":"Photos","is_folder":true,"manifest_ready":false,"task_id":"task_2"})");
}

TEST(OfferPayload, ReaderDefaults) {
  // Reading the builder's own output shows that both sides agree on each key name.
  const auto folder = read_offer_payload(folder_offer_payload({"task_2", "Photos", 300, 3, 1, true}));
  EXPECT_EQ(folder.task_id, "task_2");
  EXPECT_EQ(folder.file_name, "Photos");
  EXPECT_EQ(folder.folder_name, "Photos");
  EXPECT_EQ(folder.file_size, 300u);
  EXPECT_EQ(folder.file_count, 3u);
  EXPECT_EQ(folder.empty_dir_count, 1u);
  EXPECT_TRUE(folder.is_folder);
  EXPECT_TRUE(folder.auto_accept);
  EXPECT_FALSE(folder.manifest_ready);

  // Each field is judged alone, so a bad one does not spoil its neighbours: only file_name
  // survives here. A numeric id, a negative size, the string `true` and the number 1 are not
  // converted.
  const auto odd = read_offer_payload(parse(R"({"task_id":5,"file_name":"a","file_size":-1,"auto_accept":"true",)"
                                            R"("is_folder":1,"thumbnail":"data:image/png;base64,AA==","x":1})"));
  EXPECT_FALSE(odd.task_id);
  EXPECT_EQ(odd.file_name, "a");
  EXPECT_FALSE(odd.file_size);
  EXPECT_FALSE(odd.auto_accept);
  EXPECT_FALSE(odd.is_folder);
  EXPECT_FALSE(odd.thumbnail) << "only a JPEG data URL is kept";
  EXPECT_EQ(read_offer_payload(parse(R"({"thumbnail":"data:image/jpeg;base64,AA=="})")).thumbnail,
            "data:image/jpeg;base64,AA==");
  // A null payload reads as an offer with nothing set, so callers need no separate check for it.
  const auto none = read_offer_payload(nullptr);
  EXPECT_FALSE(none.task_id || none.file_name || none.file_size || none.auto_accept || none.is_folder);
}

TEST(SystemAction, TextsAreExact) {
  // Row order is enumerator order, because the loop below turns the index into the action. A new
  // action needs its text at the same position as its enumerator.
  const std::vector<std::string> texts = {
      "file_accept",    "file_reject",     "file_cancel",     "file_error",        "peer_shutdown",
      "recall_message", "folder_complete", "folder_manifest", "pool_slot_request", "task_state_announce"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(system_action_as_str(static_cast<SystemAction>(i)), texts[i]);
    EXPECT_EQ(system_action_from_str(texts[i]), static_cast<SystemAction>(i));
  }
  // Case, a trailing space and the empty string all matter; none of these is mapped to a nearby
  // action.
  for (const auto* other : {"FILE_ACCEPT", "File_accept", "file_accept ", "", "pause"}) {
    EXPECT_FALSE(system_action_from_str(other)) << other;
  }
}

TEST(SystemAction, EnvelopeIsWrittenAsTheSessionSendsIt) {
  // A fixed instant with half a second of fraction, so the whole envelope text, including `.500`,
  // can be compared.
  const SystemTime t{std::chrono::seconds(1714543402) + std::chrono::milliseconds(500)};
  // This overload takes the action as text and the extra members as generic JSON, hence the call
  // to `members()`.
  const auto e = make_system_envelope("sess_1", "file_error", "task_1",
                                      file_error_extra("OFFER_CANCELLED", "sender_cancelled").members(), t);
  EXPECT_EQ(e.message_id.size(), 40u);
  EXPECT_TRUE(e.message_id.starts_with("msg_"));
  auto text = serialize_message_envelope(e);
  ASSERT_TRUE(text);
  // The message id is generated anew for each envelope, so it is spliced into the expected text
  // instead of being written out.
  EXPECT_EQ(*text, R"({"messageId":")" + e.message_id +
                       R"(","sessionId":"sess_1","type":"system","createdAt":"2024-05-01T06:03:22.500+00:00",)"
                       R"("payload":{"action":"file_error","code":"OFFER_CANCELLED","reason":"sender_cancelled",)"
                       R"("task_id":"task_1"}})");
  const auto now = make_system_envelope("sess_2", "peer_shutdown", "device_a");
  EXPECT_EQ(now.type, MessageType::System);
  // Without an explicit time the envelope takes its own. That value cannot be predicted, so only
  // the UTC offset that system messages carry is checked.
  EXPECT_TRUE(now.created_at.ends_with("+00:00")) << now.created_at;
  // `task_id` is present for each action, even when it names something else, here the device that
  // is shutting down.
  EXPECT_EQ(json::write_json(now.payload), R"({"action":"peer_shutdown","task_id":"device_a"})");
  EXPECT_NE(now.message_id, e.message_id);
}

TEST(SystemAction, ExtraMembersAreMergedWhenExtraIsAnObject) {
  struct Case {
    std::optional<nlohmann::json> extra;
    std::string payload;
  };
  // Only an object adds members; null, an array or a string is ignored without an error. Members
  // are merged over the two standard ones, so an extra `task_id` or `action` wins: the last row
  // ends up with action 7 and task `other`. Extras that reuse these names therefore change whom or
  // what the message is about.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"action":"file_cancel","task_id":"t"})"},
      {nlohmann::json(nullptr), R"({"action":"file_cancel","task_id":"t"})"},
      {parse(R"([1,2])"), R"({"action":"file_cancel","task_id":"t"})"},
      {parse(R"("x")"), R"({"action":"file_cancel","task_id":"t"})"},
      {parse(R"({})"), R"({"action":"file_cancel","task_id":"t"})"},
      {parse(R"({"b":[1],"a":null})"), R"({"a":null,"action":"file_cancel","b":[1],"task_id":"t"})"},
      {parse(R"({"task_id":"other","action":7})"), R"({"action":7,"task_id":"other"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_json(system_payload("file_cancel", "t", c.extra)), c.payload);

  // Without a reason the key is left out, not written as null.
  EXPECT_EQ(json::write_json(file_error_extra("STALL_TIMEOUT").members()), R"({"code":"STALL_TIMEOUT"})");
  EXPECT_EQ(json::write_json(pool_slot_request_extra(6).members()), R"({"slots":6})");
  EXPECT_EQ(
      json::write_json(folder_manifest_extra({{"task_c", "a/b.txt", 5, 1700000000000}}, {"empty", "x/y"}).members()),
      R"({"empty_dirs":["empty","x/y"],"files":[{"mtime_ms":1700000000000,"relative_path":"a/b.txt",)"
      R"("size":5,"task_id":"task_c"}]})");
  // Empty lists are still written as `[]`, so both keys are always there for the reader.
  EXPECT_EQ(json::write_json(folder_manifest_extra({}, {}).members()), R"({"empty_dirs":[],"files":[]})");
  // Here a null reason is written out, unlike the optional reason of a file error: each announced
  // task has the same three keys.
  EXPECT_EQ(json::write_json(task_state_announce_extra({{"task_1", "completed", nullptr},
                                                        {"task_2", "failed", parse(R"({"code":"X","message":"X"})")}})
                                 .members()),
            R"({"tasks":[{"error_reason":null,"status":"completed","task_id":"task_1"},)"
            R"({"error_reason":{"code":"X","message":"X"},"status":"failed","task_id":"task_2"}]})");
}

// What the product sends, action by action: the typed builders write the bytes the hand-built
// extras of earlier versions wrote, so peers of either version read the same payloads.
TEST(SystemAction, TypedBuildersWriteTheBytesPeersAlreadyRead) {
  // These entries use the key `path` and drop the modification time, whereas
  // `folder_manifest_extra` writes `relative_path` and `mtime_ms`. The two forms are not
  // interchangeable.
  const auto manifest =
      folder_manifest_entries({{"task_c", "a/b.txt", 5, 1700000000000}, {"task_d", "c", 0, 0}}, {"e"});
  EXPECT_EQ(json::write_json(manifest),
            R"({"empty_dirs":["e"],"files":[{"path":"a/b.txt","size":5,"task_id":"task_c"},)"
            R"({"path":"c","size":0,"task_id":"task_d"}]})");
  // `extra` and `hand_built` describe the same members in two ways, and `payload` is the text both
  // must produce.
  struct Case {
    SystemAction action;
    std::string task_id;
    SystemExtra extra;
    std::optional<nlohmann::json> hand_built;  // the same members as a generic object
    std::string payload;
  };
  // Actions that need nothing more than an id pair an empty extra with no hand-built object, which
  // must lead to the same two-member payload. The task_state_announce row concerns several tasks,
  // so it uses the constant `kTaskStateAnnounceTaskId` in place of a single id. The
  // folder_manifest row adds the message id beside the lists built above.
  const std::vector<Case> cases = {
      {SystemAction::FileAccept, "t", {}, std::nullopt, R"({"action":"file_accept","task_id":"t"})"},
      {SystemAction::FileReject, "t", {}, std::nullopt, R"({"action":"file_reject","task_id":"t"})"},
      {SystemAction::FileCancel, "t", {}, std::nullopt, R"({"action":"file_cancel","task_id":"t"})"},
      {SystemAction::FolderComplete, "t", {}, std::nullopt, R"({"action":"folder_complete","task_id":"t"})"},
      {SystemAction::RecallMessage, "msg_1", {}, std::nullopt, R"({"action":"recall_message","task_id":"msg_1"})"},
      {SystemAction::PeerShutdown, "device_a", {}, std::nullopt, R"({"action":"peer_shutdown","task_id":"device_a"})"},
      {SystemAction::FileError, "t", file_error_extra("FILE_WRITE_FAILED"), parse(R"({"code":"FILE_WRITE_FAILED"})"),
       R"({"action":"file_error","code":"FILE_WRITE_FAILED","task_id":"t"})"},
      {SystemAction::FileError, "t", file_error_extra("OFFER_CANCELLED", "sender_cancelled"),
       parse(R"({"reason":"sender_cancelled","code":"OFFER_CANCELLED"})"),
       R"({"action":"file_error","code":"OFFER_CANCELLED","reason":"sender_cancelled","task_id":"t"})"},
      {SystemAction::FileError, "t", file_error_extra("MANIFEST_SEND_FAILED", "manifest_send_failed"),
       parse(R"({"reason":"manifest_send_failed","code":"MANIFEST_SEND_FAILED"})"),
       R"({"action":"file_error","code":"MANIFEST_SEND_FAILED","reason":"manifest_send_failed","task_id":"t"})"},
      {SystemAction::PoolSlotRequest, "sess_1", pool_slot_request_extra(4), parse(R"({"slots":4})"),
       R"({"action":"pool_slot_request","slots":4,"task_id":"sess_1"})"},
      {SystemAction::TaskStateAnnounce, std::string(kTaskStateAnnounceTaskId),
       task_state_announce_extra({{"task_1", "completed", nullptr}}),
       parse(R"({"tasks":[{"task_id":"task_1","status":"completed","error_reason":null}]})"),
       R"({"action":"task_state_announce","task_id":"n/a","tasks":[{"error_reason":null,"status":"completed",)"
       R"("task_id":"task_1"}]})"},
      {SystemAction::FolderManifest, "task_f", sent_folder_manifest_extra(manifest, "msg_9"),
       parse(R"({"files":[{"task_id":"task_c","path":"a/b.txt","size":5},{"task_id":"task_d","path":"c","size":0}],)"
             R"("empty_dirs":["e"],"message_id":"msg_9"})"),
       R"({"action":"folder_manifest","empty_dirs":["e"],"files":[{"path":"a/b.txt","size":5,"task_id":"task_c"},)"
       R"({"path":"c","size":0,"task_id":"task_d"}],"message_id":"msg_9","task_id":"task_f"})"},
  };
  for (const auto& c : cases) {
    const auto typed = system_payload(c.action, c.task_id, c.extra);
    EXPECT_EQ(json::write_json(typed), c.payload);
    // Compares the enum overload with the text overload as JSON values, so a difference shows up
    // even where the expected text was copied from one of them.
    EXPECT_EQ(typed, system_payload(system_action_as_str(c.action), c.task_id, c.hand_built)) << c.payload;
    // The reader takes only the action and the task id; the extras must not disturb it.
    const auto read = read_system_payload(typed);
    ASSERT_TRUE(read) << c.payload;
    EXPECT_EQ(read->action, c.action);
    EXPECT_EQ(read->task_id, c.task_id);
  }
  // Goes through the enum overload of the envelope builder, which has to set the type and UTC time
  // just as the text overload does.
  const auto e = make_system_envelope("sess_1", SystemAction::FileError, "t", file_error_extra("STALL_TIMEOUT"));
  EXPECT_EQ(e.type, MessageType::System);
  EXPECT_TRUE(e.created_at.ends_with("+00:00")) << e.created_at;
  EXPECT_EQ(json::write_json(e.payload), R"({"action":"file_error","code":"STALL_TIMEOUT","task_id":"t"})");
}

TEST(SystemAction, ReaderIgnoresPayloadsWithoutStringActionAndTaskId) {
  const auto ok = read_system_payload(parse(R"({"task_id":"t","action":"recall_message","extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->action, SystemAction::RecallMessage);
  EXPECT_EQ(ok->task_id, "t");
  // Both members must be strings and the action must be a known one; otherwise the result is
  // empty. An array holding the right two strings does not count as an object.
  for (const auto* in :
       {R"({"action":"file_accept","task_id":5})", R"({"action":"file_accept"})", R"({"task_id":"t"})",
        R"({"action":null,"task_id":"t"})", R"({"action":"FILE_ACCEPT","task_id":"t"})",
        R"({"action":"file_pause","task_id":"t"})", R"(["file_accept","t"])", "null", R"("file_accept")"}) {
    EXPECT_FALSE(read_system_payload(parse(in))) << in;
  }
}

TEST(SystemAction, FileErrorCodesAndTheirStatuses) {
  // A missing code and a code that is not a string both fall back to FILE_WRITE_FAILED, so a
  // caller always has a code to map to a status.
  EXPECT_EQ(read_file_error_code(parse(R"({"action":"file_error","task_id":"t"})")), "FILE_WRITE_FAILED");
  EXPECT_EQ(read_file_error_code(parse(R"({"code":404})")), "FILE_WRITE_FAILED");
  EXPECT_EQ(read_file_error_code(parse(R"({"code":"SOURCE_FILE_CHANGED","reason":"source_file_changed"})")),
            "SOURCE_FILE_CHANGED");
  // Two codes have a status of their own; the others tested, including the empty string and a
  // lower-case spelling, mean failed.
  EXPECT_EQ(message_status_text(file_error_status("OFFER_CANCELLED")), "cancelled_by_peer");
  EXPECT_EQ(message_status_text(file_error_status("STALL_TIMEOUT")), "interrupted");
  for (const auto* code : {"FILE_WRITE_FAILED", "SENDER_FAILED", "offer_cancelled", ""}) {
    EXPECT_EQ(message_status_text(file_error_status(code)), "failed") << code;
  }
}

TEST(SystemAction, PoolSlotRequestSlots) {
  // The default of 4 applies to a missing value and to anything that is not a non-negative
  // integer; even 8.0 counts as floating point. An explicit 0 is kept. A larger integer keeps its
  // low 32 bits: 4294967299 is 2^32 + 3 and reads as 3.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {R"({})", 4},
      {R"({"slots":8})", 8},
      {R"({"slots":0})", 0},
      {R"({"slots":-1})", 4},
      {R"({"slots":1.5})", 4},
      {R"({"slots":8.0})", 4},
      {R"({"slots":"8"})", 4},
      {R"({"slots":null})", 4},
      {R"({"slots":4294967299})", 3},
      {"null", 4},
  };
  for (const auto& [in, slots] : cases) EXPECT_EQ(read_pool_slot_request_slots(parse(in)), slots) << in;
  // nlohmann stores an `int` literal as a signed integer but parses non-negative text as unsigned,
  // so this checks the branch the parsed rows do not reach.
  EXPECT_EQ(read_pool_slot_request_slots(nlohmann::json{{"slots", 12}}), 12u) << "a signed integer value";
}

TEST(SystemAction, FolderManifestLists) {
  // Sends the lists through the builder and back, so `relative_path` and `mtime_ms` have to be
  // spelled alike on both sides.
  auto full = read_folder_manifest(
      system_payload(SystemAction::FolderManifest, "task_f",
                     folder_manifest_extra({{"task_c1", "a/b.txt", 5, 17}, {"task_c2", "c", 0, 0}}, {"e"})));
  ASSERT_TRUE(full) << message(full.error());
  EXPECT_EQ(full->files, (std::vector<FolderChildIntent>{{"task_c1", "a/b.txt", 5, 17}, {"task_c2", "c", 0, 0}}));
  EXPECT_EQ(full->empty_dirs, std::vector<std::string>{"e"});

  struct Case {
    std::string in;
    std::string out;  // files and empty_dirs written back, or the refusal
  };
  // Missing lists read as empty and a missing mtime_ms as 0, in object and in array form. Any
  // other defect refuses the whole manifest: in the fifth row the second child lacks its size, and
  // the good first child is not returned either. The messages have no line or column because the
  // input is a JSON value already in memory, not text.
  const std::vector<Case> cases = {
      {R"({"files":[{"task_id":"t","relative_path":"p","size":1}]})",
       R"([{"task_id":"t","relative_path":"p","size":1,"mtime_ms":0}] [])"},
      {R"({"empty_dirs":["x"]})", R"([] ["x"])"},
      {R"({})", "[] []"},
      {R"({"files":[["t","p",2],["u","q",3,4]],"empty_dirs":[]})",
       R"([{"task_id":"t","relative_path":"p","size":2,"mtime_ms":0},{"task_id":"u","relative_path":"q","size":3,"mtime_ms":4}] [])"},
      {R"({"files":[{"task_id":"t","relative_path":"p","size":1},{"task_id":"u","relative_path":"q"}]})",
       "missing field `size`"},
      {R"({"files":[["t","p"]]})", "invalid length 2, expected struct FolderChildIntent with 4 elements"},
      {R"({"files":[{"task_id":"t","relative_path":"p","size":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"files":{"task_id":"t"}})", "invalid type: map, expected a sequence"},
      {R"({"empty_dirs":["a",1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_folder_manifest(parse(c.in));
    // Writes both lists into one string, separated by a space, so that one column can hold either
    // the result or the refusal.
    EXPECT_EQ(r ? json::write_json(r->files) + " " + json::write_json(r->empty_dirs) : message(r.error()), c.out)
        << c.in;
  }
}

// The receiver keeps a peer's manifest lists as written (entries under "path" or
// "relative_path" alike) and checks only the children's task ids.
TEST(SystemAction, ReceivedFolderManifestKeepsThePeersLists) {
  struct Case {
    std::string in;
    std::string files, empty_dirs;
    std::vector<std::string> children;
  };
  // Entries keep their own keys and values, and a list of the wrong type is stored as it came.
  // Child ids are picked only from objects with a string `task_id`: of the four entries 7, `x`,
  // one without an id and `c`, just `c` remains. When `files` is itself an object it yields no
  // children, even though it has a `task_id`.
  const std::vector<Case> cases = {
      {R"({"files":[{"task_id":"a","path":"p","size":1},{"task_id":"b","relative_path":"q","size":2,"mtime_ms":3}],)"
       R"("empty_dirs":["e"],"message_id":"m"})",
       R"([{"path":"p","size":1,"task_id":"a"},{"mtime_ms":3,"relative_path":"q","size":2,"task_id":"b"}])",
       R"(["e"])",
       {"a", "b"}},
      {R"({"empty_dirs":["x"]})", "[]", R"(["x"])", {}},
      {R"({})", "[]", "[]", {}},
      {R"({"files":[{"task_id":7},"x",{"path":"p"},{"task_id":"c"}]})",
       R"([{"task_id":7},"x",{"path":"p"},{"task_id":"c"}])",
       "[]",
       {"c"}},
      {R"({"files":{"task_id":"a"},"empty_dirs":5})", R"({"task_id":"a"})", "5", {}},
      {"null", "[]", "[]", {}},
  };
  for (const auto& c : cases) {
    const auto r = read_received_folder_manifest(parse(c.in));
    EXPECT_EQ(json::write_json(r.files), c.files) << c.in;
    EXPECT_EQ(json::write_json(r.empty_dirs), c.empty_dirs) << c.in;
    EXPECT_EQ(r.child_task_ids, c.children) << c.in;
  }
}

TEST(SystemAction, TaskStateAnnounceEntries) {
  const std::vector<TaskStateEntry> sent = {{"task_1", "completed", nullptr},
                                            {"task_2", "cancelled_by_peer", parse(R"({"code":"X","message":"X"})")}};
  // The announcement must come back equal, including the null reason of one task and the object in
  // the other.
  auto back = read_task_state_announce(
      system_payload(SystemAction::TaskStateAnnounce, kTaskStateAnnounceTaskId, task_state_announce_extra(sent)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sent);

  // Entries without a string task_id are dropped, leaving two of five. Entry `b` stays although
  // its status is a number, which reads as an empty text, and its reason is kept whatever its
  // type.
  auto mixed = read_task_state_announce(
      parse(R"({"tasks":[{"status":"failed","task_id":"a"},{"task_id":7,"status":"failed"},{"status":"failed"},"x",)"
            R"({"task_id":"b","status":3,"error_reason":"why"}]})"));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<TaskStateEntry>{{"a", "failed", nullptr}, {"b", "", "why"}}));
  // Without an array there is no result, whereas an empty array gives an empty list, so callers
  // can tell no announcement from an announcement of nothing.
  for (const auto* in : {R"({"tasks":{"task_id":"a"}})", R"({"tasks":null})", R"({})", "null"}) {
    EXPECT_FALSE(read_task_state_announce(parse(in))) << in;
  }
  EXPECT_EQ(read_task_state_announce(parse(R"({"tasks":[]})")), std::vector<TaskStateEntry>{});
}

TEST(StoredPayload, ReadsObjectsTaskIdsAndOffers) {
  // `parses` and `object` differ for valid JSON that is not an object, such as an array or a
  // string.
  struct Case {
    std::string text;
    bool parses, object;
    std::optional<std::string> task_id;
  };
  const std::vector<Case> cases = {
      {R"({"task_id":"t","file_name":"a","error_reason":{"code":"X"}})", true, true, "t"},
      {R"({"task_id":5})", true, true, std::nullopt},
      {R"({"text":"hi"})", true, true, std::nullopt},
      {R"(["task_id","t"])", true, false, std::nullopt},
      {R"("t")", true, false, std::nullopt},
      {R"({"task_id":"t"} x)", false, false, std::nullopt},
      {"", false, false, std::nullopt},
      {"not json", false, false, std::nullopt},
  };
  // The three readers form a ladder: any JSON value, then only objects, then a string task_id
  // within an object. Text after the closing brace fails the first step and so all of them.
  for (const auto& c : cases) {
    EXPECT_EQ(read_stored_payload(c.text).has_value(), c.parses) << c.text;
    EXPECT_EQ(read_stored_payload_object(c.text).has_value(), c.object) << c.text;
    EXPECT_EQ(stored_payload_task_id(c.text), c.task_id) << c.text;
  }
  // Stored payloads carry members that offers do not have, such as saved_path; the offer reader
  // passes over them.
  const auto offer = read_stored_offer_payload(
      R"({"task_id":"t","file_name":"a.txt","file_size":7,"is_folder":true,"saved_path":"/x","error_reason":null})");
  EXPECT_EQ(offer.task_id, "t");
  EXPECT_EQ(offer.file_name, "a.txt");
  EXPECT_EQ(offer.file_size, 7u);
  EXPECT_TRUE(offer.is_folder);
  // An array is valid JSON but holds no offer, so each field stays unset instead of an error being
  // reported.
  const auto none = read_stored_offer_payload("[1]");
  EXPECT_FALSE(none.task_id || none.file_name || none.file_size || none.is_folder);
}

TEST(FolderChildIntentJson, WritesAllFourAndReadsStrictly) {
  const std::vector<FolderChildIntent> list = {{"task_1", "a/\xC3\xA9.txt", 10, 0}, {"task_2", "b", 0, 1700000000123}};
  // Unlike the generic payload objects, these keep the order of the struct's fields, and a zero
  // mtime_ms is written instead of being left out.
  EXPECT_EQ(json::write_json(list),
            "[{\"task_id\":\"task_1\",\"relative_path\":\"a/\xC3\xA9.txt\",\"size\":10,\"mtime_ms\":0},"
            "{\"task_id\":\"task_2\",\"relative_path\":\"b\",\"size\":0,\"mtime_ms\":1700000000123}]");
  auto back = json::read_json<std::vector<FolderChildIntent>>(json::write_json(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);

  // Reads one child from text and gives back its normal form or the refusal, here with line and
  // column since the source is text.
  auto one = [](const std::string& in) {
    auto r = json::read_json<FolderChildIntent>(in);
    return r ? json::write_json(*r) : message(r.error());
  };
  // Key order is free and the unknown `x` is skipped; only mtime_ms may be missing.
  EXPECT_EQ(one(R"({"size":1,"x":[],"relative_path":"p","task_id":"t"})"),
            R"({"task_id":"t","relative_path":"p","size":1,"mtime_ms":0})");
  // Refused at the end of the second `task_id` key, byte 53, so the later value never replaces the
  // first.
  EXPECT_EQ(one(R"({"task_id":"t","relative_path":"p","size":1,"task_id":"u"})"),
            "duplicate field `task_id` at line 1 column 53");
  EXPECT_EQ(one(R"({"task_id":"t","size":1})"), "missing field `relative_path` at line 1 column 24");
  // Four elements are the most allowed, and the fifth is refused at its first byte, column 14.
  EXPECT_EQ(one(R"(["t","p",1,2,3])"), "trailing characters at line 1 column 14");
}

}  // namespace
}  // namespace vantorile::core
