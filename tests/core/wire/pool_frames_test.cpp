/*
 * Checks the fixed binary layouts of the pool protocol and the rules a receiver applies to frames
 * and to the values in them. Multi-byte fields are little-endian in chunk metas and
 * acknowledgements but big-endian in ping nonces. The cases follow the way of a frame: split off
 * the tag, decode it or classify it by the state of the slot, then compare the decoded numbers
 * with the geometry of the file. Decoding a meta does not involve that geometry, so a well-formed
 * one can still be refused in the last step.
 */
#include "core/wire/pool_frames.hpp"

#include <gtest/gtest.h>

#include "core/files/resume_manifest.hpp"

namespace vantorile::core {
namespace {

using B = std::vector<std::uint8_t>;

B bytes(std::string_view s) { return B(s.begin(), s.end()); }
// Joins the parts in order, so an expected frame can be written field by field.
B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both checks are EXPECT, so a wrong kind does not hide a wrong text; the full display is printed
// when the kind differs.
void expect_error(const CoreError& e, CoreErrorKind kind, std::string_view text) {
  EXPECT_EQ(e.kind(), kind) << e.display();
  EXPECT_EQ(e.text(), text);
}

TEST(SplitTaggedFrame, SplitsTheFirstByteAndRefusesAnEmptyBody) {
  auto empty = split_tagged_frame({});
  ASSERT_FALSE(empty);
  expect_error(empty.error(), CoreErrorKind::Protocol, "empty v2 frame (no tag byte)");

  // A tag alone splits without error; an empty rest is left for the decoder of the body to refuse.
  const B one = {0x10};
  auto single = split_tagged_frame(one);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->tag, 0x10);
  EXPECT_TRUE(single->rest.empty());

  const B body = {0xF7, 1, 2, 3};
  auto split = split_tagged_frame(body);
  EXPECT_EQ(split->tag, 0xF7);
  EXPECT_EQ(B(split->rest.begin(), split->rest.end()), (B{1, 2, 3}));
}

// chunk 5, offset 0x0102030405060708, length 0xA0B0C0D0
const B kMeta =
    cat({{0x01}, bytes("CMTA"), {5, 0, 0, 0, 0, 0, 0, 0}, {8, 7, 6, 5, 4, 3, 2, 1}, {0xD0, 0xC0, 0xB0, 0xA0}});

// The layout is version, four magic bytes, index, offset and length: 1 + 4 + 8 + 8 + 4 = 25 bytes.
// The bytes of the offset all differ, so a wrong byte order would show.
TEST(ChunkMeta, EncodesTheFixedLittleEndianLayout) {
  EXPECT_EQ(encode_chunk_meta(5, 0x0102030405060708, 0xA0B0C0D0), kMeta);
  auto meta = decode_chunk_meta(kMeta);
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, (ChunkMeta{5, 0x0102030405060708, 0xA0B0C0D0}));
  // Bytes past the 25th are ignored.
  auto longer = cat({kMeta, {9, 9, 9, 9, 9}});
  EXPECT_EQ(*decode_chunk_meta(longer), *meta);
}

TEST(ChunkMeta, ChecksLengthThenVersionThenMagic) {
  for (std::size_t n = 0; n < kChunkMetaLen; ++n) {
    B cut(kMeta.begin(), kMeta.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0) cut[0] = 0x02;  // a wrong version does not matter when the body is short
    auto r = decode_chunk_meta(cut);
    ASSERT_FALSE(r) << n;
    expect_error(r.error(), CoreErrorKind::FileWriteFailed, "meta too short");
  }
  // Version and magic are both wrong here, and the version is what gets reported. It is printed in
  // decimal, so 0xFF reads 255.
  auto version = kMeta;
  version[0] = 0x02;
  version[1] = 'X';
  expect_error(decode_chunk_meta(version).error(), CoreErrorKind::FileWriteFailed,
               "meta version mismatch: got 2, expected 1");
  version[0] = 0xFF;
  EXPECT_EQ(decode_chunk_meta(version).error().text(), "meta version mismatch: got 255, expected 1");
  for (std::size_t at = 1; at <= 4; ++at) {
    auto magic = kMeta;
    // Flipping one bit in one magic byte at a time shows that all four are compared.
    magic[at] ^= 0x20;
    expect_error(decode_chunk_meta(magic).error(), CoreErrorKind::FileWriteFailed, "meta magic mismatch");
  }
  // The acknowledgement's magic is not a meta.
  auto ack = encode_chunk_ack(5, true);
  // An acknowledgement without a reason has 14 bytes. Padding it to 25 gets it past the length
  // check, so that the magic is what refuses it.
  ack.resize(25);
  EXPECT_EQ(decode_chunk_meta(ack).error().text(), "meta magic mismatch");
}

