/*
 * Pins the JSON form of a message envelope in both directions, along with the ids and creation
 * times put into new ones. Cases go through `write`, which serializes, or `reread_envelope`, which
 * decodes and serializes again, so an accepted input is compared by its normal form and a refused
 * one by its message. Because both helpers return plain strings, one table can mix accepted and
 * refused inputs. The columns in the expected messages count bytes of the exact input, so changing
 * an input usually means recounting them.
 */
#include "core/wire/envelope.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/error_message.hpp"

namespace vantorile::core {
namespace {

// The decoder lists the kinds in the same order as the enumerators, so adding or moving a kind
// changes this text too.
const std::string kTypes = "one of `text`, `file`, `image`, `screenshot`, `system`, `ack`, `error`";

using test::message;

// A failed write becomes a text starting with `<`, which equals no expected JSON, so the mismatch
// shows the reason instead of dereferencing an empty result.
std::string write(const MessageEnvelope& e) {
  auto r = serialize_message_envelope(e);
  return r ? *r : "<failed: " + message(r.error()) + ">";
}

// Returns the normal form of an accepted input, or the bare message of a refused one. The error
// kind is checked here because the message alone would not show it.
std::string reread_envelope(const std::string& in) {
  auto r = decode_message_envelope(in);
  if (!r) {
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Json) << in;
    return message(r.error());
  }
  return write(*r);
}

// The cast truncates to the clock's own tick. With a 100 ns tick, 123456789 ns would become
// 123456700, so the nanosecond rows further down need a clock that counts single nanoseconds.
SystemTime at(std::int64_t unix_seconds, std::int64_t nanos) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(unix_seconds) +
                                                                     std::chrono::nanoseconds(nanos)));
}

TEST(MessageEnvelope, WritesTheFiveKeysInOrderWithPayloadKeysSorted) {
  MessageEnvelope e{"msg_1",
                    "sess_1",
                    MessageType::Text,
                    "2024-05-01T14:03:22.123+08:00",
                    {{"text", "h\xC3\xA9 \"q\" \\ \n\x01"}, {"quote", {{"b", 1}, {"a", nullptr}}}}};
  EXPECT_EQ(write(e),
            "{\"messageId\":\"msg_1\",\"sessionId\":\"sess_1\",\"type\":\"text\",\"createdAt\":\"2024-05-01T14:03:22."
            "123+08:00\","
            "\"payload\":{\"quote\":{\"a\":null,\"b\":1},\"text\":\"h\xC3\xA9 \\\"q\\\" \\\\ \\n\\u0001\"}}");
  // A null payload is still written as a member, which matters because the decoder refuses an
  // envelope without `payload`.
  e.payload = nullptr;
  EXPECT_EQ(write(e),
            R"({"messageId":"msg_1","sessionId":"sess_1","type":"text","createdAt":"2024-05-01T14:03:22.123+08:00",)"
            R"("payload":null})");

  // Rows stand in enumerator order, since the loop uses the row index as the expected numeric
  // value.
  const std::vector<std::pair<MessageType, std::string>> types = {
      {MessageType::Text, "text"},     {MessageType::File, "file"},
      {MessageType::Image, "image"},   {MessageType::Screenshot, "screenshot"},
      {MessageType::System, "system"}, {MessageType::Ack, "ack"},
      {MessageType::Error, "error"}};
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto& [type, text] = types[i];
    // Fixes the numeric values as well as the texts, from Text = 0 to Error = 6, so reordering the
    // enumerators fails here.
    EXPECT_EQ(static_cast<std::size_t>(type), i);
    EXPECT_EQ(message_type_as_str(type), text);
    EXPECT_EQ(message_type_from_str(text), type);
    MessageEnvelope t{"m", "s", type, "c", nlohmann::json::object()};
    EXPECT_EQ(write(t), R"({"messageId":"m","sessionId":"s","type":")" + text + R"(","createdAt":"c","payload":{}})");
  }
  // Lookup is case-sensitive, and an unknown kind gives an empty result rather than a default one.
  EXPECT_FALSE(message_type_from_str("TEXT"));
  EXPECT_FALSE(message_type_from_str("voice"));
}

TEST(MessageEnvelope, TextThatIsNotUtf8IsNotWritten) {
  // Byte 0xC3 opens a two-byte UTF-8 sequence, but `(` is no continuation byte. The writer has to
  // report this as an error instead of replacing the byte or throwing.
  MessageEnvelope e{"msg_1", "sess_1", MessageType::Text, "t", {{"text", "\xC3("}}};
  auto r = serialize_message_envelope(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Json);
}

