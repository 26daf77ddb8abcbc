/*
 * Pins the JSON bodies of the pause, resume and manifest-applied control frames, both the bytes
 * written and the error texts on reading. The encoders put a tag byte (0xF1, 0xF2 or 0xF5) before
 * the JSON, while the decoders take the body after the tag, so tests build the one with tagged and
 * the other with rest_of. classify_session_frame links the two sides where a whole encoded frame
 * is fed back. Decode errors include line and column, so changing a sample body can move the
 * expected numbers.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "core/wire/control_frames.hpp"
#include "tests/support/log_capture.hpp"

namespace vantorile::core {
namespace {

using B = std::vector<std::uint8_t>;

// Sized once: g++ 12 takes the grow-and-move of a one-byte vector for a read out of bounds.
B tagged(std::uint8_t tag, std::string_view json) {
  B out(1 + json.size());
  out[0] = tag;
  std::copy(json.begin(), json.end(), out.begin() + 1);
  return out;
}
B rest_of(std::string_view json) { return B(json.begin(), json.end()); }

constexpr std::string_view kUnknownReasonWarning =
    "decode_pause: unknown pause_reason — defaulting to screen_locked for cross-version compat";

TEST(PauseFrame, EncodesAndDecodesTheExactBody) {
  const std::vector<std::string> ids = {"a", "b"};
  const std::string_view json = R"({"task_ids":["a","b"],"reason":"system_sleep"})";
  EXPECT_EQ(*encode_pause(ids, PauseReason::SystemSleep), tagged(0xF1, json));
  auto p = decode_pause(rest_of(json));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result; the test also stops here before *p is read.
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(*p, (PausePayload{ids, PauseReason::SystemSleep}));

  const std::pair<PauseReason, std::string_view> each[] = {
      {PauseReason::ScreenLocked, R"({"task_ids":[],"reason":"screen_locked"})"},
      {PauseReason::NetworkUnstable, R"({"task_ids":[],"reason":"network_unstable"})"},
  };
  for (const auto& [reason, text] : each) {
    EXPECT_EQ(*encode_pause({}, reason), tagged(0xF1, text));
    EXPECT_EQ(decode_pause(rest_of(text))->reason, reason);
  }
  // Texts are escaped on the way out and read back unchanged.
  const std::vector<std::string> odd = {"q\"b\\\n\x01", "ü"};
  auto body = encode_pause(odd, PauseReason::ScreenLocked);
  // The quote, backslash, newline and byte 0x01 are escaped, while ü goes out as raw UTF-8.
  EXPECT_EQ(*body, tagged(0xF1, "{\"task_ids\":[\"q\\\"b\\\\\\n\\u0001\",\"ü\"],\"reason\":\"screen_locked\"}"));
  // Skips the tag byte, which decode_pause does not expect.
  EXPECT_EQ(decode_pause(std::span(*body).subspan(1))->task_ids, odd);
}

TEST(PauseFrame, UnknownReasonReadsAsScreenLockedWithAWarning) {
  for (std::string_view reason : {"Screen_Locked", "battery_low", ""}) {
    // Each reason needs its own capture: the text expected for the empty reason ends in
    // "received=" and would also match a warning left by an earlier one.
    test::LogCapture logs;
    auto p = decode_pause(rest_of(fmt::format(R"({{"task_ids":["x"],"reason":"{}"}})", reason)));
    ASSERT_TRUE(p) << reason;
    EXPECT_EQ(p->reason, PauseReason::ScreenLocked);
    EXPECT_TRUE(logs.contains(
        fmt::format("[warning] [vantorile_core::envelope] {} received={}", kUnknownReasonWarning, reason)))
        << reason;
  }
  test::LogCapture logs;
  ASSERT_TRUE(decode_pause(rest_of(R"({"task_ids":[],"reason":"screen_locked"})")));
  EXPECT_FALSE(logs.contains("unknown pause_reason"));
  // A body refused for another reason logs nothing about the reason.
  EXPECT_FALSE(decode_pause(rest_of(R"({"task_ids":[],"reason":"battery_low"} x)")));
  // The stray x comes after the reason, so the warning has to wait until the whole body has
  // parsed.
  EXPECT_FALSE(logs.contains("unknown pause_reason"));
}

TEST(PauseFrame, ReaderRulesApply) {
  // Blanks, unknown keys and the array form are accepted.
  for (std::string_view ok :
       {R"( { "task_ids" : [ "a" ] ,
                                 "reason" : "system_sleep" } )",
        R"({"foo":{"n":[1,2]},"task_ids":["a"],"reason":"system_sleep"})", R"([["a"],"system_sleep"])"}) {
    auto p = decode_pause(rest_of(ok));
    ASSERT_TRUE(p) << ok << " " << p.error().display();
    EXPECT_EQ(*p, (PausePayload{{"a"}, PauseReason::SystemSleep}));
  }
  // Columns count from 1 and name the last byte read: the first body is 18 bytes long, and its
  // missing field shows only at the closing brace. The duplicate is reported at column 25, the end
  // of the second "task_ids" key, before its value is read.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"task_ids":["a"]})", "decode pause: missing field `reason` at line 1 column 18"},
      {R"({"reason":"system_sleep"})", "decode pause: missing field `task_ids` at line 1 column 25"},
      {R"({"task_ids":[],"reason":"system_sleep"}x)", "decode pause: trailing characters at line 1 column 40"},
      {R"({"task_ids":[],"task_ids":[],"reason":"system_sleep"})",
       "decode pause: duplicate field `task_ids` at line 1 column 25"},
      {R"({"task_ids":[],"reason":1})",
       "decode pause: invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"task_ids":[7],"reason":"system_sleep"})",
       "decode pause: invalid type: integer `7`, expected a string at line 1 column 14"},
      {R"("pause")", "decode pause: invalid type: string \"pause\", expected struct PausePayload at line 1 column 7"},
  };
  for (const auto& [body, text] : refused) {
    auto p = decode_pause(rest_of(body));
    ASSERT_FALSE(p) << body;
    EXPECT_EQ(p.error().kind(), CoreErrorKind::Protocol);
    EXPECT_EQ(p.error().text(), text);
  }
}

TEST(ResumeAndManifestApplied, ExactBodiesAndErrorTexts) {
  EXPECT_EQ(*encode_resume({}), tagged(0xF2, R"({"task_ids":[]})"));
  const std::vector<std::string> ids = {"t1", "t2"};
  EXPECT_EQ(*encode_resume(ids), tagged(0xF2, R"({"task_ids":["t1","t2"]})"));
  EXPECT_EQ(decode_resume(rest_of(R"({"task_ids":["t1","t2"]})"))->task_ids, ids);
  // In the array form the outer brackets stand for the struct and the inner ones for its only
  // field, task_ids.
  EXPECT_EQ(decode_resume(rest_of(R"([["t1","t2"]])"))->task_ids, ids);

  EXPECT_EQ(*encode_manifest_applied("t7"), tagged(0xF5, R"({"task_id":"t7"})"));
  EXPECT_EQ(decode_manifest_applied(rest_of(R"({"task_id":"t7","extra":null})"))->task_id, "t7");

  auto resume = decode_resume(rest_of("{}"));
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().kind(), CoreErrorKind::Protocol);
  EXPECT_EQ(resume.error().text(), "decode resume: missing field `task_ids` at line 1 column 2");
  EXPECT_EQ(decode_resume(rest_of("7")).error().text(),
            "decode resume: invalid type: integer `7`, expected struct ResumePayload at line 1 column 1");
  // An empty array lacks the one positional element, so this gives a length error where {} gives a
  // missing field.
  auto applied = decode_manifest_applied(rest_of("[]"));
  ASSERT_FALSE(applied);
  EXPECT_EQ(
      applied.error().text(),
      "ManifestApplied decode: invalid length 0, expected struct ManifestApplied with 1 element at line 1 column 2");
}

TEST(ControlFrames, EveryTruncatedBodyIsRefused) {
  const std::vector<std::string> ids = {"task_1", "task_2"};
  const B bodies[] = {*encode_pause(ids, PauseReason::NetworkUnstable), *encode_resume(ids),
                      *encode_manifest_applied("task_1")};
  for (const auto& body : bodies) {
    const auto frame = classify_session_frame(body);
    // Stops one short of the full body, so n runs from the empty body to the one lacking just its
    // closing brace.
    for (std::size_t n = 0; n < frame.rest.size(); ++n) {
      const auto cut = frame.rest.first(n);
      bool refused = false;
      switch (frame.kind) {
        case SessionFrameKind::Pause:
          refused = !decode_pause(cut);
          break;
        case SessionFrameKind::Resume:
          refused = !decode_resume(cut);
          break;
        case SessionFrameKind::ManifestApplied:
          refused = !decode_manifest_applied(cut);
          break;
        default:
          // A frame of another kind means the tag was misread; FAIL also leaves the test.
          FAIL();
      }
      EXPECT_TRUE(refused) << n;
    }
  }
  // The uncut body decodes, so the pause refusals above come from the cuts.
  EXPECT_TRUE(decode_pause(classify_session_frame(bodies[0]).rest));
}

}  // namespace
}  // namespace vantorile::core
