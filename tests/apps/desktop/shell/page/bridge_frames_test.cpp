/*
 * Checks the text frames exchanged with the page: calls are parsed on the way in, answers and
 * events are built on the way out, and strings are quoted as JavaScript literals. The id read from
 * a call is what its answer carries back, so a rejected call still reports its id where one could
 * be read.
 */
#include "apps/desktop/shell/page/bridge_frames.hpp"

#include <gtest/gtest.h>

namespace vantorile::desktop {
namespace {

using nlohmann::json;

TEST(CallFrame, ReadsIdCommandAndArguments) {
  auto f = parse_call_frame(R"({"id":7,"cmd":"log_diag","args":{"tag":"t","payload":"p"}})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->id, 7);
  EXPECT_EQ(f->cmd, "log_diag");
  EXPECT_EQ(f->args, json({{"tag", "t"}, {"payload", "p"}}));

  auto bare = parse_call_frame(R"({"id":1,"cmd":"list_unread"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->args, json::object());
}

TEST(CallFrame, MalformedFramesSayWhyAndKeepAReadableId) {
  // An id of 0 or one given as text counts as unreadable. Once the id is good, a missing or
  // non-text command, or arguments that are not an object, fail with that id attached.
  const struct {
    const char* text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"cmd":"x"})", std::nullopt},
      {R"({"id":0,"cmd":"x"})", std::nullopt},
      {R"({"id":"3","cmd":"x"})", std::nullopt},
      {R"({"id":3})", 3},
      {R"({"id":4,"cmd":5})", 4},
      {R"({"id":5,"cmd":"x","args":[1]})", 5},
  };
  for (const auto& c : cases) {
    auto f = parse_call_frame(c.text);
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_FALSE(f.error().reason.empty());
    EXPECT_EQ(f.error().id, c.id) << c.text;
  }
}

TEST(AnswerFrame, ValueOrErrorText) {
  // Parsed values compare without regard to key order, so this checks the content only.
  EXPECT_EQ(json::parse(answer_frame_json(3, std::string(R"({"b":2,"a":1})"))),
            json({{"id", 3}, {"ok", true}, {"value", {{"b", 2}, {"a", 1}}}}));
  // the value text goes in as it is: a record keeps its key order
  EXPECT_EQ(answer_frame_json(3, std::string(R"({"b":2,"a":1})")), R"({"id":3,"ok":true,"value":{"b":2,"a":1}})");
  EXPECT_EQ(json::parse(answer_frame_json(4, std::string("null"))),
            json({{"id", 4}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(json::parse(answer_frame_json(5, std::unexpected(std::string("Command x not found")))),
            json({{"id", 5}, {"ok", false}, {"error", "Command x not found"}}));
}

TEST(EventFrame, CarriesThePayloadTextAsItIs) {
  // nlohmann::json sorts object keys, so parsing and rewriting the payload would put count before
  // device_id; the exact text rules that out.
  EXPECT_EQ(event_frame_json("unread-changed", R"({"device_id":"d","count":2})"),
            R"({"event":"unread-changed","payload":{"device_id":"d","count":2}})");
}

TEST(JsStringLiteral, EscapesWhatWouldEndOrBreakTheLiteral) {
  // The length 5 keeps the NUL inside the string. U+2028 and U+2029 are escaped because older
  // JavaScript ends a line at them, even inside a literal. The lone byte ff is not UTF-8 and
  // becomes U+FFFD, while valid non-ASCII text passes unchanged.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\r\t", "\"line\\nbreak\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "\"sep\\u2028par\\u2029\""},
      {"中文 ✓", "\"中文 ✓\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantorile::desktop
