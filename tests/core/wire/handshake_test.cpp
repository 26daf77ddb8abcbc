/*
 * Checks the first frame two devices exchange: its exact JSON, the inputs its strict reader takes
 * or refuses, and the two more tolerant readers built for either end of a connection. The strict
 * tests pass through `write` and `reread`, which turn both results and refusals into strings that
 * a table can hold. The accepting reader also takes a bare device record and puts the observed
 * address into it. The dialling reader gives a peer for each tested answer, falling back on the
 * device that was dialled.
 */
#include "core/wire/handshake.hpp"

#include <gtest/gtest.h>

#include "tests/support/error_message.hpp"

namespace vantorile::core {
namespace {

// The same record as `info()`, with keys in the order the writer uses. It is 90 bytes long, and
// refusal columns below depend on that: `{"info":` is 8 bytes, so a frame holding only this record
// closes at 8 + 90 + 1 = 99.
const std::string kInfo =
    R"({"id":"device_a","name":"Desk","platform":"linux","ip":"","port":42425,"fingerprint":"ab"})";
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kTags = "`device` or `worker_v2`";

// The two empty optionals at the end have no key in `kInfo`: the device record leaves absent
// fields out, whereas the frame around it writes its own as null.
DeviceInfo info() { return {"device_a", "Desk", Platform::Linux, "", 42425, "ab", std::nullopt, std::nullopt}; }
Uuid uuid() { return *Uuid::parse(kUuid); }

using test::message;

// A refusal is put between angle brackets so that it can never equal an expected frame.
std::string write(const HandshakeFrame& f) {
  auto r = serialize_handshake_frame(f);
  return r ? *r : "<failed: " + message(r.error()) + ">";
}

// The frame read from `in`, written back, or the refusal's message.
std::string reread(const std::string& in) {
  auto r = deserialize_handshake_frame(in);
  if (!r) {
    // Checked here once for the whole table, whose rows compare only the message text.
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Json) << in;
    return message(r.error());
  }
  return write(*r);
}

TEST(HandshakeFrame, WritesEveryKeyInOrderWithNullForAbsentOptionals) {
  // A nil instance id is written as a UUID of zeros, while an absent last_known_remote is written
  // as null, so the two stay distinct. The last row uses the limits of the types: 255 for a slot
  // and 2^64 - 1 for the generation, which would lose digits if it passed through a double. The
  // optional slot 7 must come out as a number although its C++ type is a character type.
  const std::vector<std::pair<HandshakeFrame, std::string>> cases = {
      {HandshakeDevice{info(), uuid(), std::nullopt},
       R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":")" + kUuid + R"(","last_known_remote":null})"},
      {HandshakeDevice{info(), Uuid::nil(), uuid()},
       R"({"kind":"device","info":)" + kInfo +
           R"(,"instance_id":"00000000-0000-0000-0000-000000000000","last_known_remote":")" + kUuid + R"("})"},
      {HandshakeWorkerV2{"sess_1", 3, "device_a", std::nullopt, 0},
       R"({"kind":"worker_v2","session_id":"sess_1","slot_index":3,"device_id":"device_a","reconnect_for_slot":null,)"
       R"("sender_generation":0})"},
      {HandshakeWorkerV2{"sess_1", 255, "device_a", std::uint8_t{7}, 18446744073709551615u},
       R"({"kind":"worker_v2","session_id":"sess_1","slot_index":255,"device_id":"device_a","reconnect_for_slot":7,)"
       R"("sender_generation":18446744073709551615})"},
  };
  for (const auto& [frame, text] : cases) {
    EXPECT_EQ(write(frame), text);
    auto back = deserialize_handshake_frame(text);
    // The streamed message is evaluated only when the assertion fails, so `error()` is not called
    // on a successful result.
    ASSERT_TRUE(back) << message(back.error());
    // Comparing values as well as text shows that reading restores each optional as present or
    // absent, just as it was.
    EXPECT_EQ(*back, frame);
  }
}

TEST(HandshakeFrame, TextThatIsNotUtf8IsNotWritten) {
  auto d = info();
  // Byte 0xFF cannot occur in UTF-8. It sits in the nested device record, so the failure has to
  // travel out of the inner object to the frame's result.
  d.name = "bad \xFF name";
  auto r = serialize_handshake_frame(HandshakeDevice{d, uuid(), std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Json);
}

TEST(HandshakeFrame, ReadingRules) {
  // What a device frame without ids turns into: a missing instance_id reads as the nil UUID and is
  // then written out in full.
  const std::string device_nil = R"({"kind":"device","info":)" + kInfo +
                                 R"(,"instance_id":"00000000-0000-0000-0000-000000000000","last_known_remote":null})";
  // The common target of the accepted UUID spellings: upper case, no hyphens, braces and the
  // `urn:uuid:` prefix all come back lower-case and hyphenated.
  const std::string device_uuid =
      R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":")" + kUuid + R"(","last_known_remote":null})";
  // Both optional members are spelled out here because the writer always emits them, even when the
  // input left them out. The text is 116 bytes long, so after one space the extra `{}` is refused
  // at column 118.
  const std::string worker = R"({"kind":"worker_v2","session_id":"s","slot_index":3,"device_id":"d",)"
                             R"("reconnect_for_slot":null,"sender_generation":0})";
  // `out` is either the frame written back or the refusal's message, which is why accepted and
  // refused inputs can share the table.
  struct Case {
    std::string in;
    std::string out;
  };
  // Number refusals depend on how the literal parses. 256 and -1 are integers outside u8, hence an
  // invalid value; 1.0 and 1e1 are floating point, hence an invalid type. 18446744073709551616 is
  // one above the u64 limit, so it becomes floating point and is refused by type too. In array
  // form the tag comes first and counts as an element: `["worker_v2","s",3,"d"]` has length 4 and
  // is refused, a fifth null makes it acceptable, and the generation then defaults to 0. A device
  // array may stop after its record.
  const std::vector<Case> cases = {
      // Missing or null optionals.
      {R"({"kind":"device","info":)" + kInfo + "}", device_nil},
      {R"({"kind":"device","info":)" + kInfo + R"(,"last_known_remote":null})", device_nil},
      {R"({"kind":"worker_v2","session_id":"s","slot_index":3,"device_id":"d"})", worker},
      // `kind` anywhere in the object.
      {R"({"info":)" + kInfo + R"(,"instance_id":")" + kUuid + R"(","kind":"device"})", device_uuid},
      {R"({"session_id":"s","slot_index":3,"device_id":"d","kind":"worker_v2"})", worker},
      {R"({"kind":"worker_v2","session_id":"s","slot_index":3,"device_id":"d","reconnect_for_slot":7,)"
       R"("sender_generation":9})",
       R"({"kind":"worker_v2","session_id":"s","slot_index":3,"device_id":"d","reconnect_for_slot":7,)"
       R"("sender_generation":9})"},
      // Unknown keys and the other variant's keys are skipped, whatever their values.
      {R"({"kind":"device","slot_index":"x","session_id":5,"extra":[{}],"info":)" + kInfo + "}", device_nil},
      {R"({"kind":"worker_v2","info":{"bad":1},"instance_id":"nope","session_id":"s","slot_index":3,"device_id":"d"})",
       worker},
      // UUID text forms.
      {R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
       device_uuid},
      {R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":"0f8fad5bd9cb469fa16570867728950e"})", device_uuid},
      {R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})",
       device_uuid},
      {R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})",
       device_uuid},
      {R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":"xyz"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 134"},
      {R"({"kind":"device","info":)" + kInfo + R"(,"last_known_remote":"0f8fad5b_d9cb-469f-a165-70867728950e"})",
       "UUID parsing failed: invalid group separator: expected `-`, found `_` at 9 at line 1 column 173"},
      {R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":5})",
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 130"},
      // Tags.
      {R"({"kind":"Device","info":)" + kInfo + "}",
       "unknown variant `Device`, expected " + kTags + " at line 1 column 16"},
      {R"({"kind":"worker","session_id":"s"})", "unknown variant `worker`, expected " + kTags + " at line 1 column 16"},
      {R"({"kind":"device","kind":"device","info":)" + kInfo + "}", "duplicate field `kind` at line 1 column 23"},
      {R"({"info":)" + kInfo + "}", "missing field `kind` at line 1 column 99"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      // Fields of the variant.
      {R"({"kind":"device"})", "missing field `info` at line 1 column 17"},
      {R"({"kind":"device","info":{"id":"x"}})", "missing field `name` at line 1 column 34"},
      {R"({"kind":"worker_v2","session_id":"s","device_id":"d"})", "missing field `slot_index` at line 1 column 53"},
      {R"({"kind":"worker_v2","session_id":"s","slot_index":1,"device_id":"d","session_id":"t"})",
       "duplicate field `session_id` at line 1 column 85"},
      {R"({"kind":"worker_v2","session_id":"s","slot_index":256,"device_id":"d"})",
       "invalid value: integer `256`, expected u8 at line 1 column 53"},
      {R"({"kind":"worker_v2","session_id":"s","slot_index":-1,"device_id":"d"})",
       "invalid value: integer `-1`, expected u8 at line 1 column 52"},
      {R"({"kind":"worker_v2","session_id":"s","slot_index":1.0,"device_id":"d"})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 53"},
      {R"({"kind":"worker_v2","session_id":"s","slot_index":1,"device_id":"d","reconnect_for_slot":1e1})",
       "invalid type: floating point `10.0`, expected u8 at line 1 column 92"},
      {R"({"kind":"worker_v2","session_id":"s","slot_index":1,"device_id":"d","sender_generation":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 108"},
      {R"({"kind":"worker_v2","session_id":"s","slot_index":1,"device_id":"d","sender_generation":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 90"},
      {R"({"kind":"worker_v2","session_id":7,"slot_index":1,"device_id":"d"})",
       "invalid type: integer `7`, expected a string at line 1 column 34"},
      // Array form.
      {R"(["device",)" + kInfo + "]", device_nil},
      {R"(["device",)" + kInfo + R"(,")" + kUuid + R"("])", device_uuid},
      {R"(["device",)" + kInfo + R"(,")" + kUuid + R"(",")" + kUuid + R"("])",
       R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":")" + kUuid + R"(","last_known_remote":")" + kUuid +
           R"("})"},
      {R"(["device",)" + kInfo + R"(,")" + kUuid + R"(",null,1])", "trailing characters at line 1 column 146"},
      {R"(["device"])",
       "invalid length 1, expected struct variant HandshakeFrame::Device with 4 elements at line 1 column 10"},
      {R"(["worker_v2","s",3,"d",null])", worker},
      {R"(["worker_v2","s",3,"d",7,9])",
       R"({"kind":"worker_v2","session_id":"s","slot_index":3,"device_id":"d","reconnect_for_slot":7,)"
       R"("sender_generation":9})"},
      {R"(["worker_v2","s",3,"d"])",
       "invalid length 4, expected struct variant HandshakeFrame::WorkerV2 with 6 elements at line 1 column 23"},
      {R"(["worker_v2","s",3,"d",null,0,0])", "trailing characters at line 1 column 31"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"(["Device"])", "unknown variant `Device`, expected " + kTags + " at line 1 column 9"},
      // Not an object at all; what may follow the value.
      {R"("device")",
       R"(invalid type: string "device", expected internally tagged enum HandshakeFrame at line 1 column 8)"},
      {"null", "invalid type: null, expected internally tagged enum HandshakeFrame at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected internally tagged enum HandshakeFrame at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t" + worker + "\r\n ", worker},
      {worker + " {}", "trailing characters at line 1 column 118"},
  };
  // Streaming the input names the failing row, since the loop runs on after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(reread(c.in), c.out) << c.in;
}