TEST(MessageEnvelope, DecodingRules) {
  // This text is 76 bytes long, which is why the `x` appended in the last row is reported at
  // column 77.
  const std::string text_env = R"({"messageId":"m","sessionId":"s","type":"text","createdAt":"c","payload":{}})";
  struct Case {
    std::string in;
    std::string out;
  };
  // Columns are 1-based and point at the last byte read when the refusal is made. The row without
  // `payload` is refused at its closing brace, byte 63, because only there is the member known to
  // be absent. The repeated `type` is refused at column 82, the end of the second key, before its
  // value is looked at. In the six-element array the refusal falls on the first byte of the sixth
  // element, column 24. A kind may also be an object with one key and a null value, which is
  // written back as the plain string.
  const std::vector<Case> cases = {
      {text_env, text_env},
      // Any key order, unknown members skipped.
      {R"({"payload":{},"createdAt":"c","type":"text","sessionId":"s","messageId":"m"})", text_env},
      {R"({"messageId":"m","MessageId":5,"extra":{"x":[1,2]},"sessionId":"s","type":"text","createdAt":"c","payload":{}})",
       text_env},
      // Payload: any value, null included, but never missing.
      {R"({"messageId":"m","sessionId":"s","type":"ack","createdAt":"c","payload":null})",
       R"({"messageId":"m","sessionId":"s","type":"ack","createdAt":"c","payload":null})"},
      {R"({"messageId":"m","sessionId":"s","type":"error","createdAt":"c","payload":[1,-2,1.5,"x",true]})",
       R"({"messageId":"m","sessionId":"s","type":"error","createdAt":"c","payload":[1,-2,1.5,"x",true]})"},
      {R"({"messageId":"m","sessionId":"s","type":"text","createdAt":"c"})",
       "missing field `payload` at line 1 column 63"},
      {R"({"sessionId":"s","type":"text","createdAt":"c","payload":{}})",
       "missing field `messageId` at line 1 column 60"},
      {R"({"messageId":"m","sessionId":"s","type":"text","createdAt":"c","payload":{},"type":"file"})",
       "duplicate field `type` at line 1 column 82"},
      // Ids and times are opaque strings.
      {R"({"messageId":"","sessionId":"anything","type":"text","createdAt":"yesterday","payload":{}})",
       R"({"messageId":"","sessionId":"anything","type":"text","createdAt":"yesterday","payload":{}})"},
      {R"({"messageId":7,"sessionId":"s","type":"text","createdAt":"c","payload":{}})",
       "invalid type: integer `7`, expected a string at line 1 column 14"},
      {R"({"messageId":"m","sessionId":"s","type":"text","createdAt":null,"payload":{}})",
       "invalid type: null, expected a string at line 1 column 63"},
      // Kinds.
      {R"({"messageId":"m","sessionId":"s","type":"voice","createdAt":"c","payload":{}})",
       "unknown variant `voice`, expected " + kTypes + " at line 1 column 47"},
      {R"({"messageId":"m","sessionId":"s","type":"TEXT","createdAt":"c","payload":{}})",
       "unknown variant `TEXT`, expected " + kTypes + " at line 1 column 46"},
      {R"({"messageId":"m","sessionId":"s","type":{"text":null},"createdAt":"c","payload":{}})", text_env},
      {R"({"messageId":"m","sessionId":"s","type":{"text":null,"file":null},"createdAt":"c","payload":{}})",
       "invalid value: map, expected map with a single key at line 1 column 53"},
      {R"({"messageId":"m","sessionId":"s","type":{"text":1},"createdAt":"c","payload":{}})",
       "invalid type: integer `1`, expected unit at line 1 column 49"},
      {R"({"messageId":"m","sessionId":"s","type":4,"createdAt":"c","payload":{}})",
       "invalid type: integer `4`, expected enum MessageType at line 1 column 41"},
      // Array form: exactly five elements.
      {R"(["m","s","text","2024-05-01T14:03:22+08:00",{}])",
       R"({"messageId":"m","sessionId":"s","type":"text","createdAt":"2024-05-01T14:03:22+08:00","payload":{}})"},
      {R"(["m","s","text","c"])",
       "invalid length 4, expected struct MessageEnvelope with 5 elements at line 1 column 20"},
      {R"(["m","s","text","c",{},{}])", "trailing characters at line 1 column 24"},
      {"[]", "invalid length 0, expected struct MessageEnvelope with 5 elements at line 1 column 2"},
      // Not an envelope; what may follow the value.
      {R"("text")", R"(invalid type: string "text", expected struct MessageEnvelope at line 1 column 6)"},
      {"42", "invalid type: integer `42`, expected struct MessageEnvelope at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \r\n\t" + text_env + "\n", text_env},
      {text_env + "\n" + text_env, "trailing characters at line 2 column 1"},
      {text_env + "x", "trailing characters at line 1 column 77"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_envelope(c.in), c.out) << c.in;
}

TEST(MessageEnvelope, NestingIsLimitedTo127LevelsCountingTheEnvelope) {
  // Builds an envelope whose payload is `levels` arrays inside one another, closed in balance, so
  // depth is the only thing that can be refused.
  auto with_payload_depth = [](int levels) {
    return R"({"messageId":"m","sessionId":"s","type":"text","createdAt":"c","payload":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  // The envelope object is itself a level: 1 + 126 = 127 is the deepest accepted, and 127 arrays
  // would make 128.
  EXPECT_TRUE(decode_message_envelope(with_payload_depth(126)));
  auto deep = decode_message_envelope(with_payload_depth(127));
  ASSERT_FALSE(deep);
  // The text before the payload is 73 bytes, so the 127th bracket is byte 73 + 127 = 200. Reading
  // stops at the bracket that goes too deep, not at the end of the input.
  EXPECT_EQ(message(deep.error()), "recursion limit exceeded at line 1 column 200");
  // Skipped members count too.
  std::string skipped = R"({"x":)" + std::string(127, '[') + std::string(127, ']') +
                        R"(,"messageId":"m","sessionId":"s","type":"text","createdAt":"c","payload":{}})";
  // The unknown member `x` also reaches 1 + 127 = 128 levels, and the valid members after it do
  // not save the envelope.
  EXPECT_FALSE(decode_message_envelope(skipped));
}

TEST(MessageEnvelope, IdentifiersMadeHere) {
  for (int i = 0; i < 3; ++i) {
    const auto m = new_message_id();
    const auto t = new_task_id();
    // Four bytes of prefix and 36 of hyphenated UUID make 40; the five-byte `task_` prefix gives
    // 41.
    EXPECT_EQ(m.size(), 40u);
    EXPECT_TRUE(m.starts_with("msg_")) << m;
    EXPECT_TRUE(Uuid::parse(m.substr(4))) << m;
    // Parsing also accepts upper-case and unhyphenated forms, so only comparing with the rewritten
    // text shows that the id was made in the normal form.
    EXPECT_EQ(m.substr(4), Uuid::parse(m.substr(4))->to_string()) << "lower-case hyphenated";
    EXPECT_EQ(t.size(), 41u);
    EXPECT_TRUE(t.starts_with("task_")) << t;
    EXPECT_EQ(t.substr(5), Uuid::parse(t.substr(5))->to_string());
  }
  EXPECT_NE(new_message_id(), new_message_id());
  for (auto type : {MessageType::Text, MessageType::File, MessageType::System}) {
    const auto e = make_envelope("sess_1", type, {{"text", "x"}});
    EXPECT_EQ(e.message_id.size(), 40u);
    EXPECT_TRUE(e.message_id.starts_with("msg_"));
    EXPECT_EQ(e.session_id, "sess_1");
    EXPECT_EQ(e.type, type);
    // A failed write would start with `<`, so the first character is enough to tell that the
    // envelope serialized.
    EXPECT_EQ(write(e).front(), '{');
  }
}

TEST(MessageEnvelope, CreatedAtFormsAndTheFractionRule) {
  // 2024-05-01T06:03:22 UTC.
  const std::int64_t secs = 1714543402;
  // The fraction has no digits, or 3, 6 or 9 of them, whichever is the shortest that loses
  // nothing. 500000000 ns fits in milliseconds and gives `.500`; 123456700 ns is not a whole
  // number of microseconds, so it takes all nine digits and keeps its trailing zeros.
  const std::vector<std::pair<std::int64_t, std::string>> fractions = {
      {0, "2024-05-01T06:03:22+00:00"},
      {500'000'000, "2024-05-01T06:03:22.500+00:00"},
      {123'456'000, "2024-05-01T06:03:22.123456+00:00"},
      {123'456'789, "2024-05-01T06:03:22.123456789+00:00"},
      {123'456'700, "2024-05-01T06:03:22.123456700+00:00"},
      {1, "2024-05-01T06:03:22.000000001+00:00"},
  };
  for (const auto& [nanos, text] : fractions) {
    EXPECT_EQ(envelope_created_at(MessageType::System, at(secs, nanos)), text);
    // Passing the time explicitly must give the same text as the formatting function, so the
    // envelope adds no rounding of its own.
    EXPECT_EQ(make_envelope("s", MessageType::System, nullptr, at(secs, nanos)).created_at, text);
  }
  // Texts and offers carry the local time with the local offset; never the letter Z.
  for (auto type : {MessageType::Text, MessageType::File}) {
    const auto t = at(secs, 500'000'000);
    const auto created = make_envelope("s", type, nullptr, t).created_at;
    // The expected text comes from `rfc3339_local` because the offset depends on the time zone of
    // the machine running the test.
    EXPECT_EQ(created, rfc3339_local(t));
    EXPECT_EQ(created.find('Z'), std::string::npos);
    // An offset such as `+08:00` takes the last six characters, so the sign is at size - 6 and the
    // colon at size - 3. In a UTC zone the text still has to end in `+00:00`.
    const auto sign = created[created.size() - 6];
    EXPECT_TRUE(sign == '+' || sign == '-') << created;
    EXPECT_EQ(created[created.size() - 3], ':') << created;
  }
}

}  // namespace
}  // namespace vantorile::core