TEST(ChunkAck, EncodesAckAndNack) {
  // The reason is a 15th byte, left out when none is given. The first 13 bytes, which are version,
  // magic and index, are the same in all three forms below.
  const B nack = cat({{0x01}, bytes("CACK"), {5, 0, 0, 0, 0, 0, 0, 0}, {0x00, 0x01}});
  EXPECT_EQ(encode_chunk_ack(5, false, NackReason::RecvWatchdogInterrupted), nack);
  const B ack = cat({B(nack.begin(), nack.begin() + 13), {0x01}});
  EXPECT_EQ(encode_chunk_ack(5, true), ack);
  EXPECT_EQ(encode_chunk_ack(5, false), cat({B(nack.begin(), nack.begin() + 13), {0x00}}));
  // Offset 5 holds the lowest byte of the chunk index, right after the version and the magic.
  EXPECT_EQ(encode_chunk_ack(0xFFFFFFFFFFFFFFFE, true)[5], 0xFE);
}

TEST(ChunkAck, DecodesOkAndReasonByTheBodyLength) {
  // The head is 13 bytes, so a one-byte tail has no room for a reason, and a longer one has it at
  // offset 14. An unknown reason such as 7 does not fail the decode: the result is a refusal
  // without a reason.
  const B head = cat({{0x01}, bytes("CACK"), {7, 0, 0, 0, 0, 0, 0, 0}});
  struct Case {
    B tail;
    bool ok;
    std::optional<NackReason> reason;
  };
  const Case cases[] = {
      {{1}, true, std::nullopt},
      {{1, 1}, true, std::nullopt},  // an ACK never carries a reason
      {{0, 1}, false, NackReason::RecvWatchdogInterrupted},
      {{0, 0}, false, std::nullopt},
      {{0, 7}, false, std::nullopt},
      {{0}, false, std::nullopt},
      {{2}, true, std::nullopt},                                   // any non-zero ok byte
      {{0, 1, 0xAA}, false, NackReason::RecvWatchdogInterrupted},  // 16 bytes: the first 15 count
  };
  for (const auto& c : cases) {
    auto ack = decode_chunk_ack(cat({head, c.tail}));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->chunk_index, 7u);
    EXPECT_EQ(ack->ok, c.ok);
    EXPECT_EQ(ack->reason, c.reason);
  }
}

TEST(ChunkAck, ChecksLengthThenVersionThenMagic) {
  const auto good = encode_chunk_ack(3, true);
  for (std::size_t n = 0; n < kChunkAckLen; ++n) {
    auto r = decode_chunk_ack(std::span(good).first(n));
    ASSERT_FALSE(r) << n;
    expect_error(r.error(), CoreErrorKind::FileWriteFailed, "ack too short");
  }
  auto version = good;
  version[0] = 0x00;
  expect_error(decode_chunk_ack(version).error(), CoreErrorKind::FileWriteFailed,
               "ack version mismatch: got 0, expected 1");
  // Both frames start with version 1 and a meta is the longer one, so length and version pass and
  // the magic tells them apart.
  auto meta = encode_chunk_meta(3, 0, 0);
  expect_error(decode_chunk_ack(meta).error(), CoreErrorKind::FileWriteFailed, "ack magic mismatch");
}