TEST(HandshakeFrame, AcceptingSideTakesABareRecordAsADeviceIntroduction) {
  const std::string bare =
      R"({"id":"device_b","name":"Phone","platform":"ios","ip":"1.1.1.1","port":1,"fingerprint":"f"})";
  auto from_bare = read_inbound_handshake(bare, "192.168.1.20");
  ASSERT_TRUE(from_bare) << message(from_bare.error());
  const auto* d = std::get_if<HandshakeDevice>(&*from_bare);
  // Has to stop the test on failure, because the following lines dereference the pointer.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->info.id, "device_b");
  // The address passed by the caller replaces the one in the record, even though the record's own
  // was not empty.
  EXPECT_EQ(d->info.ip, "192.168.1.20");
  // A bare record carries no ids, so the instance id becomes nil and the last known remote stays
  // empty, as in a frame that omits them.
  EXPECT_TRUE(d->instance_id.is_nil());
  EXPECT_FALSE(d->last_known_remote);

  auto framed = read_inbound_handshake(R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":")" + kUuid +
                                           R"(","last_known_remote":")" + kUuid + R"("})",
                                       "10.0.0.5");
  ASSERT_TRUE(framed);
  // The address is replaced in a framed introduction as well, here where `kInfo` leaves it empty.
  // Both UUIDs have to pass through unchanged.
  EXPECT_EQ(*framed,
            HandshakeFrame(HandshakeDevice{
                DeviceInfo{"device_a", "Desk", Platform::Linux, "10.0.0.5", 42425, "ab", {}, {}}, uuid(), uuid()}));

  // A pool-slot introduction passes as it is.
  auto slot =
      read_inbound_handshake(R"({"kind":"worker_v2","session_id":"s","slot_index":2,"device_id":"d"})", "10.0.0.5");
  ASSERT_TRUE(slot);
  // This variant has no device record to put an address into, so the second argument leaves no
  // trace.
  EXPECT_EQ(*slot, HandshakeFrame(HandshakeWorkerV2{"s", 2, "d", std::nullopt, 0}));

  // Neither reading works: the bare record's refusal is the one reported.
  auto neither = read_inbound_handshake(R"({"kind":"device"})", "10.0.0.5");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().kind(), CoreErrorKind::Json);
  // Read as a frame, this input would lack `info`; read as a bare record, it lacks `id`. Both
  // refusals would fall on column 17, so the field name is what shows which one was returned.
  EXPECT_EQ(message(neither.error()), "missing field `id` at line 1 column 17");
}

