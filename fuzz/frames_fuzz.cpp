// Fuzzes the frame decoders of the session connection and the pool slots, and the manifest header
// parser. The first input byte picks the decoder, the rest is its input. Beyond "no crash, no
// sanitizer report" it checks that whatever decodes encodes to a body that decodes to the same
// value again.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/base/log.hpp"
#include "core/files/resume_manifest.hpp"
#include "core/wire/control_frames.hpp"
#include "core/wire/pool_frames.hpp"

namespace vantorile::core {
namespace {

// The abort makes libFuzzer keep the failing input. Because this does not return, callers can
// dereference a result on the line after they test it.
[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// The value passed as first has just been decoded, so a failed encode is a violation too, not only
// a body that decodes to something else. T needs an operator==.
template <class T, class Decode>
void same_again(const Result<std::vector<std::uint8_t>>& body, const T& first, Decode decode, bool tagged,
                const char* what) {
  if (!body) violated(what);
  std::span<const std::uint8_t> rest(*body);
  // With tagged set, the encoded body starts with a one-byte tag that the decoder does not take,
  // so it is dropped first. Worker assignments carry no tag and decode from their first byte.
  if (tagged) rest = rest.subspan(1);
  auto again = decode(rest);
  if (!again || !(*again == first)) violated(what);
}

void run(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const auto in = data.subspan(1);
  // The modulus equals the number of cases, so a new decoder needs both a case and a larger
  // modulus, which also changes the decoder that saved inputs reach. A first byte of 14 gives 14 %
  // 12 = 2 and runs the manifest-applied decoder.
  switch (data[0] % 12) {
    case 0:
      if (auto p = decode_pause(in)) {
        same_again(encode_pause(p->task_ids, p->reason), *p, decode_pause, true, "pause round trip");
      }
      break;
    case 1:
      if (auto p = decode_resume(in))
        same_again(encode_resume(p->task_ids), *p, decode_resume, true, "resume round trip");
      break;
    case 2:
      if (auto p = decode_manifest_applied(in)) {
        same_again(encode_manifest_applied(p->task_id), *p, decode_manifest_applied, true, "applied round trip");
      }
      break;
    case 3:
      if (auto b = decode_begin_file(in)) {
        same_again(encode_begin_file(*b), *b, decode_begin_file, true, "BeginFile round trip");
        (void)check_begin_file_geometry(*b);
      }
      break;
    case 4:
      if (auto a = deserialize_worker_assignment(in)) {
        same_again(serialize_worker_assignment(*a), *a, deserialize_worker_assignment, false, "assignment round trip");
        (void)check_worker_assignment(*a, a->task_id, a->file_size, a->chunk_size);
      }
      break;
    case 5:
      if (auto e = decode_end_file(in))
        same_again(encode_end_file(*e), *e, decode_end_file, true, "EndFile round trip");
      break;
    case 6:
      if (auto m = decode_chunk_meta(in)) {
        const auto body = encode_chunk_meta(m->chunk_index, m->offset, m->length);
        // std::equal walks the length of body over in, so this relies on a decoded input holding
        // at least that many bytes. Bytes after them are not compared.
        if (!std::equal(body.begin(), body.end(), in.begin())) violated("meta bytes");
        // The last 16 bytes double as the sizes for the geometry check and may overlap the meta.
        // With 20 bytes of input, file_size comes from bytes 4 to 11 and chunk_size from bytes 12
        // to 19; memcpy copes with the unaligned positions.
        if (in.size() >= 16) {
          std::uint64_t file_size = 0, chunk_size = 0;
          std::memcpy(&file_size, in.data() + in.size() - 16, 8);
          std::memcpy(&chunk_size, in.data() + in.size() - 8, 8);
          (void)check_chunk_meta_geometry(*m, file_size, chunk_size);
        }
      }
      break;
    case 7:
      if (auto a = decode_chunk_ack(in)) {
        auto again = decode_chunk_ack(encode_chunk_ack(a->chunk_index, a->ok, a->reason));
        if (!again || !(*again == *a)) violated("ack round trip");
      }
      break;
    case 8:
      if (auto n = decode_ping_payload(in)) {
        const auto pong = encode_pool_pong(*n);
        if (!check_pool_pong(pong, *n)) violated("pool pong");
      }
      (void)check_pool_pong(in, 0x0123456789ABCDEF);
      break;
    case 9: {
      const auto frame = classify_session_frame(in);
      if (frame.kind == SessionFrameKind::Ping) {
        if (auto pong = pong_for_ping(frame.rest)) {
          // The length is tested first, so subspan(1) runs only on a pong of full frame length. It
          // drops the tag so that the two payloads can be compared.
          if (pong->size() != kHeartbeatFrameLen ||
              *decode_pong(std::span(*pong).subspan(1)) != *decode_ping(frame.rest)) {
            violated("pong echo");
          }
        }
      }
      break;
    }
    case 10:
      if (auto t = split_tagged_frame(in)) {
        (void)classify_idle_slot_frame(t->tag);
        (void)classify_file_slot_frame(in);
        (void)check_end_file_after_empty_assignment(in);
      }
      break;
    case 11:
      if (auto h = parse_manifest_header(in)) {
        auto again = parse_manifest_header(build_manifest_header(*h));
        // Fields are compared one by one, so a field added to the header is covered only once it
        // is named here.
        if (!again || again->file_size != h->file_size || again->chunk_count != h->chunk_count ||
            again->reserved != h->reserved) {
          violated("manifest header");
        }
        if (h->chunk_size != 0) {
          (void)manifest_chunk_length(h->file_size, h->chunk_size, h->chunk_count);
          (void)worker_chunk_run(h->chunk_count, h->num_workers, h->chunks_per_worker);
        }
      }
      break;
  }
}

}  // namespace
}  // namespace vantorile::core

// Unknown pause reasons are logged; keep the fuzzer's output readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantorile::core::log::disable_stderr();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte, and run returns at once.
  vantorile::core::run({data, size});
  return 0;
}
