/*
 * Checks how a new error reason is merged into a message's stored JSON payload: which reason
 * survives, when the finish time is set and how the text is encoded. error_status_payload takes
 * the stored text, a code, a message and the current time and returns the new text, which can be
 * the stored text of the next call. The later tests cover the steps around that merge: telling
 * generic codes, reading a stored code and turning text into an object.
 */
#include "service/messages/error_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "service/messages/error_codes.hpp"

namespace vantorile::service {
namespace {

using nlohmann::json;

// Passed in as the clock value, so the expected stamps are exact.
constexpr std::uint64_t kStatusNow = 1700000000123;

struct ReasonCase {
  const char* label;
  std::optional<std::string> stored;  // nullopt: the message has no record
  std::string code;
  std::string message;
  json expected;
};

// A specific code replaces whatever is stored. A generic one gives way to a stored specific code:
// with FRAME_IO_TIMEOUT stored, SESSION_DROPPED changes neither code nor message. It does replace
// a generic, empty, non-text or missing code. A replaced reason goes as a whole, so the extra key
// of the SESSION_DROPPED row is gone after STALL_TIMEOUT.
TEST(ErrorStatus, WhichReasonWinsAndTheFinishStamp) {
  const json fresh_reason = {{"code", "X"}, {"message", "m"}};
  // The finish time is set when its key is absent, not when its value is empty, so both 42 and
  // null stay. Text that is not a JSON object counts as an empty object, and the result still gets
  // its reason and stamp.
  const std::vector<ReasonCase> cases = {
      {"specific over specific",
       R"({"error_reason":{"code":"SOURCE_FILE_CHANGED","message":"old"},"file_name":"a"})",
       "FILE_WRITE_FAILED",
       "FILE_WRITE_FAILED",
       {{"error_reason", {{"code", "FILE_WRITE_FAILED"}, {"message", "FILE_WRITE_FAILED"}}},
        {"file_name", "a"},
        {"finished_at_ms", kStatusNow}}},
      {"generic keeps specific",
       R"({"error_reason":{"code":"FRAME_IO_TIMEOUT","message":"等待 ChunkData 响应超时"}})",
       "SESSION_DROPPED",
       "SESSION_DROPPED",
       {{"error_reason", {{"code", "FRAME_IO_TIMEOUT"}, {"message", "等待 ChunkData 响应超时"}}},
        {"finished_at_ms", kStatusNow}}},
      {"each generic keeps specific",
       R"({"error_reason":{"code":"CHUNK_ACK_TIMEOUT","message":"k"}})",
       "FOLDER_CHILD_FAILED",
       "FOLDER_CHILD_FAILED",
       {{"error_reason", {{"code", "CHUNK_ACK_TIMEOUT"}, {"message", "k"}}}, {"finished_at_ms", kStatusNow}}},
      {"generic over generic",
       R"({"error_reason":{"code":"SESSION_DROPPED","message":"SESSION_DROPPED"}})",
       "DEVICE_UNREACHABLE",
       "DEVICE_UNREACHABLE",
       {{"error_reason", {{"code", "DEVICE_UNREACHABLE"}, {"message", "DEVICE_UNREACHABLE"}}},
        {"finished_at_ms", kStatusNow}}},
      {"generic over empty code",
       R"({"error_reason":{"code":"","message":"?"}})",
       "FOLDER_CHILD_FAILED",
       "f",
       {{"error_reason", {{"code", "FOLDER_CHILD_FAILED"}, {"message", "f"}}}, {"finished_at_ms", kStatusNow}}},
      {"reason is text",
       R"({"error_reason":"SOURCE_FILE_CHANGED"})",
       "SESSION_DROPPED",
       "s",
       {{"error_reason", {{"code", "SESSION_DROPPED"}, {"message", "s"}}}, {"finished_at_ms", kStatusNow}}},
      {"reason is number",
       R"({"error_reason":5})",
       "SESSION_DROPPED",
       "s",
       {{"error_reason", {{"code", "SESSION_DROPPED"}, {"message", "s"}}}, {"finished_at_ms", kStatusNow}}},
      {"code not a text",
       R"({"error_reason":{"code":7,"message":"x"}})",
       "SESSION_DROPPED",
       "s",
       {{"error_reason", {{"code", "SESSION_DROPPED"}, {"message", "s"}}}, {"finished_at_ms", kStatusNow}}},
      {"reason object replaced whole",
       R"({"error_reason":{"code":"SESSION_DROPPED","message":"a","extra":1}})",
       "STALL_TIMEOUT",
       "STALL_TIMEOUT",
       {{"error_reason", {{"code", "STALL_TIMEOUT"}, {"message", "STALL_TIMEOUT"}}}, {"finished_at_ms", kStatusNow}}},
      {"finish time stays",
       R"({"finished_at_ms":42})",
       "PEER_RESTARTED",
       "PEER_RESTARTED",
       {{"error_reason", {{"code", "PEER_RESTARTED"}, {"message", "PEER_RESTARTED"}}}, {"finished_at_ms", 42}}},
      {"finish time stays even when null",
       R"({"finished_at_ms":null})",
       "PEER_RESTARTED",
       "PEER_RESTARTED",
       {{"error_reason", {{"code", "PEER_RESTARTED"}, {"message", "PEER_RESTARTED"}}}, {"finished_at_ms", nullptr}}},
      {"not JSON",
       "{not json",
       "SESSION_DROPPED",
       "SESSION_DROPPED",
       {{"error_reason", {{"code", "SESSION_DROPPED"}, {"message", "SESSION_DROPPED"}}},
        {"finished_at_ms", kStatusNow}}},
      {"array payload",
       "[1,2]",
       "MANIFEST_SEND_FAILED",
       "文件夹清单发送失败",
       {{"error_reason", {{"code", "MANIFEST_SEND_FAILED"}, {"message", "文件夹清单发送失败"}}},
        {"finished_at_ms", kStatusNow}}},
      {"empty text",
       "",
       "CANCELLED",
       "Operation cancelled",
       {{"error_reason", {{"code", "CANCELLED"}, {"message", "Operation cancelled"}}}, {"finished_at_ms", kStatusNow}}},
      {"no record",
       std::nullopt,
       "USER_CANCELLED",
       "USER_CANCELLED",
       {{"error_reason", {{"code", "USER_CANCELLED"}, {"message", "USER_CANCELLED"}}}, {"finished_at_ms", kStatusNow}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The view borrows the characters of c.stored, which outlives the call. A missing record has
    // to stay nullopt here, because the table treats it and empty text as separate inputs.
    const std::optional<std::string_view> stored =
        c.stored.has_value() ? std::optional<std::string_view>(*c.stored) : std::nullopt;
    const std::string text = error_status_payload(stored, c.code, c.message, kStatusNow);
    EXPECT_EQ(json::parse(text), c.expected) << text;
    // What is written is exactly the sorted compact encoding of the expected object.
    EXPECT_EQ(text, c.expected.dump());
  }
}

// Keys sort by byte value, so Alpha with its capital comes before error_reason. The Chinese
// message must stand in the text as plain UTF-8 and not as escapes, hence the comparison with the
// raw reason.message.
TEST(ErrorStatus, KeysSortedCompactAndUnescapedUtf8) {
  const auto e = core::CoreError::insufficient_disk_space(1048576, 0);
  const ErrorCodeMessage reason = error_code_and_message(e);
  const std::string text =
      error_status_payload(R"({"zeta":1,"file_name":"a.txt","Alpha":true})", reason.code, reason.message, 1700);
  EXPECT_EQ(text, "{\"Alpha\":true,\"error_reason\":{\"code\":\"INSUFFICIENT_DISK_SPACE\",\"message\":\"" +
                      reason.message + "\"},\"file_name\":\"a.txt\",\"finished_at_ms\":1700,\"zeta\":1}");
}

// Reason and stamp follow different rules: the specific FRAME_IO_TIMEOUT replaces the generic
// SESSION_DROPPED, while the time stays 100 although the second call passes 200.
TEST(ErrorStatus, SecondCallKeepsTheFirstFinishTime) {
  const std::string first = error_status_payload(R"({"name":"x"})", "SESSION_DROPPED", "SESSION_DROPPED", 100);
  const std::string second = error_status_payload(first, "FRAME_IO_TIMEOUT", "timeout", 200);
  const json j = json::parse(second);
  EXPECT_EQ(j["finished_at_ms"], 100);
  EXPECT_EQ(j["error_reason"]["code"], "FRAME_IO_TIMEOUT");
  EXPECT_EQ(j["name"], "x");
}

TEST(ErrorStatus, InvalidUtf8InTheMessageDoesNotWipeThePayload) {
  // The bytes ff and fe cannot occur in UTF-8, and the JSON library's dump throws on them by
  // default. Here each becomes one U+FFFD and the stored keys survive.
  const std::string bad_message = "IO error: \xff\xfe name";
  const std::string text =
      error_status_payload(R"({"file_name":"report.pdf","size":10})", "FILE_WRITE_FAILED", bad_message, 5);
  const json j = json::parse(text);
  EXPECT_EQ(j["file_name"], "report.pdf");
  EXPECT_EQ(j["size"], 10);
  EXPECT_EQ(j["error_reason"]["code"], "FILE_WRITE_FAILED");
  EXPECT_EQ(j["error_reason"]["message"], "IO error: \uFFFD\uFFFD name");
}

TEST(ErrorStatus, GenericCodesAndStoredCode) {
  for (std::string_view code : {"SESSION_DROPPED", "FOLDER_CHILD_FAILED", "DEVICE_UNREACHABLE"}) {
    EXPECT_TRUE(is_generic_error_code(code)) << code;
  }
  for (std::string_view code : {"", "session_dropped", "STALL_TIMEOUT", "USER_CANCELLED", "FILE_WRITE_FAILED"}) {
    EXPECT_FALSE(is_generic_error_code(code)) << code;
  }
  // A shape without a readable code, such as a missing key or an array, gives nullopt and no
  // exception.
  EXPECT_EQ(stored_error_code(json::parse(R"({"error_reason":{"code":"A","message":"b"}})")), "A");
  EXPECT_EQ(stored_error_code(json::parse(R"({"error_reason":{"message":"b"}})")), std::nullopt);
  EXPECT_EQ(stored_error_code(json::parse(R"({})")), std::nullopt);
  EXPECT_EQ(stored_error_code(json::parse(R"([])")), std::nullopt);
}

// The text must be one complete JSON object: valid JSON of another type and an object with
// trailing characters both give the empty object.
TEST(ErrorStatus, PayloadObjectFromText) {
  EXPECT_EQ(payload_object_from_text(std::nullopt), json::object());
  EXPECT_EQ(payload_object_from_text("null"), json::object());
  EXPECT_EQ(payload_object_from_text("\"text\""), json::object());
  EXPECT_EQ(payload_object_from_text(R"({"a":1} trailing)"), json::object());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(payload_object_from_text(R"({"a":1})"), (json{{"a", 1}}));
}

// For this payload encode_payload_text gives the same text as dump, with code sorted before
// reason.
TEST(ErrorStatus, OfferCancelledPayload) {
  const json p = offer_cancelled_payload();
  EXPECT_EQ(p.dump(), R"({"code":"OFFER_CANCELLED","reason":"sender_cancelled"})");
  EXPECT_EQ(encode_payload_text(p), R"({"code":"OFFER_CANCELLED","reason":"sender_cancelled"})");
}

}  // namespace
}  // namespace vantorile::service