TEST(HandshakeFrame, DiallingSideReadsAnyAnswer) {
  // The name and address differ from those in the answers below, so each expected value shows
  // whether it came from the answer or from this device.
  const DeviceInfo dialled{"device_b", "Old name", Platform::Android, "192.168.1.30", 42425, "", {}, {}};
  struct Case {
    std::string body;
    std::string peer_name;
    std::string peer_ip;
    bool with_instance;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"device","info":)" + kInfo + R"(,"instance_id":")" + kUuid + R"(","last_known_remote":null})", "Desk",
       "192.168.1.30", true},
      {R"({"info":{"id":"x","name":"Named","platform":"ios","ip":"10.9.9.9","port":2,"fingerprint":""},"kind":"device"})",
       "Named", "10.9.9.9", false},
      {kInfo, "Desk", "192.168.1.30", false},
      {R"({"kind":"worker_v2","session_id":"s","slot_index":2,"device_id":"d"})", "Old name", "192.168.1.30", false},
      {"not json", "Old name", "192.168.1.30", false},
      {"", "Old name", "192.168.1.30", false},
  };
  for (const auto& c : cases) {
    // The result is used without a check because this reader returns a plain answer, with no error
    // to look at.
    const auto a = read_handshake_answer(c.body, dialled);
    EXPECT_EQ(a.peer.name, c.peer_name) << c.body;
    EXPECT_EQ(a.peer.ip, c.peer_ip) << c.body;
    // Only the framed answer with an instance_id gives one; the other rows must come back as nil,
    // which callers can take as unknown.
    EXPECT_EQ(a.instance_id, c.with_instance ? uuid() : Uuid::nil()) << c.body;
  }
}

}  // namespace
}  // namespace vantorile::core