TEST(PoolPing, NoncesAreBigEndianBehindTheirTags) {
  EXPECT_EQ(encode_pool_ping(0x0102030405060708), (B{0xF7, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(encode_pool_pong(0x0102030405060708), (B{0xF8, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The four bytes after the nonce are ignored. The decoder gets the payload without its tag.
  const B rest = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(*decode_ping_payload(rest), 0x0102030405060708u);
  for (std::size_t n = 0; n < 8; ++n) {
    auto r = decode_ping_payload(std::span(rest).first(n));
    ASSERT_FALSE(r);
    expect_error(r.error(), CoreErrorKind::PoolPingProtocol,
                 fmt::format("malformed POOL_PING payload: expected 8 bytes, got {}", n));
  }
}

TEST(PoolPing, TheAnswerIsChecked) {
  // The leading zeros make the mismatch text show that nonces are printed padded to 16 hex digits.
  const std::uint64_t sent = 0x00000000DEADBEEF;
  EXPECT_TRUE(check_pool_pong(encode_pool_pong(sent), sent));
  struct Case {
    B body;
    std::string text;
  };
  // Whichever step fails, the kind is PoolPingProtocol; an error from splitting or decoding is
  // carried inside the text, behind the name of the step. The tag is checked before the nonce, so
  // a ping that echoes the right nonce is still refused.
  const Case cases[] = {
      {{}, "split_tag: Protocol error: empty v2 frame (no tag byte)"},
      {encode_pool_ping(sent), "expected POOL_PONG (0xF8) but got 0xF7"},
      {{0x0A}, "expected POOL_PONG (0xF8) but got 0x0A"},
      {{0xF8, 1, 2},
       "decode nonce: Pool slot ping protocol error: malformed POOL_PING payload: expected 8 bytes, got 2"},
      {encode_pool_pong(0xAB), "nonce mismatch: sent 0x00000000DEADBEEF, got 0x00000000000000AB"},
  };
  for (const auto& c : cases) {
    auto r = check_pool_pong(c.body, sent);
    ASSERT_FALSE(r) << c.text;
    expect_error(r.error(), CoreErrorKind::PoolPingProtocol, c.text);
  }
}

TEST(SlotFrameChecks, BetweenFilesEveryTagHasOneMeaning) {
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
  for (int tag = 0; tag < 256; ++tag) {
    auto r = classify_idle_slot_frame(static_cast<std::uint8_t>(tag));
    switch (tag) {
      case 0x10:
        EXPECT_EQ(*r, IdleSlotFrame::BeginFile);
        break;
      case 0x01:
        EXPECT_EQ(*r, IdleSlotFrame::ChunkResidue);
        break;
      case 0x11:
        EXPECT_EQ(*r, IdleSlotFrame::EndFileResidue);
        break;
      case 0xF7:
        EXPECT_EQ(*r, IdleSlotFrame::PoolPing);
        break;
      case 0xF0:
        EXPECT_EQ(*r, IdleSlotFrame::SessionShutdown);
        break;
      default:
        ASSERT_FALSE(r) << tag;
        expect_error(r.error(), CoreErrorKind::FileWriteFailed, fmt::format("unexpected envelope tag 0x{:02X}", tag));
    }
  }
  EXPECT_EQ(classify_idle_slot_frame(0x42).error().text(), "unexpected envelope tag 0x42");
  // Decimal 10 is printed as 0x0A, with two upper-case digits.
  EXPECT_EQ(classify_idle_slot_frame(10).error().text(), "unexpected envelope tag 0x0A");
}

TEST(SlotFrameChecks, DuringAFileOnlyChunkMetaAndEndFile) {
  EXPECT_EQ(*classify_file_slot_frame(kMeta), FileSlotFrame::ChunkMeta);
  EXPECT_EQ(*classify_file_slot_frame(B{0x11}), FileSlotFrame::EndFile);
  // An empty frame gets its own text and the kind FileWriteFailed here, while the check after an
  // empty assignment gives the same Protocol error as split_tagged_frame.
  expect_error(classify_file_slot_frame({}).error(), CoreErrorKind::FileWriteFailed, "empty frame in pool recv loop");
  // The tags 0x10, 0xF7 and 0xF0 have a meaning between files but are errors inside one. 0x7B is
  // the character that opens a JSON object, so an untagged JSON body is refused as well.
  for (std::uint8_t tag : {0x10, 0xF7, 0xF0, 0x7B, 0x00}) {
    expect_error(classify_file_slot_frame(B{tag, 1}).error(), CoreErrorKind::FileWriteFailed,
                 fmt::format("unexpected frame tag 0x{:02X} in pool recv chunk loop", tag));
  }

  // The tag alone decides: a single brace is no complete JSON, so passing this check does not mean
  // that the body decodes.
  EXPECT_TRUE(check_end_file_after_empty_assignment(B{0x11, '{'}));
  expect_error(check_end_file_after_empty_assignment(kMeta).error(), CoreErrorKind::FileWriteFailed,
               "expected EndFile after empty assignment, got tag 0x01");
  expect_error(check_end_file_after_empty_assignment({}).error(), CoreErrorKind::Protocol,
               "empty v2 frame (no tag byte)");

  EXPECT_TRUE(check_ack_chunk_index(4, ChunkAck{4, true, {}}));
  // An acknowledgement for another chunk is an error even when its ok flag is set.
  expect_error(check_ack_chunk_index(4, ChunkAck{9, true, {}}).error(), CoreErrorKind::FileWriteFailed,
               "ack chunk_index mismatch: expected 4, got 9");
}

TEST(PeerGeometry, ChunkLayoutOfAFile) {
  // 10 bytes in chunks of 4.
  EXPECT_EQ(manifest_chunk_count(10, 4), 3u);
  // Two full chunks cover 8 bytes, leaving 10 - 2 * 4 = 2 for the last one. An index past the end
  // has length 0, also when index times chunk size no longer fits in 64 bits.
  EXPECT_EQ(manifest_chunk_length(10, 4, 0), 4u);
  EXPECT_EQ(manifest_chunk_length(10, 4, 1), 4u);
  EXPECT_EQ(manifest_chunk_length(10, 4, 2), 2u);
  EXPECT_EQ(manifest_chunk_length(10, 4, 3), 0u);
  EXPECT_EQ(manifest_chunk_length(10, 4, ~0ull), 0u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(check_chunk_meta_geometry(ChunkMeta{i, i * 4, static_cast<std::uint32_t>(i == 2 ? 2 : 4)}, 10, 4));
  }
  // An empty file still accepts one meta, for chunk 0 with offset 0 and length 0.
  EXPECT_TRUE(check_chunk_meta_geometry(ChunkMeta{0, 0, 0}, 0, 4));
}

TEST(PeerGeometry, UntrustedValuesAreRefused) {
  auto begin = [](std::uint64_t chunk_size, std::uint8_t workers, std::uint8_t worker) {
    return BeginFile{"task_g", 1, 10, chunk_size, workers, worker};
  };
  EXPECT_TRUE(check_begin_file_geometry(begin(4, 1, 0)));
  // Worker ids count from 0, so 254 is the highest one for 255 workers.
  EXPECT_TRUE(check_begin_file_geometry(begin(4, 255, 254)));
  const std::pair<BeginFile, std::string> begins[] = {
      {begin(0, 1, 0), "BeginFile for task task_g has chunk_size 0"},
      {begin(4, 0, 0), "BeginFile for task task_g has num_workers 0"},
      {begin(4, 3, 3), "BeginFile for task task_g has worker_id 3 not below num_workers 3"},
      {begin(4, 3, 200), "BeginFile for task task_g has worker_id 200 not below num_workers 3"},
  };
  for (const auto& [frame, text] : begins) {
    expect_error(check_begin_file_geometry(frame).error(), CoreErrorKind::Protocol, text);
  }

  // An index equal to the count is refused even with the matching offset 3 * 4 = 12 and length 0.
  // For an index in range, offset and length must both be exact: chunk 2 may not claim 4 bytes
  // where only 2 remain.
  const std::pair<ChunkMeta, std::string> metas[] = {
      {{3, 12, 0}, "chunk meta index 3 past the chunk count 3"},
      {{~0ull, 0, 4}, "chunk meta index 18446744073709551615 past the chunk count 3"},
      {{1, 5, 4}, "chunk meta for chunk 1 names offset 5 length 4, expected offset 4 length 4"},
      {{2, 8, 4}, "chunk meta for chunk 2 names offset 8 length 4, expected offset 8 length 2"},
      {{0, 0, 0xFFFFFFFF}, "chunk meta for chunk 0 names offset 0 length 4294967295, expected offset 0 length 4"},
  };
  for (const auto& [meta, text] : metas) {
    expect_error(check_chunk_meta_geometry(meta, 10, 4).error(), CoreErrorKind::Protocol, text);
  }
  // No chunk count can be derived from a chunk size of zero, so that case has an error of its own.
  expect_error(check_chunk_meta_geometry({0, 0, 0}, 10, 0).error(), CoreErrorKind::Protocol,
               "chunk meta checked against chunk_size 0");

  // An assignment may leave out chunks, here number 1, or list none at all. It must repeat the
  // task, file size and chunk size of the BeginFile it answers.
  const WorkerAssignment good{"task_g", 10, 4, {0, 2}};
  EXPECT_TRUE(check_worker_assignment(good, "task_g", 10, 4));
  EXPECT_TRUE(check_worker_assignment(WorkerAssignment{"task_g", 10, 4, {}}, "task_g", 10, 4));
  const std::pair<WorkerAssignment, std::string> assignments[] = {
      {{"task_h", 10, 4, {}}, "assignment for task task_h answers BeginFile of task task_g"},
      {{"task_g", 11, 4, {}}, "assignment geometry file_size 11 chunk_size 4 differs from file_size 10 chunk_size 4"},
      {{"task_g", 10, 8, {}}, "assignment geometry file_size 10 chunk_size 8 differs from file_size 10 chunk_size 4"},
      {{"task_g", 10, 4, {0, 3}}, "assignment lists chunk 3 past the chunk count 3"},
  };
  for (const auto& [a, text] : assignments) {
    expect_error(check_worker_assignment(a, "task_g", 10, 4).error(), CoreErrorKind::Protocol, text);
  }
  // Both sides say 0, so comparing them finds no difference, and zero needs a separate check.
  expect_error(check_worker_assignment(WorkerAssignment{"task_g", 10, 0, {0}}, "task_g", 10, 0).error(),
               CoreErrorKind::Protocol, "assignment has chunk_size 0");
}

}  // namespace
}  // namespace vantorile::core
