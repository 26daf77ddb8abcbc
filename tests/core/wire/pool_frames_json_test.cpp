/*
 * Pins the JSON bodies of three pool messages byte for byte, in both directions, together with the
 * error text a refused body produces. BeginFile and EndFile travel behind a one-byte tag, so their
 * encoders are compared with tag plus JSON while their decoders get the JSON alone; a worker
 * assignment has no tag and is compared as it is. The expected bytes come from two small helpers,
 * and kBegin with kBeginJson is one value in both its forms.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "core/wire/pool_frames.hpp"

namespace vantorile::core {
namespace {

using B = std::vector<std::uint8_t>;

// Sized once: g++ 12 takes the grow-and-move of a one-byte vector for a read out of bounds.
B pool_tagged(std::uint8_t tag, std::string_view json) {
  B out(1 + json.size());
  out[0] = tag;
  std::copy(json.begin(), json.end(), out.begin() + 1);
  return out;
}
// Gives a decoder what is left once split_tagged_frame has taken the tag off; for the untagged
// assignment this is the whole body.
B pool_rest_of(std::string_view json) { return B(json.begin(), json.end()); }

const BeginFile kBegin{"task_1", 3, 10, 4, 2, 1};
constexpr std::string_view kBeginJson =
    R"({"task_id":"task_1","file_seq":3,"file_size":10,"chunk_size":4,"num_workers":2,"worker_id":1})";

TEST(BeginFileFrame, EncodesAndDecodesTheExactBody) {
  EXPECT_EQ(*encode_begin_file(kBegin), pool_tagged(0x10, kBeginJson));
  EXPECT_EQ(*decode_begin_file(pool_rest_of(kBeginJson)), kBegin);

  // Each integer is at its maximum except worker_id, which stays one below num_workers. The 64-bit
  // values must come back exact, which a detour through a double would not allow.
  const BeginFile big{"t", 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 255, 254};
  auto body = encode_begin_file(big);
  EXPECT_EQ(*body, pool_tagged(0x10, R"({"task_id":"t","file_seq":4294967295,"file_size":18446744073709551615,)"
                                     R"("chunk_size":18446744073709551615,"num_workers":255,"worker_id":254})"));
  auto split = split_tagged_frame(*body);
  EXPECT_EQ(*decode_begin_file(split->rest), big);

  // An array is read by position, in the field order of the struct. The object form below may come
  // in another order, carry an unknown key and end in whitespace.
  EXPECT_EQ(*decode_begin_file(pool_rest_of(R"(["task_1",3,10,4,2,1])")), kBegin);
  EXPECT_EQ(
      *decode_begin_file(pool_rest_of(
          R"({"worker_id":1,"extra":[{}],"num_workers":2,"chunk_size":4,"file_size":10,"file_seq":3,"task_id":"task_1"} )")),
      kBegin);
}

TEST(BeginFileFrame, RefusalsCarryTheReadersMessage) {
  // The column is where reading stopped, counted from 1: 74 is the closing brace of the first
  // body, where the missing field is noticed, and 75 is the last digit of 256. The empty body
  // gives column 0.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"task_id":"t","file_seq":3,"file_size":10,"chunk_size":4,"num_workers":2})",
       "BeginFile decode: missing field `worker_id` at line 1 column 74"},
      {R"({"task_id":"t","file_seq":3,"file_size":10,"chunk_size":4,"num_workers":256,"worker_id":0})",
       "BeginFile decode: invalid value: integer `256`, expected u8 at line 1 column 75"},
      {R"({"task_id":"t","file_seq":-1,"file_size":10,"chunk_size":4,"num_workers":2,"worker_id":0})",
       "BeginFile decode: invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {R"({"task_id":"t","file_seq":1.5,"file_size":10,"chunk_size":4,"num_workers":2,"worker_id":0})",
       "BeginFile decode: invalid type: floating point `1.5`, expected u32 at line 1 column 29"},
      {"", "BeginFile decode: EOF while parsing a value at line 1 column 0"},
      {"[]", "BeginFile decode: invalid length 0, expected struct BeginFile with 6 elements at line 1 column 2"},
  };
  for (const auto& [body, text] : refused) {
    auto r = decode_begin_file(pool_rest_of(body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Protocol);
    EXPECT_EQ(r.error().text(), text);
  }
  // A lone tag byte splits into the tag and nothing, which is no JSON.
  const B lone = {0x10};
  auto split = split_tagged_frame(lone);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->tag, 0x10);
  EXPECT_FALSE(decode_begin_file(split->rest));
}

TEST(WorkerAssignmentFrame, IsPlainJsonWithoutATag) {
  // The last index is the 64-bit maximum, so it must keep all its digits. Decoding does not
  // compare indices with the file size: 10 bytes in chunks of 4 have no such chunk, and the value
  // still passes.
  const WorkerAssignment a{"task_1", 10, 4, {0, 2, 18446744073709551615ull}};
  const std::string_view json =
      R"({"task_id":"task_1","file_size":10,"chunk_size":4,"chunks":[0,2,18446744073709551615]})";
  EXPECT_EQ(*serialize_worker_assignment(a), pool_rest_of(json));
  EXPECT_EQ(*deserialize_worker_assignment(pool_rest_of(json)), a);
  EXPECT_EQ(*serialize_worker_assignment(WorkerAssignment{"t", 0, 1, {}}),
            pool_rest_of(R"({"task_id":"t","file_size":0,"chunk_size":1,"chunks":[]})"));

  // What a refusing receiver sends instead, or nothing at all, is no assignment.
  const auto end = encode_end_file(EndFile{"task_1", 3, false});
  // An encoded EndFile begins with tag 0x11, which cannot start JSON text, so parsing alone tells
  // it from an assignment. The error kind is Json here, where the tagged frames give Protocol.
  for (const B& body : {*end, B{}, pool_rest_of(R"({"task_id":"t","file_size":1,"chunk_size":1,"chunks":[-1]})")}) {
    auto r = deserialize_worker_assignment(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Json);
  }
  EXPECT_EQ(deserialize_worker_assignment(pool_rest_of(R"({"task_id":"t","file_size":1,"chunks":[]})"))
                .error()
                .cause_message(),
            "missing field `chunk_size` at line 1 column 41");
}

TEST(EndFileFrame, EncodesAndDecodesTheExactBody) {
  EXPECT_EQ(*encode_end_file(EndFile{"task_1", 3, true}),
            pool_tagged(0x11, R"({"task_id":"task_1","file_seq":3,"ok":true})"));
  EXPECT_EQ(*encode_end_file(EndFile{"task_1", 0, false}),
            pool_tagged(0x11, R"({"task_id":"task_1","file_seq":0,"ok":false})"));
  EXPECT_EQ(*decode_end_file(pool_rest_of(R"(["x",9,false])")), (EndFile{"x", 9, false}));
  auto r = decode_end_file(pool_rest_of(R"({"task_id":"x","file_seq":9,"ok":1})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Protocol);
  EXPECT_EQ(r.error().text(), "EndFile decode: invalid type: integer `1`, expected a boolean at line 1 column 34");
  EXPECT_EQ(decode_end_file(pool_rest_of(R"(null)")).error().text(),
            "EndFile decode: invalid type: null, expected struct EndFile at line 1 column 4");
}

TEST(PoolJsonFrames, EveryTruncatedBodyIsRefused) {
  const auto begin = *encode_begin_file(kBegin);
  const auto end = *encode_end_file(EndFile{"task_1", 3, true});
  const auto assignment = *serialize_worker_assignment(WorkerAssignment{"task_1", 10, 4, {0, 1}});
  // The body starts at index 1 and has size() - 1 bytes, so n runs over its proper prefixes, from
  // nothing to all but the closing brace. The assignment has no tag and is cut from index 0.
  for (std::size_t n = 0; n + 1 < begin.size(); ++n)
    EXPECT_FALSE(decode_begin_file(std::span(begin).subspan(1, n))) << n;
  for (std::size_t n = 0; n + 1 < end.size(); ++n) EXPECT_FALSE(decode_end_file(std::span(end).subspan(1, n))) << n;
  for (std::size_t n = 0; n < assignment.size(); ++n) {
    EXPECT_FALSE(deserialize_worker_assignment(std::span(assignment).first(n))) << n;
  }
}

}  // namespace
}  // namespace vantorile::core
